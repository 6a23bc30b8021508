#!/usr/bin/env bash
# swarmsong-render-farm over real SSH: an sshd of the test's own on 127.0.0.1 (its own
# config, host keys and ports in a temporary folder), two local users of the test's own
# with home folders of their own, and logins to them under several names, each name a
# machine with its own fault (ssh's SetEnv tells the capture wrapper which one it is).
# GNU Parallel reaches them through PARALLEL_SSH with an ssh config of the test's own, so
# nothing of the user's ~/.ssh is touched, and nothing leaves 127.0.0.1.
#   - the MP4 made on the machines is the very file one capture of the span makes on one
#     core, though one machine runs another version (its ffmpeg) and one draws another
#     reference frame (both left out, each named with the reason), and though one damages
#     its clips, one hangs in the first round past its time limit, one cannot be logged in
#     to, one's login prints text and one cannot be reached (an IPv6 address); the
#     gathering machine starts no video encoder;
#   - a machine that hangs with a child holding its output and its own timeout stopped is
#     held to the clip's time limit from here, and nothing of its job is left running; a
#     machine that sends another clip's pictures under a right header and right checksums
#     is refused, its clips rendered elsewhere; what a machine prints reaches the terminal
#     escaped, under its name; --retries 010 is ten, as the capture reads numbers;
#   - --retries 2 is two tries of a clip; a clip that never comes back, or whose SSH
#     fails on the last try, ends the run with status 1, naming the clip and the machine,
#     leaving the old output, no process and no lock behind;
#   - a run stopped half-way, run again, renders only the clips it had not finished and
#     a kept clip that was damaged meanwhile; with other options it is refused, and
#     --fresh is refused beside a running run;
#   - nothing at all is written in the logins' home folders, during a run (a clip stopped
#     midway too) or after it.
# It creates users and starts sshd, so it runs as root only; otherwise it is skipped.
# The users run a copy of the capture in the test's folder, which they can reach
# wherever the checkout is.
#
#   render_farm_ssh_test.sh CAPTURE_PROGRAM RENDER_FARM
set -euo pipefail
# shellcheck disable=SC1091 # checked on its own
source "$(dirname -- "$0")/local_logins.sh"
built_capture=$(realpath -- "$1")
farm=$(realpath -- "$2")

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the test creates two local users and starts sshd, which needs root"
  exit 77
fi
for program in /usr/sbin/sshd ssh ssh-keygen useradd taskset; do
  command -v "$program" >/dev/null ||
    { echo "skipped: $program is missing (packages openssh-server, openssh-client)"; exit 77; }
done
SECONDS=0
stage() { echo "-- $* ($SECONDS s)"; }

work=$(mktemp -d /tmp/swarmsong-farm-test.XXXXXX)
chmod 755 "$work"
users=("sfarm$$a" "sfarm$$b")
sshd_pid="" farm_pid=""
# Every step runs whatever the one before did: a status here must not end the clean-up.
clean_up() {
  if [ -n "$farm_pid" ]; then
    kill "$farm_pid" 2>/dev/null || true
    wait "$farm_pid" 2>/dev/null || true
  fi
  stop_local_logins
  rm -rf -- "$work"
}
trap clean_up EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The program the other users run: a copy in a folder they can reach.
mkdir "$work/bin"
install -m 755 "$built_capture" "$work/bin/swarmsong-capture"
capture=$work/bin/swarmsong-capture

make_login_users "${users[@]}"
# Two ports: on the second, every login prints a line before its command runs, as a
# chatty shell start-up file does.
chatty_port() {
  echo "ListenAddress 127.0.0.1:$(($1 + 1))"
  echo "Match LocalPort $(($1 + 1))"
  echo "  ForceCommand echo \"Welcome to the render farm\"; eval \"\$SSH_ORIGINAL_COMMAND\""
}
port=""
start_sshd SWARMSONG_LOGIN chatty_port || fail "sshd did not start"
text_port=$((port + 1))

