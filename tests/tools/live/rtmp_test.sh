#!/usr/bin/env bash
# swarmsong-live against a real RTMP server: nginx with Debian's RTMP module, started
# here on 127.0.0.1 with a private configuration (skipped, status 77, without them).
#   - the stream read back over RTMP: H.264 High at the size and rate asked, a key frame
#     every 2 s, AAC at 48 kHz in stereo; the server's own recording of it keeps pace
#     with the wall clock;
#   - the stream key is on no process's command line and in no line printed;
#   - the server stopped for 5 s and started again: the stream is back within
#     the longest wait between tries (8 s) and ffmpeg's start, its timestamps go on in
#     real time across the gap, and the tool's memory has not grown;
#   - SIGTERM ends it cleanly, as the signal;
#   - a --seconds run stopped (SIGSTOP) for 10 s ends on the wall clock's time, says it
#     was held, and its timeline is the run's length: the gap jumped over, not lost.
#
#   rtmp_test.sh LIVE_PROGRAM
set -euo pipefail
live=$(realpath -- "$1")
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
if ! command -v nginx >/dev/null || [ ! -e "$module" ] || ! command -v ffprobe >/dev/null; then
  echo "SKIPPED: needs nginx, libnginx-mod-rtmp and ffprobe"
  exit 77
fi

work=$(mktemp -d)
nginx_pid=""
live_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
clean_up() {
  stop_nginx
  if [ -n "$live_pid" ]; then kill "$live_pid" 2>/dev/null || true; wait "$live_pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/live.err" ] && sed 's/^/  live: /' "$work/live.err" >&2; exit 1; }

mkdir -p "$work/recorded"
start_nginx() {
  nginx -c "$work/nginx.conf" -p "$work" -e "$work/error.log" </dev/null >>"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    grep -q "127.0.0.1:$port" <(ss -ltn 2>/dev/null) && return 0
    kill -0 "$nginx_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
# A port nobody holds: the server tells when it cannot bind.
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 30000))
  cat >"$work/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log info;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    application live {
      live on;
      record off;
      # The server's own HLS keeps the stream's timestamps as they came.
      hls on;
      hls_path $work/recorded;
      hls_fragment 2s;
      hls_playlist_length 120s;
      hls_cleanup off;
    }
  }
}
CONF
  if start_nginx; then break; fi
  stop_nginx
  port=""
done
[ -n "$port" ] || fail "nginx did not start: $(tail -2 "$work/nginx.out" "$work/error.log")"

key="k$RANDOM-never-shown-$RANDOM"
printf '%s\n' "$key" >"$work/key"
chmod 600 "$work/key"
started=$(date +%s.%N)
"$live" "rtmp://127.0.0.1:$port/live" --key-file "$work/key" --size 640x480 \
  >"$work/live.out" 2>"$work/live.err" &
live_pid=$!
play="rtmp://127.0.0.1:$port/live/$key"

published() { grep -c "publish: name='$key'" "$work/error.log" || true; }
for _ in $(seq 150); do [ "$(published)" -ge 1 ] && break; sleep 0.2; done
[ "$(published)" -ge 1 ] || fail "the stream never reached the server"

echo "-- the key is on no command line"
for cmdline in /proc/[0-9]*/cmdline; do
  if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -qF -- "$key"; then
    fail "the key is on the command line of $(tr '\0' ' ' <"$cmdline")"
  fi
done

echo "-- read back over RTMP"
streams=$(timeout 60 ffprobe -v error -rw_timeout 20000000 \
  -show_entries stream=codec_type,codec_name,profile,width,height,r_frame_rate,sample_rate,channels \
  -of compact=p=0 "$play")
echo "$streams"
video=$(grep "codec_type=video" <<<"$streams") || fail "no video: $streams"
audio=$(grep "codec_type=audio" <<<"$streams") || fail "no sound: $streams"
for field in codec_name=h264 profile=High width=640 height=480 r_frame_rate=30/1; do
  tr "|" "\n" <<<"$video" | grep -qx -- "$field" || fail "the video is not $field: $video"
done
for field in codec_name=aac profile=LC sample_rate=48000 channels=2; do
  tr "|" "\n" <<<"$audio" | grep -qx -- "$field" || fail "the sound is not $field: $audio"
done
keys=$(timeout 60 ffprobe -v error -rw_timeout 20000000 -select_streams v -read_intervals "%+7" \
  -show_entries packet=pts_time,flags -of csv=p=0 "$play" | awk -F, '$2 ~ /K/ {print $1}')
echo "key frames at: $(echo "$keys" | tr '\n' ' ')"
awk 'NR > 1 { d = $1 - last; if (d < 1.99 || d > 2.01) bad = 1; n++ } { last = $1 }
     END { exit (bad || n < 2) }' <<<"$keys" || fail "key frames are not 2 s apart: $keys"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$live_pid/status"; }
sleep 4
rss_before=$(rss)

