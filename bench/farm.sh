#!/usr/bin/env bash
# The render farm against one core: two SSH logins on 127.0.0.1 (an sshd of its own, two
# users of their own), each a one-core machine (the --capture given pins each login's
# captures to its own core, told by ssh's SetEnv), against one capture of the same span
# on core 0. Each span, each pass: the two wall times, the speed-up, the gathering
# machine's CPU (every process the farm waited for, by /usr/bin/time; the soundtrack's
# encode, which one capture pays too, timed alone and shown apart) and cmp of the files.
# Root only (it makes users and starts sshd); best on a quiet machine.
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
cat >"$work/bin/pinned" <<EOF
#!/bin/sh
[ -n "\${SWARMSONG_CORE:-}" ] && exec taskset -c "\$SWARMSONG_CORE" "$work/bin/swarmsong-capture" "\$@"
exec "$work/bin/swarmsong-capture" "\$@"
EOF
chmod 755 "$work/bin/pinned"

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
echo "| span | pass | load | one core: wall (CPU) | farm: wall | speed-up | gathering machine: CPU (soundtrack apart) |"
echo "|---|---|---|---|---|---|---|"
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
    read -r farm_wall farm_cpu < <(timed "$farm" --capture "$work/bin/pinned" -S one,two \
      "${options[@]}" -o "$work/out/f.mp4")
    cmp -s "$work/out/one.mp4" "$work/out/f.mp4" || { echo "the farm's file differs" >&2; exit 1; }
    awk -v s="$span" -v p="$pass" -v l="$load" -v ow="$one_wall" -v oc="$one_cpu" -v fw="$farm_wall" \
      -v fc="$farm_cpu" -v sc="$sound_cpu" 'BEGIN {
        printf "| `%s` | %d | %s | %.1f s (%.1f s) | %.1f s | %.2f | %.2f s (%.2f s), %.1f %% of one capture |\n",
          s, p, l, ow, oc, fw, ow / fw, fc - sc, sc, 100 * (fc - sc) / oc }'
  done
done
echo "same bytes every pass: $(stat -c %s "$work/out/one.mp4") bytes (the last span)"
