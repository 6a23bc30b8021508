# shellcheck shell=bash disable=SC2154 # work is the sourcing script's
# Local users of their own and an sshd of their own on 127.0.0.1, so that the render farm
# runs over real SSH without touching the machine's own SSH set-up: sourced by the farm's
# SSH test and by bench/farm.sh. Root only; every file is in $work.
#
#   make_login_users USER...       the users, each with a home of its own, $work/home-K
#                                  (K from 0), key logins only
#   start_sshd ACCEPT_ENV [MORE]   sshd for them on 127.0.0.1 with a host key and a user
#                                  key of its own ($work/user_key), passing ACCEPT_ENV to
#                                  the logins; MORE, when given, a function that prints
#                                  more of sshd's configuration for the port it is given.
#                                  Sets port and sshd_pid; another port is tried when one
#                                  is taken.
#   ssh_host_lines ALIAS           the lines of an ssh config's "Host *" for those logins:
#                                  the port, the key, the host key known as ALIAS
#   stop_local_logins              sshd stopped, the users' processes killed and the users
#                                  removed, whatever of it was made (for an EXIT trap)

login_users=()
make_login_users() {
  local k=0 user
  login_users=("$@")
  for user in "$@"; do
    mkdir "$work/home-$k"
    useradd -M -d "$work/home-$k" -s /bin/sh "$user"
    usermod -p '*' "$user"  # no password, yet not locked: key logins only
    chown "$user:" "$work/home-$k"
    k=$((k + 1))
  done
}

start_sshd() {
  local accept_env=$1 more=${2:-} attempt
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  chmod 644 "$work/authorized_keys"
  mkdir -p /run/sshd  # sshd's own empty folder for its unprivileged part
  port=$((20000 + $$ % 20000))
  for attempt in 1 2 3 4 5 6 7 8; do
    {
      cat <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
AllowUsers ${login_users[*]}
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
AcceptEnv $accept_env
EOF
      [ -z "$more" ] || "$more" "$port"
    } >"$work/sshd_config"
    /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>>"$work/sshd.log" &
    sshd_pid=$!
    sleep 0.5
    kill -0 "$sshd_pid" 2>/dev/null && return 0
    sshd_pid=""
    port=$((port + 2 + attempt * 97))
  done
  cat "$work/sshd.log" >&2
  return 1
}

ssh_host_lines() {
  echo "$1 $(cat "$work/host_key.pub")" >"$work/known_hosts"
  cat <<EOF
Host *
  HostName 127.0.0.1
  Port $port
  IdentityFile $work/user_key
  IdentitiesOnly yes
  HostKeyAlias $1
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
EOF
}

stop_local_logins() {
  local user
  if [ -n "${sshd_pid:-}" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  for user in "${login_users[@]}"; do
    pkill -KILL -u "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  done
}
