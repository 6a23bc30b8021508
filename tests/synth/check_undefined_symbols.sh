#!/usr/bin/env bash
# The synthesizer may call only the maths functions it needs and helpers the compiler
# emits; a lock, an allocation, I/O or a log call in it would show up here as an
# undefined symbol.  Usage: check_undefined_symbols.sh LIBRARY
set -euo pipefail
allowed='^(sin|pow|fmod|memset|memcpy|memmove|__stack_chk_fail|__(asan|ubsan|tsan|sanitizer)_.*)$'
symbols=$(nm -u --format=just-symbols "$1" | grep -v ':$' | grep -v '^$' | sort -u)
bad=$(grep -v -E "$allowed" <<<"$symbols" || true)
if [ -n "$bad" ]; then
  echo "the synthesizer calls functions it must not on the audio thread:"
  echo "$bad"
  exit 1
fi
echo "undefined symbols, all allowed:" $symbols