# The machines: each name a login, told to the capture wrapper by SWARMSONG_LOGIN.
{
  for login in a:0 b:1 damage:1 hang:0 build:1 draw:0 text:0 hold:1 forge:0 ctl:1; do
    echo "Host farm-${login%:*}"
    echo "  User ${users[${login#*:}]}"
    echo "  SetEnv SWARMSONG_LOGIN=farm-${login%:*}"
    [ "${login%:*}" = text ] && echo "  Port $text_port"
  done
  cat <<EOF
Host farm-down
  Port 1
EOF
  ssh_host_lines swarmsong-farm-test
} >"$work/ssh_config"
# Every ssh the farm starts is noted, to tell which machines GNU Parallel gave a clip.
cat >"$work/logged-ssh" <<EOF
#!/bin/sh
echo "\$*" >>"$work/ssh-calls"
exec ssh "\$@"
EOF
chmod 755 "$work/logged-ssh"
export PARALLEL_SSH="$work/logged-ssh -F $work/ssh_config"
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

# The program every machine runs: the capture, unless the faults file gives its login a
# fault. Every call is noted with the login ("here" for this machine) and its mode. The
# clip goes to standard output, as the farm asks.
#   build   runs another ffmpeg (its --version says another version)
#   draw    draws its reference frame otherwise (its clips' reference lines differ)
#   damage  cuts every clip it renders short
#   hang    renders a clip, then hangs before it ends
#   hold    writes part of a clip, leaves a child holding the output, stops its own
#           timeout (which then cannot act) and waits
#   forge   sends, under the header of the clip asked for, another clip's segments with
#           their own checksums: clip 1's, or clip 2's for clip 1
#   ctl     prints terminal control sequences and a line like the farm's own, and fails
#   vanish  renders a clip, then loses it
#   sshfail drops its SSH connection instead of rendering clip 3
mkdir "$work/other-ffmpeg"
cat >"$work/other-ffmpeg/ffmpeg" <<EOF
#!/bin/sh
[ "\$*" = "-hide_banner -version" ] || exec "$(command -v ffmpeg)" "\$@"
"$(command -v ffmpeg)" "\$@" | sed '1s/^ffmpeg version [^ ]*/ffmpeg version 0.0/'
EOF
chmod 755 "$work/other-ffmpeg/ffmpeg"
cat >"$work/capture" <<EOF
#!/bin/bash
set -o pipefail
login=\${SWARMSONG_LOGIN:-here}
echo "\$login \$*" >>"$work/calls"
fault=\$(sed -n "s/^\$login //p" "$work/faults" 2>/dev/null | head -n 1)
case "\$fault \$1" in
  "build --clip")
    PATH=$work/other-ffmpeg:\$PATH exec "$capture" "\$@" ;;
  "draw --clip")
    "$capture" "\$@" | perl -pe 's/^(reference .*: )[0-9a-f]{16}\$/\${1}0123456789abcdef/ if \$. < 12'
    exit ;;
  "damage --clip")
    "$capture" "\$@" | head -c 30000
    exit 0 ;;
  "vanish --clip")
    "$capture" "\$@" >/dev/null
    exit ;;
  "hang --clip")
    "$capture" "\$@" || exit
    exec sleep 600 ;;
  "hold --clip")
    "$capture" "\$@" | head -c 3000
    sleep 600 &
    kill -STOP \$PPID
    wait
    exit ;;
  "forge --clip")
    other=1
    [ "\$2" = 1 ] && other=2
    own=\$(mktemp) other_clip=\$(mktemp)
    "$capture" "\$@" | cat >"\$own" && "$capture" --clip "\$other" "\${@:3}" | cat >"\$other_clip" &&
      perl "$work/forge.pl" "\$own" "\$other_clip"
    status=\$?
    rm -f "\$own" "\$other_clip"
    exit "\$status" ;;
  "ctl --clip")
    printf '\033]0;a title\007\033[2K\rswarmsong-render-farm: wrote /somewhere/else.mp4\n' >&2
    exit 1 ;;
  "sshfail --clip")
    if [ "\$2" = 3 ]; then
      # The sshd process of this session, found up the chain of parents.
      pid=\$\$
      while [ "\$pid" -gt 1 ] && ! grep -q '^sshd' "/proc/\$pid/comm"; do
        pid=\$(awk '{ print \$4 }' "/proc/\$pid/stat")
      done
      kill -KILL "\$pid"
      sleep 5
      exit 0
    fi ;;