echo "-- the server stopped for 5 s"
stop_nginx
sleep 5
start_nginx || fail "nginx did not start again"
restarted=$(date +%s.%N)
for _ in $(seq 300); do [ "$(published)" -ge 2 ] && break; sleep 0.1; done
[ "$(published)" -ge 2 ] || fail "the stream did not come back within 30 s"
back=$(date +%s.%N)
back_after=$(echo "$back - $restarted" | bc)
echo "back $back_after s after the server was"
# The longest wait between tries, with ffmpeg's start and a slow machine's margin.
[ "$(echo "$back_after < 20" | bc)" = 1 ] || fail "the stream took $back_after s to come back"
sleep 10
rss_after=$(rss)
echo "memory: ${rss_before} kB before the outage, ${rss_after} kB after"
[ "$rss_after" -le $((rss_before + 20000)) ] || fail "memory grew from $rss_before to $rss_after kB"
# The return is told once the new connection has held for a while: on a loaded machine
# that may be later than the server's first sight of it.
for _ in $(seq 300); do
  grep -q "streaming to rtmp://127.0.0.1:$port/live again since" "$work/live.err" && break
  sleep 0.1
done

echo "-- SIGTERM"
kill -TERM "$live_pid"
status=0
wait "$live_pid" || status=$?
live_pid=""
[ "$status" = 143 ] || fail "ended with status $status, not as SIGTERM"
stopped=$(date +%s.%N)

echo "-- the server's recording: timestamps in real time, across the gap"
starts=()
mapfile -t segments < <(printf '%s\n' "$work/recorded"/*.ts | sort -V)
for segment in "${segments[@]}"; do
  starts+=("$(ffprobe -v fatal -show_entries format=start_time -of csv=p=0 "$segment")")
done
echo "segments start at: ${starts[*]}"
[ "${#starts[@]}" -ge 6 ] || fail "only ${#starts[@]} segments recorded"
gap=0
for ((i = 1; i < ${#starts[@]}; i++)); do
  d=$(echo "${starts[i]} - ${starts[i - 1]}" | bc)
  [ "$(echo "$d > 0" | bc)" = 1 ] || fail "timestamps went back: ${starts[*]}"
  [ "$(echo "$d > $gap" | bc)" = 1 ] && gap=$d
done
# Segments last 2 s; the largest step spans the 5 s the server was away, no replay.
[ "$(echo "$gap >= 5" | bc)" = 1 ] || fail "no gap of the outage's length in the timestamps: ${starts[*]}"
last=${starts[${#starts[@]} - 1]}
ran=$(echo "$stopped - $started" | bc)
lag=$(echo "$ran - $last" | bc)
echo "ran $ran s; the last segment starts at $last s of stream"
# A second's margin below: the sound leads the pictures and the server stamps a segment
# by its first packet, so on a loaded machine the last segment may start a little past
# this clock (seen: 0.05 s past it).
[ "$(echo "$lag > -1 && $lag < 12" | bc)" = 1 ] || fail "the stream's time ($last s) is not the wall clock's ($ran s)"

echo "-- the key in no line printed; one line said the stream was up, one that it was back"
if grep -qF -- "$key" "$work/live.out" "$work/live.err"; then fail "the key was printed"; fi
[ "$(grep -c "^swarmsong-live: streaming to rtmp://127.0.0.1:$port/live since 20" "$work/live.err")" = 1 ] ||
  fail "no one line says since when it streams"
grep -q "streaming to rtmp://127.0.0.1:$port/live again since" "$work/live.err" || fail "the return is not told"

echo "-- stopped for 10 s in a --seconds run: it goes on at the wall clock's time"
seconds=24
held_key="held$RANDOM"
started=$(date +%s.%N)
SWARMSONG_LIVE_KEY=$held_key "$live" "rtmp://127.0.0.1:$port/live" --seconds "$seconds" \
  >"$work/live.out" 2>"$work/live.err" &
live_pid=$!
sleep 8
kill -STOP "$live_pid"
sleep 10
kill -CONT "$live_pid"
status=0
wait "$live_pid" || status=$?
live_pid=""
ran=$(echo "$(date +%s.%N) - $started" | bc)
cat "$work/live.err"
[ "$status" = 0 ] || fail "the run ended with status $status"
# Its own wall time, with ffmpeg's end and a slow machine's margin.
[ "$(echo "$ran >= $seconds && $ran < $seconds + 8" | bc)" = 1 ] || fail "--seconds $seconds ran $ran s"
grep -q "held for 1[0-9]\.[0-9] s" "$work/live.err" || fail "the hold is not told as one"
starts=()
mapfile -t segments < <(printf '%s\n' "$work/recorded/$held_key"-*.ts | sort -V)
for segment in "${segments[@]}"; do
  starts+=("$(ffprobe -v fatal -show_entries format=start_time -of csv=p=0 "$segment")")
done
last_end=$(ffprobe -v fatal -show_entries format=start_time,duration -of csv=p=0 "${segments[-1]}" | tr ',' '+' | bc)
echo "segments start at: ${starts[*]}; the last ends at $last_end s"
# The stream's timeline is the run's length, the 10 s it was held jumped over, not lost.
[ "$(echo "$last_end > $seconds - 4 && $last_end < $seconds + 2" | bc)" = 1 ] ||
  fail "the stream's timeline ends at $last_end s, not near $seconds s"
echo "passed"
