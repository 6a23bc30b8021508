#!/usr/bin/env bash
# The render farm against one core: two SSH logins on 127.0.0.1 (an sshd of its own, two
# users of their own), each a one-core machine (the --capture given pins each login's
# captures to its own core, told by ssh's SetEnv), against one capture of the same span
# on core 0. Each span, each pass: the two wall times, the speed-up, the gathering
# machine's CPU (every process the farm waited for, by /usr/bin/time; the soundtrack's
# encode, which one capture pays too, timed alone and shown apart), the CPU the logins'
# clips took (each timed where it runs), and cmp of the files. The CPU figures hold on a
# busy machine too; the wall times and the speed-up want a quiet one. After each span, its
# parts timed alone and a model of the speed-up on more machines drawn from them.
# Root only (it makes users and starts sshd).
#
#   bench/farm.sh CAPTURE RENDER_FARM [PASSES]
#   e.g. bench/farm.sh build-ci/tools/capture/swarmsong-capture \
#          tools/render-farm/swarmsong-render-farm 3
set -euo pipefail
# shellcheck disable=SC1091 # the farm's SSH test's fixture, checked on its own
source "$(dirname -- "$0")/../tests/tools/local_logins.sh"
built_capture=$(realpath -- "$1")
farm=$(realpath -- "$2")
passes=${3:-3}
spans=("--scale 4 --seconds 12 --fps 30 --clip-seconds 3"
       "--scale 2 --seconds 24 --fps 30 --clip-seconds 6")

[ "$(id -u)" -eq 0 ] || { echo "bench/farm.sh makes two users and starts sshd: run it as root" >&2; exit 1; }
work=$(mktemp -d /tmp/swarmsong-farm-bench.XXXXXX)
chmod 755 "$work"
users=("sbench$$a" "sbench$$b")
clean_up() {
  stop_local_logins
  rm -rf -- "$work"
}
trap clean_up EXIT

# The capture the logins run, and the wrapper that pins a login's calls to its core.
mkdir "$work/bin" "$work/out"
install -m 755 "$built_capture" "$work/bin/swarmsong-capture"
# Each clip's CPU on a login is noted (user + system, children included) in clip-cpu.
cat >"$work/bin/pinned" <<EOF
#!/bin/sh
if [ -n "\${SWARMSONG_CORE:-}" ]; then
  exec /usr/bin/time -a -o "$work/clip-cpu" -f '%U %S' taskset -c "\$SWARMSONG_CORE" \
    "$work/bin/swarmsong-capture" "\$@"
fi
exec "$work/bin/swarmsong-capture" "\$@"
EOF
chmod 755 "$work/bin/pinned"
: >"$work/clip-cpu"
chmod 666 "$work/clip-cpu"

make_login_users "${users[@]}"
start_sshd SWARMSONG_CORE || exit 1
{
  cat <<EOF
Host one
  User ${users[0]}
  SetEnv SWARMSONG_CORE=0
Host two
  User ${users[1]}
  SetEnv SWARMSONG_CORE=1
EOF
  ssh_host_lines swarmsong-farm-bench
} >"$work/ssh_config"
export PARALLEL_SSH="ssh -F $work/ssh_config" HOME=$work/home-gather
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

