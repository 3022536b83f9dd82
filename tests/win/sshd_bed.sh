# OpenSSH's sshd on loopback for the Windows stage's SSH tests, limited to the session's algorithms.
# Source it, then: start_sshd DIR [sshd_config lines...]
# It makes an ECDSA host key in DIR (its fingerprint in sshd_fingerprint, as ssh-keygen prints it
# without "SHA256:"), starts sshd on a free port of 127.0.0.1 (sshd_port) and keeps its pid (sshd_pid);
# stop_sshd ends it. Returns non-zero when sshd cannot start. restart_sshd starts it again on the same
# port, signal_sshd_sessions signals the processes it started for its connections.
sshd_port= sshd_pid= sshd_fingerprint= sshd_dir=
start_sshd() {
  local dir=$1 p try i
  shift
  local sshd
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  [[ -x $sshd ]] || { echo "sshd is missing (openssh-server)" >&2; return 1; }
  sshd_dir=$dir
  new_sshd_key || return 1
  mkdir -p /run/sshd
  for try in 1 2 3 4 5; do
    p=$((20000 + RANDOM % 40000))
    {
      echo "ListenAddress 127.0.0.1:$p"
      echo "HostKey $dir/host_key"
      echo "PidFile $dir/sshd.pid"
      echo "KexAlgorithms ecdh-sha2-nistp256"
      echo "HostKeyAlgorithms ecdsa-sha2-nistp256"
      echo "Ciphers aes128-ctr,aes128-cbc"
      echo "MACs hmac-sha2-256"
      printf '%s\n' "$@"
    } >"$dir/sshd_config"
    run_sshd && { sshd_port=$p; return 0; }
  done
  cat "$dir/sshd.log" >&2
  return 1
}
# A fresh host key in the bed's folder and its fingerprint; sshd reads it when it starts.
new_sshd_key() {
  rm -f "$sshd_dir/host_key" "$sshd_dir/host_key.pub"
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$sshd_dir/host_key" || return 1
  sshd_fingerprint=$(ssh-keygen -lf "$sshd_dir/host_key.pub" | awk '{print $2}')
  sshd_fingerprint=${sshd_fingerprint#SHA256:}
}
# sshd on the bed's config until it listens (5 s at most).
run_sshd() {
  local i sshd
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  "$sshd" -D -e -f "$sshd_dir/sshd_config" 2>"$sshd_dir/sshd.log" &
  sshd_pid=$!
  for i in $(seq 50); do
    grep -q "Server listening" "$sshd_dir/sshd.log" 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null
  sshd_pid=
  return 1
}
# restart_sshd: sshd again on the same port, config and key file; a daemon still running is killed
# first.
restart_sshd() {
  if [[ -n $sshd_pid ]]; then kill -KILL "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null; fi
  sshd_pid=
  run_sshd || { cat "$sshd_dir/sshd.log" >&2; return 1; }
}
# signal_sshd_sessions SIGNAL: to every process below the daemon (the ones of its connections).
signal_sshd_sessions() {
  local todo=("$sshd_pid") p c
  while [[ ${#todo[@]} -gt 0 ]]; do
    p=${todo[-1]}
    unset 'todo[-1]'
    for c in $(cat "/proc/$p/task/$p/children" 2>/dev/null); do
      kill "-$1" "$c" 2>/dev/null
      todo+=("$c")
    done
  done
}
stop_sshd() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  sshd_pid=
}
