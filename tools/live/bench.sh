#!/usr/bin/env bash
# Measures swarmsong-live on this machine, as BENCHMARKS.md reports it.
#
#   tools/live/bench.sh cpu LIVE SIZE SECONDS [CORES]   CPU seconds per second of stream
#   tools/live/bench.sh rtmp-latency LIVE SECONDS       a frame's timestamp to its arrival
#   tools/live/bench.sh hls-latency LIVE SECONDS        a segment's first frame to its listing
#   tools/live/bench.sh memory LIVE MINUTES             resident memory each minute
# CORES (as taskset takes them, e.g. 0 or 0,1) pins the tool and its ffmpeg.
set -euo pipefail
mode=$1
live=$(realpath -- "$2")
work=$(mktemp -d)
pids=()
clean_up() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap clean_up EXIT

# When the live tool PID's ffmpeg started, in seconds since the epoch (to the clock tick),
# once it has one.
ffmpeg_started() {
  local ffmpeg_pid=""
  for _ in $(seq 100); do
    ffmpeg_pid=$(ps -o pid= --ppid "$1" | tr -d ' ' || true)
    [ -n "$ffmpeg_pid" ] && break
    sleep 0.05
  done
  python3 -c "import os; t = os.sysconf('SC_CLK_TCK'); b = [int(l.split()[1]) for l in open('/proc/stat') if l.startswith('btime')][0]; print(b + int(open('/proc/$ffmpeg_pid/stat').read().rsplit(')', 1)[1].split()[19]) / t)"
}

case "$mode" in
  cpu)
    size=$3 seconds=$4 cores=${5:-}
    pin=()
    [ -n "$cores" ] && pin=(taskset -c "$cores")
    /usr/bin/time -f "%U %S %e" -o "$work/time" "${pin[@]}" "$live" "$work/hls" --size "$size" \
      --seconds "$seconds" 2>"$work/err"
    read -r user system elapsed <"$work/time"
    echo "$size${cores:+ on cores $cores}: $(echo "scale=3; ($user + $system) / $seconds" | bc) CPU s per s of stream" \
         "(user $user, system $system, $elapsed s); $(cat "$work/err")"
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    ;;
  rtmp-latency)
    # ffmpeg listens as the server and copies the FLV out as it comes; each video tag's
    # arrival, less the moment the tool started its ffmpeg (its slot 0) and the tag's
    # timestamp, is how long a frame took from its slot to the server.
    seconds=$3
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    ffmpeg -nostdin -loglevel error -listen 1 -i "rtmp://127.0.0.1:$port/live/x" -c copy \
      -flush_packets 1 -f flv pipe:1 | python3 -c '
import struct, sys, time
out = open(sys.argv[1], "w")
f = sys.stdin.buffer
f.read(13)
while True:
    head = f.read(11)
    if len(head) < 11: break
    size = int.from_bytes(head[1:4], "big")
    ts = int.from_bytes(head[4:7], "big") | head[7] << 24
    f.read(size + 4)
    if head[0] == 9: print(time.time(), ts / 1000, file=out, flush=True)
' "$work/arrivals" &
    pids+=("$!")
    sleep 1
    "$live" "rtmp://127.0.0.1:$port/live/x" --seconds "$seconds" 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    started=$(ffmpeg_started "$pid")
    wait "$pid" || true
    sleep 1
    awk -v s="$started" 'NR > 30 { l = $1 - s - $2; sum += l; n++; if (l > max) max = l; if (min == "" || l < min) min = l }
      END { printf "RTMP: a frame reached the server %.2f s after its slot on average (%.2f to %.2f, %d frames; +-0.01 s)\n", sum / n, min, max, n }' "$work/arrivals"
    cat "$work/err"
    ;;
  hls-latency)
    seconds=$3
    "$live" "$work/hls" --seconds "$seconds" 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    started=$(ffmpeg_started "$pid")
    seen=""
    while kill -0 "$pid" 2>/dev/null; do
      for s in $(grep -v '^#' "$work/hls/live.m3u8" 2>/dev/null); do
        case " $seen " in *" $s "*) continue ;; esac
        seen="$seen $s"
        n=${s//[!0-9]/}
        echo "segment $n listed $(echo "$(date +%s.%N) - $started - 2 * $n" | bc) s after its first frame's slot"
      done
      sleep 0.05
    done
    ;;
  memory)
    minutes=$3
    "$live" "$work/hls" --seconds $((minutes * 60)) 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    for ((m = 0; m <= minutes; m++)); do
      ffmpeg_pid=$(ps -o pid= --ppid "$pid" | tr -d ' ' || true)
      echo "minute $m: swarmsong-live $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") kB," \
           "ffmpeg $(awk '/^VmRSS/ {print $2}' "/proc/$ffmpeg_pid/status" 2>/dev/null) kB"
      [ "$m" -lt "$minutes" ] && sleep 60
    done
    wait "$pid" || true
    cat "$work/err"
    ;;
  *) echo "usage: see the head of $0" >&2; exit 2 ;;
esac
