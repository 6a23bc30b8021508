#!/usr/bin/env bash
# tools/render-farm/swarmsong-render-farm on this machine alone, with GNU Parallel:
#   - its MP4 is the very file one capture of the span makes, in 3 clips or in 12, and at
#     another frame size and at the upload quality; its MKV holds, decoded, the very frames
#     and samples of one capture, with no gap in time at the joins;
#   - a bad command line (no machines in -S or a login file, GNU Parallel's '..' with no
#     file behind it, a bad --retries) is status 2 with a message, and leaves nothing;
#   - an output that cannot be made is refused before any clip is rendered;
#   - --retries 2 is two tries of a clip; a clip that comes back damaged, or hangs in the
#     first round past its time limit, is rendered again;
#   - a run stopped half-way resumes: a kept clip damaged meanwhile is rendered again, and
#     a run with other options is refused;
#   - a signal while clips render or while they are joined stops everything the farm
#     started and leaves the output as it was; so does SIGKILL of the farm;
#   - as root, a disk that fills while the clips are joined: the farm says so and leaves
#     no partial file.
#
#   render_farm_test.sh CAPTURE_PROGRAM RENDER_FARM
set -euo pipefail
capture=$(realpath -- "$1")
farm=$(realpath -- "$2")

work=$(mktemp -d)
mounted=""
clean_up() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf -- "$work"
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# GNU Parallel keeps its state in the home folder and may print a citation notice on
# its first use; a home of the test's own keeps both out of the user's.
export HOME=$work/home
mkdir -p "$HOME/.parallel" "$work/out"
touch "$HOME/.parallel/will-cite"

# The capture, every call noted; a clip fails while the file "fail" names its number, and
# sleeps first while the file "slow" exists; clip N comes back cut short once while the
# file damage-N exists, and hangs once while hang-N does.
cat >"$work/capture" <<EOF
#!/bin/sh
echo "\$*" >>"$work/calls"
if [ "\$1" = --clip ]; then
  [ -e "$work/slow" ] && sleep 30
  [ "\$2" = "\$(cat "$work/fail" 2>/dev/null)" ] && exit 1
  if rm "$work/hang-\$2" 2>/dev/null; then exec sleep 600; fi
  if rm "$work/damage-\$2" 2>/dev/null; then "$capture" "\$@" | head -c 20000; exit 0; fi
fi
exec "$capture" "\$@"
EOF
chmod 755 "$work/capture"
: >"$work/calls"

