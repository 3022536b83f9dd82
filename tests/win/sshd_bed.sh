# OpenSSH's sshd on loopback for the Windows stage's SSH tests, limited to the session's algorithms.
# Source it, then: start_sshd DIR [sshd_config lines...]
# It makes an ECDSA host key in DIR (its fingerprint in sshd_fingerprint, as ssh-keygen prints it
# without "SHA256:"), starts sshd on a free port of 127.0.0.1 (sshd_port) and keeps its pid (sshd_pid);
# stop_sshd ends it. Returns non-zero when sshd cannot start.
sshd_port= sshd_pid= sshd_fingerprint=
start_sshd() {
  local dir=$1 p try i
  shift
  local sshd
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  [[ -x $sshd ]] || { echo "sshd is missing (openssh-server)" >&2; return 1; }
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$dir/host_key" || return 1
  sshd_fingerprint=$(ssh-keygen -lf "$dir/host_key.pub" | awk '{print $2}')
  sshd_fingerprint=${sshd_fingerprint#SHA256:}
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
    "$sshd" -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    sshd_pid=$!
    for i in $(seq 50); do
      grep -q "Server listening" "$dir/sshd.log" 2>/dev/null && { sshd_port=$p; return 0; }
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null
    sshd_pid=
  done
  cat "$dir/sshd.log" >&2
  return 1
}
stop_sshd() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  sshd_pid=
}
