#!/usr/bin/env bash
# swarmsong-live to a real SRT listener: Debian's srt-live-transmit on 127.0.0.1 (skipped,
# status 77, without it), writing what it receives into a file, read back with ffprobe:
# H.264 High at the size asked and AAC-LC at 48 kHz in stereo, as many seconds as were
# streamed; the stream key goes as SRT's stream id and is in no line printed.
#
#   srt_test.sh LIVE_PROGRAM
set -euo pipefail
live=$(realpath -- "$1")
for program in srt-live-transmit ffprobe python3 ss; do
  command -v "$program" >/dev/null || { echo "SKIPPED: needs srt-tools, ffprobe, python3 and iproute2"; exit 77; }
done
work=$(mktemp -d)
listener=""
clean_up() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

key="srt-key-$RANDOM$RANDOM"
printf '%s\n' "$key" >"$work/key"
chmod 600 "$work/key"
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
srt-live-transmit -q "srt://127.0.0.1:$port?mode=listener" file://con >"$work/got.ts" 2>"$work/listener.log" &
listener=$!
for _ in $(seq 100); do
  [ -n "$(ss -Hlun "sport = :$port")" ] && break
  sleep 0.1
done
[ -n "$(ss -Hlun "sport = :$port")" ] || fail "the SRT listener did not start: $(cat "$work/listener.log")"

seconds=6
status=0
timeout 60 "$live" "srt://127.0.0.1:$port" --seconds "$seconds" --size 854x480 --key-file "$work/key" \
  >"$work/out" 2>"$work/err" || status=$?
cat "$work/err"
[ "$status" -eq 0 ] || fail "status $status"
! grep -qF -- "$key" "$work/out" "$work/err" || fail "the key was printed"
sleep 1
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
listener=""

streams=$(ffprobe -v error -show_entries stream=codec_name,profile,width,height,sample_rate,channels \
  -of compact=p=0:nk=1 "$work/got.ts" | sort -u)
echo "$streams"
grep -qx "h264|High|854|480" <<<"$streams" || fail "no H.264 High at 854x480"
grep -qx "aac|LC|48000|2" <<<"$streams" || fail "no AAC-LC at 48 kHz in stereo"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/got.ts")
echo "received $duration s of $seconds"
awk -v d="$duration" -v s="$seconds" 'BEGIN { exit !(d >= s - 1 && d <= s + 1) }' ||
  fail "received $duration s, not about $seconds"
echo "passed"
