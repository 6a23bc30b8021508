#!/usr/bin/env bash
# swarmsong-live given what it cannot use: each ends in one line and the status its
# manual lists, never a hang and never a silent stop, and writes nothing outside its
# HLS folder (its working folder, TMPDIR and HOME stay empty). A disk that fills under a
# running HLS stream (as root) is said in one line and tried again until there is room.
#
#   failures_test.sh LIVE_PROGRAM
set -euo pipefail
live=$(realpath -- "$1")
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null || true; rm -rf -- "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir -p "$work/cwd" "$work/tmp" "$work/home"
export TMPDIR=$work/tmp HOME=$work/home
key="never-shown-$RANDOM$RANDOM"
printf '%s\n' "$key" >"$work/key"
chmod 600 "$work/key"
cp "$work/key" "$work/open-key"
chmod 644 "$work/open-key"
# A key far longer than a site's, and a password in a URL: no part of either is printed.
long_key=$(head -c 1000 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
printf '%s\n' "$long_key" >"$work/long-key"
chmod 600 "$work/long-key"
password="pw$RANDOM-never-shown"
leaked() {
  python3 - "$long_key" "$key" "$password" "$@" <<'PY'
import sys
secrets, files = sys.argv[1:4], sys.argv[4:]
said = "".join(open(f, errors="replace").read() for f in files)
sys.exit(0 if any(s[i:i + 10] in said for s in secrets for i in range(len(s) - 9)) else 1)
PY
}
: >"$work/file"
# A port with no server: bound and closed again.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# status | what the one line says | arguments
cases=(
  "2|cannot stream to http://|http://127.0.0.1/live"
  "2|names no host|rtmp:///live"
  "2|larger than 2160p|$work/hls --size 7680x4320"
  "2|above 60|$work/hls --fps 120"
  "2|smaller than 240p|rtmp://127.0.0.1:$closed_port/live --size 320x200"
  "2|below 24|srt://127.0.0.1:$closed_port --fps 10"
  "2|even sides|$work/hls --size 641x480"
  "3|Connection refused|rtmp://127.0.0.1:$closed_port/live --key-file $work/key"
  # A host that does not answer (TEST-NET-1), and a name that never resolves.
  "3|cannot stream to rtmp://192.0.2.1/live|rtmp://192.0.2.1/live --key-file $work/key"
  "3|cannot stream to rtmp://host.invalid/live|rtmp://host.invalid/live --key-file $work/key"
  "1|cannot read the stream key file|rtmp://127.0.0.1:$closed_port/live --key-file $work/no-key"
  "4|cannot make the HLS folder|$work/file/hls"
  "1|longer than 512 bytes|rtmp://127.0.0.1:$closed_port/live --key-file $work/long-key"
  "1|can be read or written by others (mode 0644)|rtmp://127.0.0.1:$closed_port/live --key-file $work/open-key"
  "3|rtmp://user:[password]@127.0.0.1:$closed_port/live|rtmp://user:$password@127.0.0.1:$closed_port/live --key-file $work/key"
  "3|Connection refused|RTMP://127.0.0.1:$closed_port/live --key-file $work/key"
  "2|names no application|rtmp://127.0.0.1:$closed_port --key-file $work/key"
  "2|names no port|srt://127.0.0.1"
  "2|looks like a URL|rtmp:live"
  "2|looks like a standard stream|-"
  "2|at most 999999999|$work/hls --seconds 1000000000"
  "2|from 0 to 999999999|$work/hls --start 1e8"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want said arguments <<<"$c"
  read -ra args <<<"$arguments"
  status=0
  (cd "$work/cwd" && timeout 120 "$live" "${args[@]}" >"$work/out" 2>"$work/err") || status=$?
  echo "$arguments: status $status: $(cat "$work/err")"
  [ "$status" = "$want" ] || fail "$arguments: status $status, not $want"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$arguments: not one line"
  grep -qF -- "$said" "$work/err" || fail "$arguments: does not say '$said'"
  ! leaked "$work/out" "$work/err" || fail "$arguments: a key or password was printed, in whole or part"
done

echo "-- an ffmpeg that quotes the key, whole and in part: neither is printed"
mkdir "$work/lying"
cat >"$work/lying/ffmpeg" <<'LYING'
#!/bin/bash
key=$(sed -n 's/^rtmp_playpath=//p' /dev/fd/5)
echo "[rtmp @ 0x5581] Server error: stream $key refused, '${key:3:12}' unknown" >&2
exit 1
LYING
chmod 755 "$work/lying/ffmpeg"
status=0
(cd "$work/cwd" && PATH=$work/lying:$PATH timeout 60 "$live" "rtmp://127.0.0.1:$closed_port/live" --key-file "$work/key" \
  >"$work/out" 2>"$work/err") || status=$?
cat "$work/err"
[ "$status" = 3 ] && grep -q "Server error: stream \[key\] refused" "$work/err" || fail "the lying ffmpeg's line is not told: status $status"
! leaked "$work/out" "$work/err" || fail "a part of the key that ffmpeg quoted was printed"

echo "-- a site without a key: one line says it publishes without one"
status=0
(cd "$work/cwd" && timeout 60 "$live" "rtmp://127.0.0.1:$closed_port/live" >"$work/out" 2>"$work/err") || status=$?
cat "$work/err"
[ "$status" = 3 ] || fail "no key, no server: status $status, not 3"
head -n 1 "$work/err" | grep -q "publishing to rtmp://127.0.0.1:$closed_port/live without one" ||
  fail "a stream without a key is not told"

echo "-- the folder is the stream's own"
# A folder of the user's: refused, nothing in it replaced, removed or added.
mkdir "$work/users"
echo mine >"$work/users/index.html"
echo mine >"$work/users/live7.ts"
echo theirs >"$work/target"
ln -s "$work/target" "$work/users/live3.ts"
before=$(cd "$work/users" && ls -lA --time-style=+%s.%N && cat index.html live7.ts live3.ts)
status=0
(cd "$work/cwd" && timeout 60 "$live" "$work/users" --seconds 3 >"$work/out" 2>"$work/err") || status=$?
echo "a user's folder: status $status: $(cat "$work/err")"
[ "$status" = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "a user's folder: status $status, not 2 in one line"
grep -q -- "--claim-folder" "$work/err" || fail "the refusal does not say how to take the folder"
[ "$before" = "$(cd "$work/users" && ls -lA --time-style=+%s.%N && cat index.html live7.ts live3.ts)" ] ||
  fail "the user's folder was changed"
# Two streams into one folder: the second refused at once, the first goes on; then a
# stream started again (at 1 fps) removes the segments left unlisted, and nothing else.
(cd "$work/cwd" && exec timeout 120 "$live" "$work/own" >"$work/out1" 2>"$work/err1") &
pid=$!
for _ in $(seq 300); do [ -f "$work/own/live.m3u8" ] && break; sleep 0.2; done
[ -f "$work/own/live.m3u8" ] || fail "no playlist after 60 s"
status=0
(cd "$work/cwd" && timeout 30 "$live" "$work/own" --seconds 3 >"$work/out" 2>"$work/err") || status=$?
echo "a second stream: status $status: $(cat "$work/err")"
[ "$status" = 4 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "a second stream: status $status, not 4 in one line"
grep -q "another swarmsong-live streams into" "$work/err" || fail "a second stream is not told why"
kill -0 "$pid" 2>/dev/null || fail "the first stream ended: $(cat "$work/err1")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 143 ] || fail "the first stream: status $status, not 143: $(cat "$work/err1")"
grep -qx "#EXT-X-ENDLIST" <(tail -n 1 "$work/own/live.m3u8") || fail "the first stream's playlist was not ended"
echo leftover >"$work/own/live999.ts"
echo leftover >"$work/own/live998.ts.tmp"
ln -s "$work/target" "$work/own/live997.ts"
status=0
# At a frame a second, the least the manual allows a folder, so that a second of sound
# goes with each frame.
(cd "$work/cwd" && timeout 60 "$live" "$work/own" --fps 1 --seconds 6 >"$work/out" 2>"$work/err") || status=$?
[ "$status" = 0 ] || fail "a stream started again at 1 fps: status $status: $(cat "$work/err")"
grep -qx "#EXT-X-ENDLIST" <(tail -n 1 "$work/own/live.m3u8") || fail "the 1 fps stream's playlist was not ended"
[ ! -e "$work/own/live999.ts" ] && [ ! -e "$work/own/live998.ts.tmp" ] || fail "leftover segments were kept"
[ -L "$work/own/live997.ts" ] && [ "$(cat "$work/target")" = theirs ] || fail "a link was removed or followed"
while read -r name; do
  [ -f "$work/own/$name" ] || fail "the playlist lists $name, which is not there"
done < <(grep -v '^#' "$work/own/live.m3u8")

echo "-- an HLS folder that goes away while it streams"
(cd "$work/cwd" && timeout 120 "$live" "$work/gone" >"$work/out" 2>"$work/err") &
pid=$!
for _ in $(seq 300); do [ -f "$work/gone/live.m3u8" ] && break; sleep 0.2; done
[ -f "$work/gone/live.m3u8" ] || fail "no playlist after 60 s"
rm -rf -- "$work/gone"
status=0
wait "$pid" || status=$?
echo "status $status: $(cat "$work/err")"
[ "$status" = 4 ] || fail "a folder that went away: status $status, not 4"
grep -q "went away" "$work/err" || fail "a folder that went away is not told"
[ ! -e "$work/gone" ] || fail "the folder was made again"

echo "-- an HLS folder on a disk that fills while it streams, then has room again"
if [ "$(id -u)" -ne 0 ] || ! { mkdir "$work/small" && mount -t tmpfs -o size=16m tmpfs "$work/small"; }; then
  echo "skipped: mounting a small filesystem needs root, outside a container that forbids it"
else
  (cd "$work/cwd" && exec timeout 180 "$live" "$work/small/hls" >"$work/out" 2>"$work/err") &
  pid=$!
  # Filled once the stream has settled (5 s after it started), so that it is a disk that
  # fills, not a folder that never took a stream.
  for _ in $(seq 300); do [ -f "$work/small/hls/live.m3u8" ] && break; sleep 0.2; done
  sleep 7
  dd if=/dev/zero of="$work/small/filler" bs=64k 2>/dev/null || true
  for _ in $(seq 300); do grep -q "failed: " "$work/err" && break; sleep 0.2; done
  kill -0 "$pid" 2>/dev/null || { umount "$work/small"; fail "a full disk ended the stream: $(cat "$work/err")"; }
  # Every segment listed is whole: none cut short by the disk filling at once.
  while read -r name; do
    ffprobe -v error -i "$work/small/hls/$name" -show_entries format=duration -of csv=p=0 >/dev/null 2>"$work/probe" &&
      [ ! -s "$work/probe" ] && [ $(($(stat -c %s "$work/small/hls/$name") % 188)) = 0 ] ||
      { umount "$work/small"; fail "the full disk's playlist lists $name, which is not whole"; }
  done < <(grep -v '^#' "$work/small/hls/live.m3u8")
  rm -f "$work/small/filler"
  for _ in $(seq 300); do grep -q " again since " "$work/err" && break; sleep 0.2; done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  cat "$work/err"
  tail -n 1 "$work/small/hls/live.m3u8" >"$work/last" || true
  umount "$work/small"
  [ "$status" = 143 ] || fail "SIGTERM after a full disk: status $status, not 143"
  [ "$(grep -c "failed: " "$work/err")" = 1 ] || fail "a full disk is not said in one line"
  grep -q " again since " "$work/err" || fail "the stream did not come back once there was room"
  grep -qx "#EXT-X-ENDLIST" "$work/last" || fail "the playlist is not complete after SIGTERM"
fi

for empty in cwd tmp home; do
  [ -z "$(ls -A "$work/$empty")" ] || fail "wrote into $empty: $(ls -A "$work/$empty")"
done
echo "passed"