SECONDS=0
stage() { echo "-- $* ($SECONDS s)"; }
stage "MP4 and MKV: the one capture's"
# From 0.525 s at 20 fps every clip boundary falls on half a frame (10.5, 50.5, 70.5),
# where rounding must go up, and between two samples; the clips last 2, 1 and 1.3 s.
span=(--start 0.525 --seconds 4.3 --fps 20)
"$farm" --capture "$work/capture" "${span[@]}" --clips 3 -o "$work/out/joined.mp4"
"$capture" "${span[@]}" -o "$work/one.mp4"
cmp "$work/out/joined.mp4" "$work/one.mp4" || fail "the farm's MP4 is not the one capture's"
# Twelve clips: the tenth and later must not be joined after the first.
"$farm" --capture "$work/capture" --seconds 12 --fps 5 --clip-seconds 1 -o "$work/twelve.mp4"
"$capture" --seconds 12 --fps 5 -o "$work/one-twelve.mp4"
cmp "$work/twelve.mp4" "$work/one-twelve.mp4" || fail "twelve clips do not make the one capture's MP4"
# Frames of another shape: every clip is drawn at it.
: >"$work/calls"
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clip-seconds 1 --size 320x180 -o "$work/wide.mp4"
"$capture" --seconds 3 --fps 5 --size 320x180 -o "$work/one-wide.mp4"
cmp "$work/wide.mp4" "$work/one-wide.mp4" || fail "the farm's 320x180 MP4 is not the one capture's"
sized_clips=$(grep -- "^--clip " "$work/calls" | grep -c -- "--size=320x180" || true)
[ "$sized_clips" -eq 3 ] || fail "$sized_clips of the 3 clips were asked for at 320x180"
# The encoding goes to every clip and to the join.
"$farm" --capture "$work/capture" --seconds 3 --fps 6 --clips 2 --quality upload -o "$work/upload.mp4"
"$capture" --seconds 3 --fps 6 --quality upload -o "$work/one-upload.mp4"
cmp "$work/upload.mp4" "$work/one-upload.mp4" || fail "the farm's upload MP4 is not the one capture's"
"$farm" --capture "$work/capture" "${span[@]}" --clips 3 -o "$work/out/joined.mkv"
"$capture" "${span[@]}" -o "$work/one.mkv"
leftovers=$(ls -A "$work/out")
[ "$leftovers" = "$(printf 'joined.mkv\njoined.mp4')" ] || fail "left in the output's folder: $leftovers"
for name in joined one; do
  video=$work/out/$name.mkv
  [ $name = one ] && video=$work/one.mkv
  # passthrough: every frame decoded once, none made up or dropped to fit a frame rate.
  ffmpeg -nostdin -v error -i "$video" \
    -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt bgr0 "$work/$name.frames" \
    -map 0:a -f s16le "$work/$name.samples"
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$video" >"$work/$name.duration"
done
# Frames 11 to 96 of 640 x 480 x 4 bytes, samples 11576 to 106390 of 2 bytes.
frames_bytes=$(stat -c %s "$work/one.frames")
samples_bytes=$(stat -c %s "$work/one.samples")
if [ "$frames_bytes" -ne $((86 * 640 * 480 * 4)) ] || [ "$samples_bytes" -ne $((94815 * 2)) ]; then
  fail "one capture decoded to $frames_bytes bytes of frames and $samples_bytes of samples"
fi
cmp "$work/one.frames" "$work/joined.frames" || fail "the MKV's frames differ"
cmp "$work/one.samples" "$work/joined.samples" || fail "the MKV's samples differ"
# A gap at a join (a clip whose picture and sound end apart) makes the file last longer.
cmp -s "$work/one.duration" "$work/joined.duration" ||
  fail "one capture lasts $(cat "$work/one.duration") s, the joined clips $(cat "$work/joined.duration") s"

stage "bad command lines: status 2, nothing left"
: >"$work/calls"
printf '# only a comment\n\n   \n' >"$work/comments"
quick=(--seconds 1 --fps 5 -o "$work/out/bad.mp4")
while IFS='|' read -r words expected; do
  status=0
  # shellcheck disable=SC2086 # the words of the case, split on purpose
  "$farm" --capture "$work/capture" $words "${quick[@]}" 2>"$work/said" || status=$?
  [ "$status" -eq 2 ] || fail "'$words': status $status, not 2: $(cat "$work/said")"
  grep -q -- "$expected" "$work/said" || fail "'$words' does not say '$expected': $(cat "$work/said")"
  [ "$(ls -A "$work/out")" = "$(printf 'joined.mkv\njoined.mp4')" ] ||
    fail "'$words' left $(ls -A "$work/out")"
done <<EOF
--machines=|no machines
-S ,|no machines
-S , --machines=,,|no machines
--sshloginfile $work/comments|no machines
-S ..|stands for $HOME/.parallel/sshloginfile
--sshloginfile ..|--sshloginfile ..: cannot be read
--sshloginfile $work/missing|cannot be read
-S -|--sshloginfile
--retries 0|--retries wants
--retries x|--retries wants
--fresh=1|takes no value
--clips 9|clips
--quality best|--quality: wants standard or upload
--crf 0|--crf: wants a whole number
--clip-time-limit 0|--clip-time-limit wants
--frames f|take -o alone
EOF
if grep -q -- '^--clip' "$work/calls"; then fail "a bad command line rendered a clip"; fi

