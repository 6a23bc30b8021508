# shellcheck shell=bash
# Sourced by bench/frames/xvfb_rate.sh and bench/startup.sh: runs programs of a build
# under the frame probe (frame_probe.cpp) in the X server those scripts start.

# Sets program, empty (the clear-and-swap loop) and probe (libframe_probe.so) to their
# paths in the build folder; ends the calling script if one is missing.
find_programs() {  # SCRIPT BUILD
  program=$2/src/app/swarmsong
  empty=$2/bench/frames/frames_clear_and_swap
  probe=$2/bench/frames/libframe_probe.so
  local f
  for f in "$program" "$empty" "$probe"; do
    [ -e "$f" ] || { echo "$(basename "$1"): $f is missing; build $2 first" >&2; exit 1; }
  done
}

# Re-runs the calling script under an X server of its own, once.
run_under_xvfb() {  # "$0" "$@" of the calling script
  [ -n "${SWARMSONG_BENCH_XVFB:-}" ] && return 0
  command -v Xvfb >/dev/null || { echo "$(basename "$1"): skipped, Xvfb is not installed" >&2; exit 0; }
  SWARMSONG_BENCH_XVFB=1 exec tests/support/with-xvfb -- "$@"
}

# probe_run SECONDS PROGRAM [NAME=VALUE...]
# Runs PROGRAM silently with the probe and the given environment, ends it with SIGTERM
# (which SDL turns into a quit event) after SECONDS, or waits for it to end by itself
# when SECONDS is 0; prints the probe's line, or nothing if the program never got there.
probe_run() {
  local seconds=$1 program=$2 errors pid waited=0
  shift 2
  errors=$(mktemp)
  (
    # shellcheck disable=SC2163  # the arguments are NAME=VALUE settings
    export SDL_AUDIODRIVER=dummy LIBGL_ALWAYS_SOFTWARE=1 LD_PRELOAD="${probe:?}" "$@"
    export SWARMSONG_PROBE_EXEC_TIME=$EPOCHREALTIME  # as late as possible before exec
    exec "$program"
  ) 2>"$errors" &
  pid=$!
  if [ "$seconds" != 0 ]; then
    sleep "$seconds"
  else
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  grep -m 1 '^frame_probe:' "$errors"
  rm -f "$errors"
}

probe_field() {  # NAME LINE -> the value of NAME=... in the probe's line
  sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< " $2"
}

median() {  # numbers, one per line -> their median
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