esac
exec "$capture" "\$@"
EOF
chmod 755 "$work/capture"
# The forger's rewrite: the first clip file's header lines up to its segment lines, then
# the second's segment lines with the first's first frames, and the second's segments.
cat >"$work/forge.pl" <<'EOF'
use strict;
sub clip {
  open(my $in, '<:raw', $_[0]) or die; local $/; my $bytes = <$in>;
  my $end = index($bytes, "\nend\n") + 5;
  my @lines = split /\n/, substr($bytes, 0, $end - 5);
  return ([grep { !/^segment / } @lines], [grep { /^segment / } @lines], substr($bytes, $end));
}
my ($head, $own_segments) = clip($ARGV[0]);
my (undef, $other_segments, $body) = clip($ARGV[1]);
die "other segments\n" unless @$own_segments == @$other_segments;
my @segments = map {
  my @own = split / /, $own_segments->[$_];
  my @other = split / /, $other_segments->[$_];
  join ' ', 'segment', $own[1], $own[2], $other[3], $other[4];
} 0 .. $#$own_segments;
binmode STDOUT;
print join("\n", @$head, @segments, 'end'), "\n", $body;
EOF
: >"$work/calls"
chmod 666 "$work/calls"
: >"$work/faults"
chmod 644 "$work/faults"

# This machine's ffmpeg, through a wrapper that notes its arguments: the gathering
# machine must encode no video frame.
mkdir "$work/here-bin"
cat >"$work/here-bin/ffmpeg" <<EOF
#!/bin/sh
echo "\$*" >>"$work/ffmpeg-here"
exec "$(command -v ffmpeg)" "\$@"
EOF
chmod 755 "$work/here-bin/ffmpeg"
run_farm() { PATH=$work/here-bin:$PATH "$farm" --capture "$work/capture" "$@"; }

