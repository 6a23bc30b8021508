#!/usr/bin/env bash
# The H.264 encodings side by side: for each, a capture of the same span to MP4, its
# picture against the PNG frames the capture draws (ffmpeg's ssim filter on 4:2:0 YUV,
# the frames converted with the capture's matrix, so that what is measured is the
# encoding's loss alone), its video bit rate, and the CPU the whole capture took
# (user + sys, the tool and every ffmpeg it waited for, from /usr/bin/time), a frame.
# The encodings take turns, round after round, so that a busy spell falls on all of them.
#   bench/capture/quality.sh CAPTURE [ROUNDS] [PICTURE OPTIONS...]
#   bench/capture/quality.sh build-bench/tools/capture/swarmsong-capture 3 --scale 2
# The span: 4 s from 10 s in at 60 fps (SWARMSONG_QUALITY_SPAN to change it).
set -euo pipefail
capture=$(realpath -- "${1:?usage: quality.sh CAPTURE [ROUNDS] [PICTURE OPTIONS...]}")
shift
rounds=3
if [[ ${1:-} =~ ^[1-9][0-9]*$ ]]; then rounds=$1; shift; fi
picture=("$@")
read -r -a span <<<"${SWARMSONG_QUALITY_SPAN:---start 10 --seconds 4 --fps 60}"
[ -x /usr/bin/time ] || { echo "quality.sh: needs /usr/bin/time (Debian's package 'time')" >&2; exit 1; }

# Each encoding: a label, then its options.
encodings=(
  "standard (superfast, CRF 23; the default)|"
  "standard, --crf 18|--crf 18"
  "upload|--quality upload"
)

# The mean or the worst of one of the ssim filter's per-frame figures (Y, All).
ssim_of() {
  awk -v key="$1:" -v what="$2" '{
    for (i = 1; i <= NF; ++i) if (index($i, key) == 1) v = substr($i, length(key) + 1) + 0
    sum += v
    if (NR == 1 || v < low) low = v
  } END { printf "%.4f", what == "mean" ? sum / NR : low }' "$3"
}

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# The frames the videos are measured against, drawn once.
"$capture" "${span[@]}" "${picture[@]}" --frames "$work/frames"
first=$(find "$work/frames" -name 'frame_*.png' | sort | head -n 1)
first=${first##*frame_}
first=$((10#${first%.png}))
frames=$(find "$work/frames" -name 'frame_*.png' | wc -l)
size=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=s=x:p=0 \
  "$work/frames/$(printf 'frame_%06d.png' "$first")")
# The capture converts with BT.709 from 720 lines, BT.601 below.
matrix=bt601
[ "${size#*x}" -lt 720 ] || matrix=bt709
fps=60
for i in "${!span[@]}"; do [ "${span[$i]}" != --fps ] || fps=${span[$((i + 1))]}; done

echo "$frames frames of $size at $fps fps, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
results=$work/results
for round in $(seq "$rounds"); do
  for k in "${!encodings[@]}"; do
    IFS='|' read -r _ options <<<"${encodings[$k]}"
    read -r -a options <<<"$options"
    video=$work/$k.mp4
    rm -f -- "$video"
    /usr/bin/time -f '%U %S' -o "$work/time" \
      "$capture" "${span[@]}" "${picture[@]}" "${options[@]}" -o "$video"
    cpu=$(awk '{ print $1 + $2 }' "$work/time")
    echo "$k $cpu" >>"$results"
    [ "$round" -eq 1 ] || continue
    # The picture and the bit rate repeat exactly; the first round measures them.
    bits=$(ffprobe -v error -select_streams v -show_entries stream=bit_rate -of csv=p=0 "$video")
    ssim=$(ffmpeg -nostdin -v error -i "$video" -framerate "$fps" -start_number "$first" \
      -i "$work/frames/frame_%06d.png" -lavfi \
      "[1:v]scale=out_color_matrix=$matrix:out_range=tv,format=yuv420p[p];[0:v][p]ssim=stats_file=$work/ssim.log" \
      -f null - 2>&1 || true)
    compared=$(wc -l <"$work/ssim.log")
    [ "$compared" -eq "$frames" ] || { echo "quality.sh: $compared frames compared, not $frames" >&2; exit 1; }
    luma=$(ssim_of Y mean "$work/ssim.log")
    all=$(ssim_of All mean "$work/ssim.log")
    worst=$(ssim_of All worst "$work/ssim.log")
    echo "$k $bits $luma $all $worst" >>"$work/picture"
    [ -z "$ssim" ] || echo "$ssim" >&2
  done
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '| %s, %s fps | SSIM Y | SSIM All | SSIM All, worst frame | video Mbit/s | CPU ms a frame | CPU against the default |\n' "$size" "$fps"
echo '|---|---|---|---|---|---|---|'
base=$(awk '$1 == 0 { print $2 }' "$results" | median)
for k in "${!encodings[@]}"; do
  IFS='|' read -r label _ <<<"${encodings[$k]}"
  read -r _ bits luma all worst < <(awk -v k="$k" '$1 == k' "$work/picture")
  cpu=$(awk -v k="$k" '$1 == k { print $2 }' "$results" | median)
  awk -v l="$label" -v b="$bits" -v y="$luma" -v a="$all" -v w="$worst" -v c="$cpu" -v base="$base" \
    -v n="$frames" \
    'BEGIN { printf "| %s | %s | %s | %s | %.2f | %.1f | %.2f |\n", l, y, a, w, b / 1e6, 1000 * c / n, c / base }'
done
echo "CPU seconds of each capture, round by round:"
for k in "${!encodings[@]}"; do
  IFS='|' read -r label _ <<<"${encodings[$k]}"
  echo "  $label: $(awk -v k="$k" '$1 == k { printf "%s ", $2 }' "$results")"
done
