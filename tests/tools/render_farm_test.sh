#!/usr/bin/env bash
# tools/render-farm/swarmsong-render-farm end to end, on this machine alone: three clips rendered with
# GNU Parallel and joined hold, decoded, the very frames and samples of one capture of
# the same span, with no gap in time at the joins.
#
#   render_farm_test.sh CAPTURE_PROGRAM RENDER_FARM
set -euo pipefail
capture=$1
render_parallel=$2

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# GNU Parallel keeps its state in the home folder and may print a citation notice on
# its first use; a home of the test's own keeps both out of the user's.
export HOME=$work/home
mkdir -p "$HOME/.parallel" "$work/out"
touch "$HOME/.parallel/will-cite"

# From 0.525 s at 20 fps every clip boundary falls on half a frame (10.5, 50.5, 70.5),
# where rounding must go up, and between two samples; the clips last 2, 1 and 1.3 s.
span=(--start 0.525 --seconds 4.3 --fps 20)
"$render_parallel" --capture "$capture" "${span[@]}" --clips 3 -o "$work/out/joined.mkv"
"$capture" "${span[@]}" -o "$work/one.mkv"

leftovers=$(ls -A "$work/out")
[ "$leftovers" = joined.mkv ] || { echo "left in the output's folder: $leftovers" >&2; exit 1; }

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
  echo "one capture decoded to $frames_bytes bytes of frames and $samples_bytes of samples" >&2
  exit 1
fi
cmp "$work/one.frames" "$work/joined.frames"
cmp "$work/one.samples" "$work/joined.samples"
# A gap at a join (a clip whose picture and sound end apart) makes the file last longer.
if ! cmp -s "$work/one.duration" "$work/joined.duration"; then
  echo "one capture lasts $(cat "$work/one.duration") s, the joined clips" \
    "$(cat "$work/joined.duration") s" >&2
  exit 1
fi
echo "the joined clips equal one capture: 86 frames, 94815 samples"