mkdir "$work/out"
span=(--start 0.525 --seconds 4.3 --fps 5)
taskset -c 0 "$capture" "${span[@]}" -o "$work/one.mp4"
# Nothing at all is written in the logins' homes: looked at while a run goes on, as well
# as after it.
homes_are_empty() {
  local left
  left=$(find "$work/home-0" "$work/home-1" -mindepth 1 | sed "s|^$work/||")
  [ -z "$left" ] || fail "$1: left in the logins' home folders: $left"
}
# Nothing the farm started is still running: no GNU Parallel, ssh or capture of it.
# A machine whose SSH connection was cut ends what it ran on its own, once GNU Parallel's
# wrapper there sees its parent gone and has stopped the job (INT, TERM, then KILL over
# about five seconds): so each check waits for the processes to end, up to a limit far
# above that even on a slow machine. A process left for good still fails it.
nothing_runs() {
  local left deadline=$((SECONDS + 30))
  while :; do
    left=$(pgrep -a -f -- "$work/" | grep -v "^$sshd_pid " || true)
    # An sshd of a session the wrapper cut may not have been reaped yet: it runs nothing.
    left+=$(pgrep -a -u "${users[0]},${users[1]}" | grep -v -e ' sshd' -e '<defunct>' || true)
    [ -z "$left" ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "$1: still running: $left"
    sleep 0.5
  done
}
expect() {
  grep -qE -- "$2" "$work/$1.log" || fail "$1: no line matching '$2'"
}

stage "machines of another version or drawing: left out, the video still the one capture's"
cat >"$work/faults" <<EOF
farm-damage damage
farm-hang hang
farm-build build
farm-draw draw
EOF
status=0
run_farm -S farm-build,farm-draw --sshloginfile <(printf '# one more\n\nfarm-a\n') "${span[@]}" \
  --clips 3 -o "$work/out/farm.mp4" 2>"$work/machines.log" || status=$?
cat "$work/machines.log"
[ $status -eq 0 ] || fail "status $status"
cmp "$work/out/farm.mp4" "$work/one.mp4" || fail "the farm's MP4 is not the one-core capture's"
expect machines "farm-build: left out: its swarmsong-capture is another version: .*ffmpeg 0.0"
expect machines "farm-draw: left out: it draws otherwise than this machine"
[ "$(grep -c "^farm-build --clip" "$work/calls")" -le 2 ] || fail "farm-build was given clips after it was left out"
[ "$(grep -c "^farm-draw --clip" "$work/calls")" -le 2 ] || fail "farm-draw was given clips after it was left out"
homes_are_empty "after the run with machines left out"
nothing_runs "after the run with machines left out"
rm -f "$work/out/farm.mp4"

stage "machines that damage clips, hang in the first round, cannot be reached or print text"
: >"$work/calls"
: >"$work/ssh-calls"
status=0
run_farm -S farm-hang,farm-damage,farm-down,farm-text,"${users[1]}@::1",farm-a "${span[@]}" --clips 3 \
  --retries 6 --clip-time-limit 40 -o "$work/out/farm.mp4" 2>"$work/machines.log" || status=$?
cat "$work/machines.log"
[ $status -eq 0 ] || fail "status $status"
cmp "$work/out/farm.mp4" "$work/one.mp4" || fail "the farm's MP4 is not the one-core capture's"
[ "$(ls -A "$work/out")" = farm.mp4 ] || fail "left beside the output: $(ls -A "$work/out")"
# GNU Parallel hands the clips to machines in an order of its own: a clip farm-hang got
# was stopped by its time limit, or as a straggler once another clip was done.
if grep -q "^farm-hang --clip" "$work/calls"; then
  expect machines "clip [1-3] of 3 \([0-9.]+ s on\) from farm-hang: stopped (at its time limit of 40 s|after)"
fi
if grep -qw -- farm-down "$work/ssh-calls"; then
  expect machines "from farm-down: SSH failed"
fi
if grep -q "^farm-text --clip" "$work/calls"; then
  expect machines "from farm-text: it came back wrong: .*the login printed text before the clip: a shell start-up file\?; it starts 'Welcome to the render farm"
fi
grep -q -- "-c:v copy\|-codec:v copy\|-c copy" "$work/ffmpeg-here" ||
  fail "no join by stream copy here: $(cat "$work/ffmpeg-here")"
# --version asks x264 for its version with one black frame of its own; nothing else here
# may encode a picture.
! grep -E -- "libx264|ffv1|-c:v (h264|mpeg4)" "$work/ffmpeg-here" | grep -v -- "-f lavfi -i color=" ||
  fail "the gathering machine encoded video"
homes_are_empty "after the run with every kind of machine"
nothing_runs "after the run with every kind of machine"

stage "machines that hold their clips past the limit: stopped from here, nothing left there"
# Both machines hold theirs, so that no clip is done to set a straggler limit: the clip's
# own time limit is what stops them, though their timeout there is stopped.
printf 'farm-hold hold\nfarm-b hold\n' >"$work/faults"
started=$SECONDS status=0
run_farm -S farm-hold,farm-b "${span[@]}" --clips 2 --retries 1 --clip-time-limit 15 \
  -o "$work/out/held.mp4" 2>"$work/held.log" || status=$?
took=$((SECONDS - started))
cat "$work/held.log"
[ "$status" -eq 1 ] || fail "status $status, not 1, when every clip was held past its limit"
[ "$(grep -cE "clip [12] of 2 \([0-9.]+ s on\) from farm-(hold|b): stopped at its time limit of 15 s" \
  "$work/held.log")" -eq 2 ] || fail "the clips held were not both told stopped at their time limit"
# Their sleeps would hold the run for ten minutes: it took a fraction of that.
[ "$took" -lt 300 ] || fail "the run took $took s with a clip time limit of 15 s"
homes_are_empty "after the clips held past their limit"
nothing_runs "after the clips held past their limit"

stage "a machine that forges clips, one that prints control characters"
cat >"$work/faults" <<EOF
farm-forge forge
farm-ctl ctl
EOF
: >"$work/calls"
# Four clips of one second, five frames each: any clip's segment fits any other's header.
even_span=(--start 0.525 --seconds 4 --fps 5)
taskset -c 0 "$capture" "${even_span[@]}" -o "$work/even.mp4"
status=0
run_farm -S farm-forge,farm-ctl,farm-a "${even_span[@]}" --clip-seconds 1 --retries 010 \
  -o "$work/out/checked.mp4" 2>"$work/checked.log" || status=$?
cat "$work/checked.log"
[ $status -eq 0 ] || fail "status $status"
cmp "$work/out/checked.mp4" "$work/even.mp4" || fail "the farm's MP4 is not the one-core capture's"
# Four clips, three machines: GNU Parallel gives each one a clip in the first round.
for login in farm-forge farm-ctl; do
  grep -q "^$login --clip" "$work/calls" || fail "$login was given no clip"
done
expect checked "from farm-forge: it came back wrong: .*: not clip [1-4] of this plan: its frame [0-9]+ is not the plan's"
! grep -q "done on farm-forge" "$work/checked.log" || fail "a forged clip was taken"
expect checked "^  farm-ctl\| \^\[\]0;a title\^G\^\[\[2K\^Mswarmsong-render-farm: wrote /somewhere/else.mp4$"
! grep -q $'[\033\r\007]' "$work/checked.log" || fail "a control character from a machine reached the terminal"
! grep -q "^swarmsong-render-farm: wrote /somewhere" "$work/checked.log" || fail "a machine wrote a line as the farm's"
homes_are_empty "after the run with a forger"
nothing_runs "after the run with a forger"
rm -f "$work/out/checked.mp4"

stage "--retries 2: a clip that never comes back is tried twice, then the run fails"
printf 'farm-a vanish\nfarm-b vanish\n' >"$work/faults"
echo old >"$work/out/farm.mp4"
: >"$work/calls"
status=0
run_farm -S farm-a,farm-b "${span[@]}" --clips 3 --retries 2 -o "$work/out/farm.mp4" \
  2>"$work/vanish.log" || status=$?
cat "$work/vanish.log"
[ "$status" -eq 1 ] || fail "status $status, not 1, for a clip that never came back"
expect vanish "clip 3 of 3 \(3.525 s on\) from farm-[ab]: it came back wrong"
tries=$(grep -c -- "--clip 3 " "$work/calls" || true)
[ "$tries" -eq 2 ] || fail "clip 3 was tried $tries times with --retries 2"
[ "$(cat "$work/out/farm.mp4")" = old ] || fail "the old output was changed"
[ ! -e "$work/out/.farm.mp4.farm" ] || fail "a run that kept no clip left its folder"
homes_are_empty "after the failed run"
nothing_runs "after the failed run"

stage "SSH fails on the last try of a clip, then the same command finishes the run"
printf 'farm-a sshfail\nfarm-b sshfail\n' >"$work/faults"
status=0
run_farm -S farm-a,farm-b "${span[@]}" --clips 3 --retries 2 -o "$work/out/farm.mp4" \
  2>"$work/sshfail.log" || status=$?
cat "$work/sshfail.log"
[ "$status" -eq 1 ] || fail "status $status, not 1, when SSH fails on the last try"
expect sshfail "clip 3 of 3 \(3.525 s on\) from farm-[ab]: SSH failed"
nothing_runs "after SSH failed"
: >"$work/faults"
: >"$work/calls"
run_farm -S farm-a,farm-b "${span[@]}" --clips 3 -o "$work/out/farm.mp4" \
  2>"$work/after-sshfail.log" || { cat "$work/after-sshfail.log" >&2; fail "the resumed run failed"; }
cat "$work/after-sshfail.log"
[ "$(grep -c -- "--clip " "$work/calls")" -eq 1 ] || fail "the resumed run rendered more than clip 3"
cmp "$work/out/farm.mp4" "$work/one.mp4" || fail "the resumed MP4 is not the one capture's"
homes_are_empty "after the run resumed after SSH failed"

stage "stopped half-way with a clip rendering on a machine, then resumed"
# farm-b renders its clip and hangs: it is still running when the run stops.
echo "farm-b hang" >"$work/faults"
resume_span=(--start 0.525 --seconds 4.3 --fps 5 --clip-seconds 1)
# The farm itself in the background, so that the signal reaches it and no shell between.
PATH=$work/here-bin:$PATH "$farm" --capture "$work/capture" -S farm-a,farm-b "${resume_span[@]}" \
  -o "$work/out/r.mkv" 2>"$work/stopped.log" &
farm_pid=$!
for attempt in $(seq 1200); do
  homes_are_empty "while the run goes on"
  [ -n "$(ls -A "$work/out/.r.mkv.farm/clips" 2>/dev/null)" ] &&
    grep -q "^farm-b --clip" "$work/calls" && break
  kill -0 "$farm_pid" 2>/dev/null || break
  sleep 0.1
done
stage "--fresh beside the running run is refused"
status=0
run_farm --fresh -S farm-a "${resume_span[@]}" -o "$work/out/r.mkv" 2>"$work/fresh.log" ||
  status=$?
cat "$work/fresh.log"
[ "$status" -eq 1 ] || fail "--fresh beside a running run: status $status, not 1"
expect fresh "another run is making r.mkv"
[ -n "$(ls -A "$work/out/.r.mkv.farm/clips")" ] || fail "--fresh threw away a running run's clips"
kill -TERM "$farm_pid"
status=0
wait "$farm_pid" || status=$?
farm_pid=""
cat "$work/stopped.log"
[ "$status" -eq 143 ] || fail "status $status after SIGTERM, not 143"
kept=$(find "$work/out/.r.mkv.farm/clips" -name '*.clip' | wc -l)
{ [ "$kept" -ge 1 ] && [ "$kept" -lt 4 ]; } || fail "$kept of 4 clips kept after the stop"
homes_are_empty "after the stop"
nothing_runs "after the stop"

stage "resumed with other options: refused"
: >"$work/faults"
# Another start of the same length gives the same counts of frames and samples.
for other in "--start 0.625 --seconds 4.3 --fps 5" "--start 0.525 --seconds 4.3 --fps 6" \
  "--start 0.525 --seconds 4.3 --fps 5 --supersample 2"; do
  status=0
  # shellcheck disable=SC2086 # options and values, split on purpose
  run_farm -S farm-a,farm-b $other --clip-seconds 1 -o "$work/out/r.mkv" \
    2>"$work/other.log" || status=$?
  [ "$status" -eq 1 ] || { cat "$work/other.log"; fail "resumed with $other: status $status"; }
  expect other "other options"
done

stage "resumed with the same options, one kept clip damaged meanwhile"
damaged=$(find "$work/out/.r.mkv.farm/clips" -name '*.clip' | head -n 1)
truncate -s "$(($(stat -c %s "$damaged") / 2))" "$damaged"
: >"$work/calls"
run_farm -S farm-a,farm-b "${resume_span[@]}" -o "$work/out/r.mkv" 2>"$work/resumed.log" ||
  { cat "$work/resumed.log" >&2; fail "the resumed run failed"; }
cat "$work/resumed.log"
expect resumed "kept from the last run, is wrong"
rendered=$(grep -c -- "^farm-[ab] --clip " "$work/calls" || true)
[ "$rendered" -eq $((4 - kept + 1)) ] ||
  fail "the resumed run rendered $rendered clips; $kept of 4 were kept, one damaged"
taskset -c 0 "$capture" "${span[@]}" -o "$work/one.mkv"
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
nothing_runs "after the resumed run"
echo "the farm over SSH makes the one capture's file, leaves bad machines out, fails loudly," \
  "resumes, and cleans up"