stage "an output that cannot be made: refused before rendering"
: >"$work/calls"
status=0
"$farm" --capture "$work/capture" "${quick[@]/bad.mp4/missing/x.mp4}" 2>"$work/said" || status=$?
cat "$work/said"
[ "$status" -eq 1 ] || fail "an output in a missing folder: status $status, not 1"
! grep -q -- "^--clip" "$work/calls" || fail "a clip was rendered for an output that cannot be made"

stage "--retries 2 is two tries"
: >"$work/calls"
echo 2 >"$work/fail"
status=0
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clips 3 --retries 2 \
  -o "$work/out/tries.mp4" 2>"$work/said" || status=$?
cat "$work/said"
[ "$status" -eq 1 ] || fail "a clip that always fails: status $status, not 1"
tries=$(grep -c -- "^--clip 2 " "$work/calls" || true)
[ "$tries" -eq 2 ] || fail "clip 2 was tried $tries times with --retries 2"
rm -f "$work/fail"
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clips 3 -o "$work/out/tries.mp4" \
  2>/dev/null || fail "the run could not be resumed"
"$capture" --seconds 3 --fps 5 -o "$work/one-tries.mp4"
cmp "$work/out/tries.mp4" "$work/one-tries.mp4" || fail "the resumed run's MP4 is not the one capture's"

stage "a clip that comes back damaged, and one that hangs in the first round, rendered again"
: >"$work/calls"
touch "$work/damage-1"
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clips 3 -o "$work/out/again.mp4" 2>"$work/said" ||
  { cat "$work/said"; fail "the run with a damaged clip failed"; }
cat "$work/said"
grep -q "clip 1 of 3 (0 s on) from this machine: it came back wrong: .*not clip 1 of this plan" "$work/said" ||
  fail "the damaged clip is not named"
[ "$(grep -c -- "^--clip 1 " "$work/calls")" -eq 2 ] || fail "the damaged clip was not rendered again"
cmp "$work/out/again.mp4" "$work/one-tries.mp4" || fail "the MP4 with a clip rendered again is not the one capture's"
# Before any clip is done only the time limit can stop a clip that hangs.
touch "$work/hang-1"
"$farm" --capture "$work/capture" --seconds 1 --fps 5 --clips 1 --clip-time-limit 40 \
  -o "$work/out/hang.mp4" 2>"$work/said" || { cat "$work/said"; fail "the run with a hanging clip failed"; }
cat "$work/said"
grep -q "clip 1 of 1 (0 s on) from this machine: stopped at its time limit of 40 s" "$work/said" ||
  fail "the hanging clip is not named"
rm -f "$work/out/tries.mp4" "$work/out/again.mp4" "$work/out/hang.mp4"

stage "resumed: a damaged kept clip rendered again, other options refused"
echo 3 >"$work/fail"
status=0
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clips 3 --retries 1 -o "$work/out/r.mp4" \
  2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "a clip that fails with --retries 1: status $status, not 1"
rm -f "$work/fail"
truncate -s 100 "$work/out/.r.mp4.farm/clips/1.clip"
for other in "--seconds 3 --fps 6 --clips 3" "--seconds 3 --fps 5 --clips 3 --crf 20"; do
  status=0
  # shellcheck disable=SC2086 # options and values, split on purpose
  "$farm" --capture "$work/capture" $other -o "$work/out/r.mp4" 2>"$work/said" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q "other options" "$work/said"; then
    fail "resumed with $other: status $status: $(cat "$work/said")"
  fi
done
: >"$work/calls"
"$farm" --capture "$work/capture" --seconds 3 --fps 5 --clips 3 -o "$work/out/r.mp4" 2>"$work/said" ||
  { cat "$work/said"; fail "the resumed run failed"; }
