#!/usr/bin/env bash
# shellcheck disable=SC2154 # program and empty are set by probe_run.sh
# Frame rates under Xvfb with llvmpipe, in turns in one X server: the real swarmsong
# (silent, SDL's dummy audio driver) beside frames_clear_and_swap, the same loop with
# an empty frame. Each run's frames per second, CPU use (% of one core, every thread of
# the process) and CPU ms per frame, then the medians and their ratios. On a busy
# machine the rates fall with the share of the cores the program gets; the CPU per
# frame holds better.
#   bench/frames/xvfb_rate.sh BUILD [SECONDS [ROUNDS]]   10 s runs, 3 rounds by default
#   bench/frames/xvfb_rate.sh BUILD --quick              one round of 2 s runs
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source bench/frames/probe_run.sh
build=${1:?usage: xvfb_rate.sh BUILD [SECONDS [ROUNDS] | --quick]}
if [ "${2:-}" = --quick ]; then seconds=2 rounds=1 warmup=0.5; else
  seconds=${2:-10} rounds=${3:-3} warmup=2; fi
find_programs "$0" "$build"
run_under_xvfb "$0" "$@"

echo "frame rates under Xvfb, ${seconds} s runs less ${warmup} s of warm-up, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %8s %6s %12s %6s\n' program fps cpu% "CPU ms/frame" MiB
results=$(mktemp)
for _ in $(seq "$rounds"); do
  for label in swarmsong clear_and_swap; do
    if [ "$label" = swarmsong ]; then target=$program; else target=$empty; fi
    line=$(probe_run "$seconds" "$target" SWARMSONG_PROBE_WARMUP="$warmup")
    [ -n "$line" ] || { echo "xvfb_rate.sh: no report from $label" >&2; rm -f "$results"; exit 1; }
    fps=$(probe_field fps "$line") cpu=$(probe_field cpu_percent "$line")
    mib=$(( $(probe_field hwm_kib "$line") / 1024 ))
    per_frame=$(awk -v c="$cpu" -v f="$fps" 'BEGIN { printf "%.2f", (f > 0 ? c * 10 / f : 0) }')
    printf '%-16s %8s %6s %12s %6s\n' "$label" "$fps" "$cpu" "$per_frame" "$mib"
    echo "$label $fps $cpu $per_frame" >> "$results"
  done
done
full=$(awk '$1 == "swarmsong" { print $2 }' "$results" | median)
empty_fps=$(awk '$1 == "clear_and_swap" { print $2 }' "$results" | median)
full_cpu=$(awk '$1 == "swarmsong" { print $3 }' "$results" | median)
empty_cpu=$(awk '$1 == "clear_and_swap" { print $3 }' "$results" | median)
full_frame=$(awk '$1 == "swarmsong" { print $4 }' "$results" | median)
empty_frame=$(awk '$1 == "clear_and_swap" { print $4 }' "$results" | median)
rm -f "$results"
awk -v f="$full" -v e="$empty_fps" -v fc="$full_cpu" -v ec="$empty_cpu" \
    -v ff="$full_frame" -v ef="$empty_frame" 'BEGIN {
  printf "medians: swarmsong %.1f fps at %s %% of a core, %s CPU ms a frame\n", f, fc, ff
  printf "         clear and swap %.1f fps at %s %% of a core, %s CPU ms a frame\n", e, ec, ef
  printf "clear and swap / swarmsong: %.1f in frames per second, %.1f in CPU per frame\n",
         e / f, ff / ef }'