# Seconds of wall time and of CPU (user + system, children included) of a command.
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" 2>>"$work/said" >/dev/null
  awk '{ printf "%.1f %.2f\n", $1, $2 + $3 }' "$work/time"
}
# The farm's parts timed alone on core 0, in CPU seconds: before the first clip (--plan,
# --version), each clip as a machine renders it and as this machine checks it (its bytes,
# and one frame drawn here and compared), and the join. Then the speed-up they give N
# one-core machines beside a gathering machine of its own: one capture's CPU over the
# serial part (before, the last clip's check, the join) and the rounds of the longest clip.
cpu_of() {
  /usr/bin/time -f '%U %S' -o "$work/time" taskset -c 0 "$@" 2>>"$work/said" >/dev/null
  awk '{ printf "%.2f\n", $1 + $2 }' "$work/time"
}
model_parts() {
  local span=$1 one_cpu=$2 options capture=$work/bin/swarmsong-capture video=$work/parts/v.mp4
  local before plan_cpu version_cpu clips=() checks=() k n join machines
  read -r -a options <<<"$span"
  rm -rf "$work/parts" && mkdir "$work/parts"
  plan_cpu=$(cpu_of "$capture" --plan "${options[@]}" -o "$video")
  version_cpu=$(cpu_of "$capture" --version)
  before=$(awk -v a="$plan_cpu" -v b="$version_cpu" 'BEGIN { print a + b }')
  n=$("$capture" --plan "${options[@]}" -o "$video" | grep -c '^clip')
  for ((k = 1; k <= n; k++)); do
    clips+=("$(cpu_of "$capture" --clip "$k" "${options[@]}" -o "$video" --clip-file "$work/parts/$k.clip")")
    checks+=("$(cpu_of "$capture" --check-clip "$k" "${options[@]}" -o "$video" --clip-file "$work/parts/$k.clip")")
  done
  "$capture" --soundtrack "$work/parts/sound" "${options[@]}" -o "$video"
  join=$(cpu_of "$capture" --join "$work/parts" --soundtrack "$work/parts/sound" "${options[@]}" -o "$video")
  echo
  echo "\`$span\`, CPU alone on core 0: --plan and --version $before s; the $n clips ${clips[*]} s;" \
    "their checks here ${checks[*]} s; the join $join s; one capture $one_cpu s"
  for machines in 1 2 4 8; do
    printf '%s\n' "${clips[@]}" | sort -g | tail -n 1 | awk -v m="$machines" -v n="$n" -v b="$before" \
      -v c="${checks[0]}" -v j="$join" -v o="$one_cpu" '{
        rounds = int((n + m - 1) / m); t = b + rounds * $1 + c + j
        printf "  %d machine(s): %d round(s), %.1f s, speed-up %.2f\n", m, rounds, t, o / t }'
  done
  echo
}
echo "| span | pass | load | one core: wall (CPU) | farm: wall | speed-up | gathering machine: CPU (soundtrack apart) | clips: CPU on the logins |"
echo "|---|---|---|---|---|---|---|---|"
for span in "${spans[@]}"; do
  read -r -a options <<<"$span"
  read -r -a one_options <<<"${span% --clip-seconds*}"
  read -r _ sound_cpu < <(timed "$work/bin/swarmsong-capture" --soundtrack "$work/out/s.m4a" \
    "${options[@]}" -o "$work/out/f.mp4")
  for ((pass = 1; pass <= passes; pass++)); do
    load=$(cut -d ' ' -f 1 /proc/loadavg)
    rm -f "$work/out/one.mp4" "$work/out/f.mp4"
    read -r one_wall one_cpu < <(timed taskset -c 0 "$work/bin/swarmsong-capture" \
      "${one_options[@]}" -o "$work/out/one.mp4")
    : >"$work/clip-cpu"
    read -r farm_wall farm_cpu < <(timed "$farm" --capture "$work/bin/pinned" -S one,two \
      "${options[@]}" -o "$work/out/f.mp4")
    cmp -s "$work/out/one.mp4" "$work/out/f.mp4" || { echo "the farm's file differs" >&2; exit 1; }
    clips_cpu=$(awk '{ t += $1 + $2 } END { printf "%.2f", t }' "$work/clip-cpu")
    awk -v s="$span" -v p="$pass" -v l="$load" -v ow="$one_wall" -v oc="$one_cpu" -v fw="$farm_wall" \
      -v fc="$farm_cpu" -v sc="$sound_cpu" -v cc="$clips_cpu" 'BEGIN {
        printf "| `%s` | %d | %s | %.1f s (%.1f s) | %.1f s | %.2f | %.2f s (%.2f s), %.1f %% of one capture | %.1f s |\n",
          s, p, l, ow, oc, fw, ow / fw, fc - sc, sc, 100 * (fc - sc) / oc, cc }'
  done
  model_parts "$span" "$one_cpu"
done
echo "same bytes every pass: $(stat -c %s "$work/out/one.mp4") bytes (the last span)"