grep -q "clip 1 of 3 (0 s on), kept from the last run, is wrong" "$work/said" || fail "the damaged kept clip is not named"
[ "$(grep -c -- "^--clip " "$work/calls")" -eq 2 ] || fail "the resumed run rendered $(grep -c -- "^--clip " "$work/calls") clips, not 2"
cmp "$work/out/r.mp4" "$work/one-tries.mp4" || fail "the resumed MP4 is not the one capture's"
rm -f "$work/out/r.mp4"

# Nothing the farm started is running, and the output folder holds only what it held.
nothing_runs() {
  local left
  left=$(pgrep -a -f -- "$work/" || true)
  [ -z "$left" ] || fail "$1: still running: $left"
}
stage "signals while clips render and while they are joined"
# With job control a program started in the background keeps SIGINT, as from a terminal.
set -m
for stage in render join; do
  for signal in INT TERM HUP; do
    echo old >"$work/out/s.mp4"
    : >"$work/calls"
    [ $stage = render ] && touch "$work/slow"
    "$farm" --capture "$work/capture" --seconds 2 --fps 5 --clips 2 -o "$work/out/s.mp4" \
      2>"$work/said" &
    pid=$!
    for _ in $(seq 600); do
      [ $stage = render ] && grep -q -- "^--clip" "$work/calls" && break
      [ $stage = join ] && grep -q -- "^--join" "$work/calls" && break
      sleep 0.05
    done
    kill -"$signal" "$pid"
    status=0
    wait "$pid" || status=$?
    rm -f "$work/slow"
    case $signal in INT) want=130 ;; TERM) want=143 ;; HUP) want=129 ;; esac
    # A join that ends before the signal comes makes the output: then nothing is asked.
    if [ $stage = join ] && [ "$status" -eq 0 ]; then continue; fi
    [ "$status" -eq "$want" ] || fail "SIG$signal while $stage: status $status, not $want: $(cat "$work/said")"
    [ "$(cat "$work/out/s.mp4")" = old ] || fail "SIG$signal while $stage changed the output"
    sleep 0.5
    nothing_runs "after SIG$signal while $stage"
  done
done
set +m
rm -rf "$work/out/s.mp4" "$work/out/.s.mp4.farm"

stage "SIGKILL of the farm while clips render: what it started stops too"
: >"$work/calls"
touch "$work/slow"
"$farm" --capture "$work/capture" --seconds 2 --fps 5 --clips 2 -o "$work/out/k.mp4" 2>/dev/null &
pid=$!
for _ in $(seq 600); do grep -q -- "^--clip" "$work/calls" && break; sleep 0.05; done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
rm -f "$work/slow"
for _ in $(seq 120); do [ -z "$(pgrep -f -- "$work/" || true)" ] && break; sleep 0.5; done
nothing_runs "after SIGKILL of the farm"
rm -rf "$work/out/.k.mp4.farm"

stage "the disk fills while the clips are joined"
# The clips of this span and its soundtrack (made while they render) take about 580 KB,
# the MP4 as much again.
mkdir "$work/small"
if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=1000k tmpfs "$work/small"; then
  echo "skipped: mounting a small filesystem needs root, outside a container that forbids it"
else
  mounted=$work/small
  status=0
  "$farm" --capture "$work/capture" --start 0.525 --seconds 4.3 --fps 5 --clips 3 \
    -o "$work/small/full.mp4" 2>"$work/said" || status=$?
  cat "$work/said"
  [ "$status" -eq 1 ] || fail "a full disk while joining: status $status, not 1"
  grep -q "the disk is full" "$work/said" || fail "the farm does not say the disk is full"
  [ "$(ls -A "$work/small")" = .full.mp4.farm ] ||
    fail "left on the full disk: $(ls -A "$work/small")"
fi
echo "the farm's videos equal one capture's; bad command lines, tries, signals and a full disk" \
  "are handled"
