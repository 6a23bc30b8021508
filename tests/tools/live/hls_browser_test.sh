#!/usr/bin/env bash
# swarmsong-live into an HLS folder, watched in a real browser: Debian's Chromium,
# headless, driven through its DevTools protocol by node (skipped, status 77, without
# them), opens the generated page from a static server on 127.0.0.1.
#   - the video element plays: its currentTime advances over several seconds;
#   - a screenshot shows the piece: the spheres' warm and cool colours, not black;
#   - the folder holds only the page, hls.js and its licence, the lock, the playlist and a few
#     segments: the old ones are deleted;
#   - SIGTERM ends it cleanly: the playlist is complete and ends the stream, and every
#     segment it lists is whole.
#
#   hls_browser_test.sh LIVE_PROGRAM WATCH_PAGE_SCRIPT
set -euo pipefail
live=$(realpath -- "$1")
watch=$(realpath -- "$2")
chromium=$(command -v chromium || true)
node=$(command -v node || true)
if [ -z "$chromium" ] || [ -z "$node" ] || ! command -v python3 >/dev/null ||
  ! command -v convert >/dev/null || ! "$node" --experimental-websocket -e 'new WebSocket("ws://127.0.0.1:1").onerror = () => {}' 2>/dev/null; then
  echo "SKIPPED: needs chromium, node with WebSocket, python3 and ImageMagick"
  exit 77
fi

work=$(mktemp -d)
pids=()
clean_up() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Chromium's helpers outlive the script that drove it by a moment and may still write
  # into its profile: stop whatever still names the folder, then remove it, trying again
  # while something is still writing there.
  pkill -f -- "$work/" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf -- "$work" 2>/dev/null && break
    sleep 0.5
  done
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/live.err" ] && sed 's/^/  live: /' "$work/live.err" >&2; exit 1; }

folder=$work/site/live
mkdir -p "$work/site" "$work/profile"
"$live" "$folder" --size 640x480 >"$work/live.out" 2>"$work/live.err" &
live_pid=$!
pids+=("$live_pid")
for _ in $(seq 300); do [ -f "$folder/live.m3u8" ] && break; sleep 0.2; done
[ -f "$folder/live.m3u8" ] || fail "no playlist after 60 s"

for _ in $(seq 10); do
  port=$((20000 + RANDOM % 30000))
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >"$work/http.log" 2>&1 &
  http_pid=$!
  sleep 1
  if kill -0 "$http_pid" 2>/dev/null; then pids+=("$http_pid"); break; fi
  port=""
done
[ -n "$port" ] || fail "the static server did not start"

"$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --autoplay-policy=no-user-gesture-required \
  --remote-debugging-port=0 about:blank >"$work/chromium.log" 2>&1 &
pids+=("$!")
for _ in $(seq 150); do [ -s "$work/profile/DevToolsActivePort" ] && break; sleep 0.2; done
devtools=$(head -1 "$work/profile/DevToolsActivePort" 2>/dev/null) || fail "Chromium did not start"

echo "-- the page plays"
timeout 120 "$node" --experimental-websocket "$watch" "$devtools" \
  "http://127.0.0.1:$port/live/index.html" 12 "$work/shot.png" >"$work/watch.log" 2>&1 ||
  fail "could not watch the page: $(tail -3 "$work/watch.log")"
times=$(awk '$1 == "time" {print $2}' "$work/watch.log" | tr '\n' ' ')
echo "currentTime each second: $times"
first=$(awk '$1 == "time" && $2 > 0 {print $2; exit}' "$work/watch.log")
last=$(awk '$1 == "time" {t = $2} END {print t}' "$work/watch.log")
[ -n "$first" ] || fail "the video never started: $times"
[ "$(echo "$last - $first >= 3" | bc)" = 1 ] || fail "the video did not play on: $times"

echo "-- the screenshot shows the piece"
share() { convert "$work/shot.png" -fx "$1" -format "%[fx:mean]" info:; }
lit=$(share "max(r,max(g,b)) > 0.15")
warm=$(share "r > b + 0.1 && r > 0.2")
cool=$(share "b > r + 0.1 && b > 0.2")
echo "lit $lit, warm $warm, cool $cool of the picture"
[ "$(echo "$lit > 0.05 && $warm > 0.005 && $cool > 0.005" | bc)" = 1 ] ||
  fail "the screenshot does not show the spheres (lit $lit, warm $warm, cool $cool)"

echo "-- only the page, hls.js, the playlist and a few segments"
sleep 12  # more segments than the playlist keeps
unexpected=$(find "$folder" -mindepth 1 ! -name index.html ! -name hls.light.min.js \
  ! -name hls.js-LICENSE.txt ! -name .swarmsong-live.lock ! -name live.m3u8 ! -name .live.m3u8.ffmpeg ! -name 'live[0-9]*.ts' ! -name '*.tmp' -printf '%f ')
[ -z "$unexpected" ] || fail "the folder holds $unexpected"
segments=$(find "$folder" -name 'live[0-9]*.ts' | wc -l)
newest=$(find "$folder" -name 'live[0-9]*.ts' -printf '%f\n' | tr -dc '0-9\n' | sort -n | tail -1)
echo "$segments segments kept, the newest number $newest"
[ "$newest" -ge 8 ] || fail "only $newest segments made"
[ "$segments" -le 8 ] || fail "$segments segments kept: old ones are not deleted"

echo "-- SIGTERM"
kill -TERM "$live_pid"
status=0
wait "$live_pid" || status=$?
[ "$status" = 143 ] || fail "ended with status $status, not as SIGTERM"
tail -1 "$folder/live.m3u8" | grep -qx '#EXT-X-ENDLIST' || fail "the playlist does not end the stream"
while read -r name; do
  [ -f "$folder/$name" ] || fail "the playlist lists $name, which is not there"
  ffprobe -v error -i "$folder/$name" -show_entries format=duration -of csv=p=0 >/dev/null ||
    fail "$name is damaged"
done < <(grep -v '^#' "$folder/live.m3u8")
[ -z "$(find "$folder" -name '*.tmp')" ] || fail "a temporary file was left"
echo "passed"
