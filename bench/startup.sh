#!/usr/bin/env bash
# shellcheck disable=SC2154 # program and empty are set by probe_run.sh
# Start-up and memory of the real program under Xvfb: the time from exec to its first
# swapped frame, in turns with frames_clear_and_swap (the same window and GL context with
# an empty frame: the floor), medians of warm runs after one of each not counted; its
# peak resident memory after some seconds of playing; its own static memory.
#   bench/startup.sh BUILD [RUNS [SECONDS]]   9 runs of each, 5 s of playing by default
#   bench/startup.sh BUILD --quick            3 runs, 2 s
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source bench/frames/probe_run.sh
build=${1:?usage: startup.sh BUILD [RUNS [SECONDS] | --quick]}
if [ "${2:-}" = --quick ]; then runs=3 seconds=2; else runs=${2:-9} seconds=${3:-5}; fi
find_programs "$0" "$build"
run_under_xvfb "$0" "$@"

echo "exec to first swapped frame under Xvfb, $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
for target in "$program" "$empty"; do  # warms the file and shader caches
  probe_run 0 "$target" SWARMSONG_PROBE_FIRST_ONLY=1 > /dev/null
done
results=$(mktemp)
for _ in $(seq "$runs"); do
  for label in swarmsong clear_and_swap; do
    if [ "$label" = swarmsong ]; then target=$program; else target=$empty; fi
    line=$(probe_run 0 "$target" SWARMSONG_PROBE_FIRST_ONLY=1)
    [ -n "$line" ] || { echo "startup.sh: $label swapped no frame" >&2; rm -f "$results"; exit 1; }
    echo "$label $(probe_field first_swap_ms "$line") $(probe_field first_swap_cpu_ms "$line")" >> "$results"
  done
done
printf '%-16s %14s %14s\n' program "median wall ms" "median CPU ms"
for label in swarmsong clear_and_swap; do
  printf '%-16s %14s %14s\n' "$label" \
    "$(awk -v l="$label" '$1 == l { print $2 }' "$results" | median)" \
    "$(awk -v l="$label" '$1 == l { print $3 }' "$results" | median)"
done
echo "each run, wall ms / CPU ms:"
awk '{ runs[$1] = runs[$1] " " $2 "/" $3 } END { for (l in runs) printf "  %-14s%s\n", l, runs[l] }' "$results" | sort
rm -f "$results"

line=$(probe_run "$seconds" "$program")
hwm=$(probe_field hwm_kib "$line")
[ -n "$hwm" ] || { echo "startup.sh: no report from the playing program" >&2; exit 1; }
awk -v k="$hwm" -v s="$seconds" \
  'BEGIN { printf "peak resident memory after %s s of playing: %.1f MiB (%d KiB)\n", s, k / 1024, k }'

echo "static memory of $program, bytes:"
size -A -d "$program" | awk '$1 ~ /^\.(text|rodata|data|bss)$/ { printf "  %-8s %9d\n", $1, $2 }'
echo "its largest objects in .data and .bss, bytes:"
nm -C -S --size-sort -t d "$program" | awk '$3 ~ /^[bBdD]$/' | tail -n 3 |
  awk '{ size = $2 + 0; $1 = $2 = $3 = ""; sub(/^ +/, ""); printf "  %9d  %s\n", size, $0 }'
