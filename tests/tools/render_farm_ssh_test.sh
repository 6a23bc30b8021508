#!/usr/bin/env bash
# swarmsong-render-farm over real SSH: an sshd of the test's own on 127.0.0.1 (its own
# config, host key and port in a temporary folder), two logins to it, each a local user
# of the test's own with a home folder of its own, and a third login that is down. GNU
# Parallel reaches them through PARALLEL_SSH with an ssh config of the test's own, so
# nothing of the user's ~/.ssh is touched, and nothing leaves 127.0.0.1.
#   - the MP4 made on the machines is the very file one capture of the span makes, even
#     when one machine brings a clip back short;
#   - a clip that never comes back ends the run with status 1, naming the clip and the
#     machine, and leaves the old output as it was;
#   - a run stopped half-way, run again, renders only the clips it had not finished;
#   - nothing is left in the logins' home folders.
# It creates users and starts sshd, so it runs as root only; otherwise it is skipped.
#
#   render_farm_ssh_test.sh CAPTURE_PROGRAM RENDER_FARM
set -euo pipefail
capture=$1
farm=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the test creates two local users and starts sshd, which needs root"
  exit 77
fi
for program in /usr/sbin/sshd ssh ssh-keygen rsync useradd; do
  command -v "$program" >/dev/null ||
    { echo "skipped: $program is missing (packages openssh-server, openssh-client, rsync)"; exit 77; }
done

work=$(mktemp -d /tmp/swarmsong-farm-test.XXXXXX)
chmod 755 "$work"
users=("sfarm$$a" "sfarm$$b")
sshd_pid=""
clean_up() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  for user in "${users[@]}"; do
    pkill -KILL -u "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  done
  rm -rf -- "$work"
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

for k in 0 1; do
  mkdir "$work/home-$k"
  useradd -M -d "$work/home-$k" -s /bin/sh "${users[k]}"
  usermod -p '*' "${users[k]}"  # no password, yet not locked: key logins only
  chown "${users[k]}:" "$work/home-$k"
done

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"
echo "swarmsong-farm-test $(cat "$work/host_key.pub")" >"$work/known_hosts"
mkdir -p /run/sshd  # sshd's own empty folder for its unprivileged part

port=$((20000 + $$ % 20000))
for attempt in 1 2 3 4 5 6 7 8; do
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
AllowUsers ${users[*]}
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
EOF
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>>"$work/sshd.log" &
  sshd_pid=$!
  sleep 0.5
  kill -0 "$sshd_pid" 2>/dev/null && break
  sshd_pid=""
  port=$((port + 1 + attempt * 97))
done
[ -n "$sshd_pid" ] || { cat "$work/sshd.log" >&2; fail "sshd did not start"; }

cat >"$work/ssh_config" <<EOF
Host farm-a
  User ${users[0]}
Host farm-b
  User ${users[1]}
Host farm-down
  Port 1
Host *
  HostName 127.0.0.1
  Port $port
  IdentityFile $work/user_key
  IdentitiesOnly yes
  HostKeyAlias swarmsong-farm-test
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
EOF
export PARALLEL_SSH="ssh -F $work/ssh_config"
for attempt in $(seq 50); do
  $PARALLEL_SSH farm-a true 2>/dev/null && break
  [ "$attempt" -lt 50 ] || { cat "$work/sshd.log" >&2; fail "cannot log in to sshd"; }
  sleep 0.2
done
# GNU Parallel keeps its state in the home folder; a home of the test's own keeps it out
# of the user's.
export HOME=$work/home-here
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

# The program the logins run: the capture, unless the fault file says otherwise. Every
# call is noted, with the login and the clip's start.
cat >"$work/capture" <<EOF
#!/bin/sh
start=\$2
echo "\$(id -un) \$start" >>"$work/calls"
fault=\$(cat "$work/fault" 2>/dev/null || true)
case "\$fault" in
  "short \$(id -un)")  # this login renders half of every clip
    shift 4
    exec "$capture" --start "\$start" --seconds 0.5 "\$@" ;;
  "vanish \$start")  # this clip is rendered, then lost before it can come back
    "$capture" "\$@" || exit
    for name; do :; done
    rm -f -- "\$name"
    exit 0 ;;
esac
exec "$capture" "\$@"
EOF
chmod 755 "$work/capture"
: >"$work/calls"
chmod 666 "$work/calls"

mkdir "$work/out"
span=(--start 0.525 --seconds 4.3 --fps 5)
machines=(-S farm-a,farm-b,farm-down)
"$capture" "${span[@]}" -o "$work/one.mp4"
homes_are_empty() {
  local left
  # Mesa's shader cache is the drawing library's own, kept for the next capture.
  left=$(find "$work/home-0" "$work/home-1" -mindepth 1 -path '*/.cache' -prune -o -print |
    sed "s|^$work/||")
  [ -z "$left" ] || fail "$1: left in the logins' home folders: $left"
}

