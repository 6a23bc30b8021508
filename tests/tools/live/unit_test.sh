#!/usr/bin/env bash
# swarmsong-live's systemd unit as `cmake --install` lays it out, into a prefix with a
# space and a '%' in it (skipped, status 77, without systemd-analyze):
#   - it runs the tool installed under that prefix, not another;
#   - systemd-analyze verify finds nothing wrong with it;
#   - systemd-analyze security rates it 2.5 or lower ("OK");
#   - its default HLS folder is in its runtime folder, which others may read (so a web
#     server can serve it), not in a state folder a dynamic user's is hidden in.
#
#   unit_test.sh BUILD_FOLDER
set -euo pipefail
build=$(realpath -- "$1")
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: needs systemd-analyze"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix="$work/a prefix%1"
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/swarmsong-live.service
[ -f "$unit" ] || fail "no unit installed at $unit"

exec_start=$(grep '^ExecStart=' "$unit")
echo "$exec_start"
grep -qF "exec \"${prefix//%/%%}/bin/swarmsong-live\" " <<<"$exec_start" ||
  fail "the unit does not run the tool installed under $prefix"
[ -x "$prefix/bin/swarmsong-live" ] || fail "no tool installed under $prefix"

said=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"

level=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
echo "exposure level $level"
[ -n "$level" ] || fail "systemd-analyze security gave no level"
[ "$(echo "$level <= 2.5" | bc)" = 1 ] || fail "the unit's exposure level is $level, above 2.5"

destination=$(sed -n 's/^Environment=SWARMSONG_LIVE_DESTINATION=//p' "$unit")
runtime=$(sed -n 's/^RuntimeDirectory=//p' "$unit")
mode=$(sed -n 's/^RuntimeDirectoryMode=//p' "$unit")
echo "HLS by default into $destination; /run/$runtime of mode $mode"
[ -n "$runtime" ] && [[ $destination == /run/$runtime/* ]] ||
  fail "the default HLS folder $destination is not in the unit's runtime folder"
[ $((8#$mode & 8#005)) = 5 ] || fail "a web server cannot read /run/$runtime (mode $mode)"
echo "passed"
