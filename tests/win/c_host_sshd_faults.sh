#!/usr/bin/env bash
# The Windows DLL under Wine through OpenSSH's sshd, for the SSH faults tscam's own SSH server cannot
# make: sshd stopped during the handshake, its host key changed between GetFingerprint and Connect,
# keep-alives left unanswered, a channel window that never reopens during an upload. The C host waits
# at a gate before the faulty step and before the next Connect; this script makes the fault there.
#   tests/win/c_host_sshd_faults.sh TSCAM WIN_BUILD_DIR
# Needs root (a throwaway user logs in through PAM); skips with a message elsewhere.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tscam=${1:?usage: c_host_sshd_faults.sh TSCAM WIN_BUILD_DIR}
win=$(cd "${2:?usage: c_host_sshd_faults.sh TSCAM WIN_BUILD_DIR}" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "skip: the sshd rows need root (a throwaway user that logs in through PAM)"
  exit 0
fi
. "$here/sshd_bed.sh"
host=$win/c_host.exe
image_bytes=$((16 << 20))
password=cam-$RANDOM$RANDOM
export TS_SSH_PASSWORD=$password

. "$here/wine_bed.sh"
cam_pid= host_pid= user=
cleanup() {
  [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null
  if [[ -n $sshd_pid ]]; then signal_sshd_sessions CONT; fi
  stop_sshd
  [[ -n $cam_pid ]] && { kill -CONT "$cam_pid" 2>/dev/null; kill "$cam_pid" 2>/dev/null; wait "$cam_pid" 2>/dev/null; }
  [[ -n $user ]] && userdel -f "$user" 2>/dev/null
  wine_bed_cleanup
}
trap cleanup EXIT

# One camera for every row, behind sshd.
"$tscam" --address 127.0.0.1 --image-size "$image_bytes" --no-ssdp >"$work/tscam.out" 2>&1 &
cam_pid=$!
for _ in $(seq 100); do grep -q '^ptpip ' "$work/tscam.out" && break; sleep 0.1; done
port=$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/tscam.out")
[[ -n $port ]] || { cat "$work/tscam.out"; echo "0 passed, 1 failed"; exit 1; }

user=tswine$RANDOM
useradd -M -d /nonexistent -s /usr/sbin/nologin "$user" && echo "$user:$password" | chpasswd
mkdir -p "$work/sshd"
if ! start_sshd "$work/sshd" "UsePAM yes" "KbdInteractiveAuthentication yes" "PasswordAuthentication no" \
     "PubkeyAuthentication no" "AllowUsers $user" "AllowTcpForwarding yes"; then
  echo "FAIL sshd starts"
  echo "0 passed, 1 failed"
  exit 1
fi

# wait_gate N: until the C host stands at gate N (30 s at most); 1 when it ended instead.
wait_gate() {
  local i
  for i in $(seq 300); do
    [[ -e $gate/wait-$1 ]] && return 0
    kill -0 "$host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
open_gate() { : >"$gate/go-$1"; }

# row NAME STAGE:CODE BOUND_MS FAULT AFTER [c_host args...]: the C host against sshd; at gate 1 the
# function FAULT makes the fault, at gate 2 AFTER undoes it.
row() {
  local name=$1 code=$2 bound=$3 fault=$4 after=$5
  shift 5
  gate=$work/gate$passed$failed
  mkdir -p "$gate"
  base=$(free_port_base)
  wine "$host" 127.0.0.1 "$port" "$image_bytes" --ssh "$sshd_port" "$user" "$sshd_fingerprint=" "$base" \
    --gate "$(winpath "$gate")" "$@" --expect "$code" "$bound" "sshd: $name" >"$work/row.out" &
  host_pid=$!
  if wait_gate 1; then
    "$fault"
    open_gate 1
    if wait_gate 2; then
      "$after"
      open_gate 2
    fi
  fi
  wait "$host_pid"
  local rc=$?
  host_pid=
  result $rc "sshd: $name"
  grep -E '^(FAIL|     |matrix)' "$work/row.out"
}
nothing() { :; }

# The daemon halted with the connection in its queue, then killed: the client waits for a banner that
# never comes, and learns at the kill.
halt_then_kill() {
  kill -STOP "$sshd_pid"
  open_gate 1
  sleep 0.5
  kill -KILL "$sshd_pid"
  wait "$sshd_pid" 2>/dev/null
  sshd_pid=
}
restart() { restart_sshd || echo "sshd did not start again"; }
row "stopped during the handshake" connect:0x8214 3000 halt_then_kill restart

# GetFingerprint reads the old key; Connect meets a new one (sshd reads its key file again for every
# connection). The next Connect takes the new fingerprint.
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/next_key"
new_fingerprint=$(ssh-keygen -lf "$work/next_key.pub" | awk '{print $2}')
new_fingerprint=${new_fingerprint#SHA256:}
new_key() {
  mv -f "$work/next_key" "$sshd_dir/host_key"
  mv -f "$work/next_key.pub" "$sshd_dir/host_key.pub"
  restart
}
row "host key changed between GetFingerprint and Connect" connect:0x8215 3000 new_key nothing \
  --fingerprint-first --next-fingerprint "$new_fingerprint="
sshd_fingerprint=$new_fingerprint

# The daemon's processes for the connection halted after the log-in: no keep-alive is answered and
# nothing else arrives; the host, asking on, hears the network go down. Not before three intervals.
halt_sessions() { signal_sshd_sessions STOP; }
resume_sessions() { signal_sshd_sessions CONT; }
row "keep-alives unanswered" down:0xFFF4 8000 halt_sessions resume_sessions --at-least 4000

# The camera halted under an upload: sshd cannot pass the bytes on, the channel's window closes and
# never opens again. The upload fails within its send bound (a cut-short send, then five empty ones
# of 2 s) and the release stops the tunnel at once.
halt_camera() { kill -STOP "$cam_pid"; }
resume_camera() { kill -CONT "$cam_pid"; }
row "channel window never reopens during an upload" upload:0x8205 20000 halt_camera resume_camera

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