echo "-- the happy path, but farm-b brings back every clip short"
echo "short ${users[1]}" >"$work/fault"
SECONDS=0
"$farm" --capture "$work/capture" "${machines[@]}" "${span[@]}" --clips 3 \
  -o "$work/out/farm.mp4" 2>"$work/happy.log" || { cat "$work/happy.log" >&2; fail "the run failed"; }
echo "three clips on two logins took $SECONDS s"
cat "$work/happy.log"
cmp "$work/out/farm.mp4" "$work/one.mp4" || fail "the farm's MP4 is not the one capture's"
[ "$(ls -A "$work/out")" = farm.mp4 ] || fail "left beside the output: $(ls -A "$work/out")"
grep -qE "clip [1-3] of 3 \([0-9.]+ s on\) from farm-b: it holds" "$work/happy.log" ||
  fail "the short clip from farm-b was not reported"
homes_are_empty "after the happy path"

echo "-- a clip that never comes back"
echo "vanish 3.525" >"$work/fault"
echo old >"$work/out/farm.mp4"
status=0
"$farm" --capture "$work/capture" "${machines[@]}" "${span[@]}" --clips 3 --retries 2 \
  -o "$work/out/farm.mp4" 2>"$work/vanish.log" || status=$?
cat "$work/vanish.log"
[ "$status" -eq 1 ] || fail "status $status, not 1, for a clip that never came back"
grep -qE "clip 3 of 3 \(3.525 s on\) from farm-[ab]: it did not come back" "$work/vanish.log" ||
  fail "the lost clip and its machine are not named"
[ "$(cat "$work/out/farm.mp4")" = old ] || fail "the old output was changed"
homes_are_empty "after the failed run"
"$farm" --fresh --capture "$capture" --clips 1 --seconds 1 --fps 10 -o "$work/out/farm.mp4" \
  2>/dev/null >/dev/null && [ ! -e "$work/out/.farm.mp4.farm" ] ||
  fail "--fresh did not throw the half-done run away"

echo "-- stopped half-way, then resumed"
rm -f "$work/fault"
resume_span=(--start 0.525 --seconds 4.3 --fps 5 --clip-seconds 1)
"$farm" --capture "$work/capture" "${machines[@]}" "${resume_span[@]}" -o "$work/out/r.mkv" \
  2>"$work/stopped.log" &
farm_pid=$!
for attempt in $(seq 600); do
  [ -n "$(ls -A "$work/out/.r.mkv.farm/clips" 2>/dev/null)" ] && break
  kill -0 "$farm_pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$farm_pid"
status=0
wait "$farm_pid" || status=$?
cat "$work/stopped.log"
[ "$status" -eq 143 ] || fail "status $status after SIGTERM, not 143"
kept=$(ls "$work/out/.r.mkv.farm/clips" | wc -l)
[ "$kept" -ge 1 ] && [ "$kept" -lt 4 ] || fail "$kept of 4 clips kept after the stop"
homes_are_empty "after the stop"
: >"$work/calls"
"$farm" --capture "$work/capture" "${machines[@]}" "${resume_span[@]}" -o "$work/out/r.mkv" \
  2>"$work/resumed.log" || { cat "$work/resumed.log" >&2; fail "the resumed run failed"; }
cat "$work/resumed.log"
# The logins' calls only: the farm also asks the capture here for its plan.
rendered=$(grep -c "^sfarm" "$work/calls" || true)
[ "$rendered" -eq $((4 - kept)) ] ||
  fail "the resumed run rendered $rendered clips; $kept of 4 were done already: $(cat "$work/calls")"
"$capture" "${span[@]}" -o "$work/one.mkv"
for name in r one; do
  video=$work/out/r.mkv
  [ $name = one ] && video=$work/one.mkv
  ffmpeg -nostdin -v error -i "$video" -map 0:v -fps_mode passthrough -f rawvideo \
    -pix_fmt bgr0 "$work/$name.frames" -map 0:a -f s16le "$work/$name.samples"
done
cmp "$work/r.frames" "$work/one.frames" || fail "the resumed run's frames differ"
cmp "$work/r.samples" "$work/one.samples" || fail "the resumed run's samples differ"
[ "$(ls -A "$work/out")" = "$(printf 'farm.mp4\nr.mkv')" ] ||
  fail "left beside the outputs: $(ls -A "$work/out")"
homes_are_empty "after the resumed run"
echo "the farm over SSH makes the one capture's file, fails loudly, resumes, and cleans up"
