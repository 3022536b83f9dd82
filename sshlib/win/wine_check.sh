#!/usr/bin/env bash
# Runs the built libssh2.dll under Wine against OpenSSH's sshd on loopback, limited to the session's
# algorithms: handshake, host-key fingerprint equal to ssh-keygen's, methods, FreeLibrary, exit code 0.
#   sshlib/win/wine_check.sh PATH/TsAdapter/libssh2.dll
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dll=$(cd "$(dirname "${1:?usage: wine_check.sh libssh2.dll}")" && pwd)/$(basename "$1")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[[ -x $wine ]] || { echo "wine_check: wine64 is missing" >&2; exit 1; }
[[ -x $sshd ]] || { echo "wine_check: sshd is missing (openssh-server)" >&2; exit 1; }

work=$(mktemp -d)
sshd_pid=
cleanup() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

x86_64-w64-mingw32-gcc -O2 -municode -o "$work/wine_check.exe" "$here/wine_check.c" -lws2_32

ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/host_key"
fingerprint=$(ssh-keygen -lf "$work/host_key.pub" | awk '{print $2}')
fingerprint=${fingerprint#SHA256:}
mkdir -p /run/sshd
start_sshd() {
  local port=$1
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
PidFile $work/sshd.pid
KexAlgorithms ecdh-sha2-nistp256
HostKeyAlgorithms ecdsa-sha2-nistp256
Ciphers aes128-ctr,aes128-cbc
MACs hmac-sha2-256
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
  "$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  local i
  for i in $(seq 50); do
    grep -q "Server listening" "$work/sshd.log" 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || { sshd_pid=; return 1; }
    sleep 0.1
  done
  return 1
}
port=
for try in 1 2 3 4 5; do
  p=$((20000 + RANDOM % 40000))
  if start_sshd "$p"; then port=$p; break; fi
done
[[ -n $port ]] || { cat "$work/sshd.log" >&2; echo "wine_check: sshd did not start" >&2; exit 1; }

export WINEPREFIX=$work/prefix WINEDEBUG=-all
set +e
"$wine" "$work/wine_check.exe" "Z:${dll//\//\\}" "$port" "$fingerprint" \
  >"$work/out.txt" 2>"$work/wine.log"
rc=$?
set -e
tr -d '\r' <"$work/out.txt"   # Wine's console ends lines with CRLF
echo "wine_check: sshd fingerprint SHA256:$fingerprint; exit code $rc"
[[ $rc -eq 0 ]] && grep -q "^wine_check: ok" <(tr -d '\r' <"$work/out.txt")
