#!/usr/bin/env bash
# The SSH paths of the Windows DLL under Wine:
#   - the SSH client's and tunnel's tests (ssh_win_test.exe) against tscam's SSH server;
#   - the C host over SSH through tscam's SSH server and through OpenSSH's sshd (root only: a throwaway
#     user logs in through PAM), with GetFingerprint checked against ssh-keygen;
#   - where TsAdapter\libssh2.dll is looked for: beside the host program with the current folder
#     elsewhere, beside our DLL, never in the current folder, and the DLL without it.
#   tests/win/ssh_wine_test.sh TSCAM WIN_BUILD_DIR [LIBSSH2_DLL]
# WIN_BUILD_DIR holds Ts_PTP_IP.dll, TsAdapter\libssh2.dll, c_host.exe and ssh_win_test.exe; LIBSSH2_DLL
# is another library file to run them with (the one built on mbedTLS).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tscam=${1:?usage: ssh_wine_test.sh TSCAM WIN_BUILD_DIR [LIBSSH2_DLL]}
win=$(cd "${2:?usage: ssh_wine_test.sh TSCAM WIN_BUILD_DIR [LIBSSH2_DLL]}" && pwd)
lib=${3:-$win/TsAdapter/libssh2.dll}
if [[ ! -f $lib ]]; then
  echo "no library file $lib (./run dll builds it)"
  echo "0 passed, 1 failed"
  exit 1
fi
. "$here/sshd_bed.sh"
image_bytes=$((64 << 20))
password=cam-$RANDOM$RANDOM

. "$here/wine_bed.sh"
pids=()
user=
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  stop_sshd
  [[ -n $user ]] && userdel -f "$user" 2>/dev/null
  wine_bed_cleanup
}
trap cleanup EXIT

# --- the emulated camera with its SSH server ---------------------------------------------------------
TSCAM_SSH_PASSWORD=$password "$tscam" --address 127.0.0.1 --ssh-port 0 --image-size "$image_bytes" --event-every 100 --no-ssdp >"$work/tscam.out" 2>"$work/tscam.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ssh ' "$work/tscam.out" && break; sleep 0.1; done
ptpip_port=$(sed -n 's/^ptpip [0-9.]*:\([0-9]*\)$/\1/p' "$work/tscam.out")
live_port=$(sed -n 's|^liveview http://[0-9.]*:\([0-9]*\)/.*|\1|p' "$work/tscam.out")
read -r ssh_port ssh_fp < <(sed -n 's/^ssh [0-9.]*:\([0-9]*\) \(.*\)$/\1 \2/p' "$work/tscam.out")
if [[ -z ${ssh_port:-} || -z $ptpip_port || -z $live_port ]]; then
  cat "$work/tscam.out" "$work/tscam.err"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "tscam: ptpip $ptpip_port, liveview $live_port, ssh $ssh_port $ssh_fp"

# --- the SSH client and tunnel on Windows APIs ---------------------------------------------------------
# It finds the library file in TsAdapter beside itself.
mkdir -p "$work/client/TsAdapter"
cp "$win/ssh_win_test.exe" "$work/client/"
cp "$lib" "$work/client/TsAdapter/libssh2.dll"
TS_SSH_PORT=$ssh_port TS_SSH_FINGERPRINT=$ssh_fp TS_SSH_PASSWORD=$password TS_CAMERA_PTPIP_PORT=$ptpip_port \
  TS_CAMERA_LIVEVIEW_PORT=$live_port wine "$work/client/ssh_win_test.exe" >"$work/ssh_win_test.out"
rc=$?
grep -E '^\[ +(OK|FAILED|PASSED) +\]|Failure|Expected|Which is|actual|^SIO_TCP_SET_ACK_FREQUENCY here' "$work/ssh_win_test.out"
result $rc "ssh_win_test.exe: the SSH client and tunnel under Wine"

# --- the C host over SSH through tscam's server -------------------------------------------------------
# Layout: the host program, our DLL and TsAdapter\ in one folder; the current folder elsewhere.
host=$work/host
mkdir -p "$host/TsAdapter" "$work/elsewhere"
cp "$win/c_host.exe" "$win/Ts_PTP_IP.dll" "$host/"
cp "$lib" "$host/TsAdapter/libssh2.dll"
base=$(free_port_base)
(cd "$work/elsewhere" && TS_SSH_PASSWORD=$password wine "$host/c_host.exe" 127.0.0.1 "$ptpip_port" "$image_bytes" \
   --events --ssh "$ssh_port" admin "$ssh_fp" "$base") >"$work/c_host_tscam.out"
rc=$?
sed 's/^/     /' "$work/c_host_tscam.out"
result $rc "C host over SSH through tscam's SSH server (exit code $rc after FreeLibrary)"

# --- where the library file is looked for --------------------------------------------------------------
# Beside our DLL when the host program's folder has none: the DLL loaded from another folder.
dlldir=$work/dll
mkdir -p "$dlldir/TsAdapter" "$work/bare"
cp "$win/Ts_PTP_IP.dll" "$dlldir/"
cp "$lib" "$dlldir/TsAdapter/libssh2.dll"
cp "$win/c_host.exe" "$work/bare/"
(cd "$work/elsewhere" && wine "$work/bare/c_host.exe" 127.0.0.1 "$ptpip_port" 0 --dll "$(winpath "$dlldir/Ts_PTP_IP.dll")" \
   --fingerprint-only "$ssh_port" "$ssh_fp") >"$work/beside_dll.out"
result $? "TsAdapter beside our DLL, the host program's folder without one: GetFingerprint"
sed 's/^/     /' "$work/beside_dll.out"

# A working file planted in the current folder is not taken; neither is one on PATH.
nolib=$work/nolib
mkdir -p "$nolib" "$work/planted/TsAdapter"
cp "$win/c_host.exe" "$win/Ts_PTP_IP.dll" "$nolib/"
cp "$lib" "$work/planted/TsAdapter/libssh2.dll"
cp "$lib" "$work/planted/libssh2.dll"
(cd "$work/planted" && WINEPATH="$(winpath "$work/planted");$(winpath "$work/planted/TsAdapter")" \
   wine "$nolib/c_host.exe" 127.0.0.1 "$ptpip_port" 0 --expect-no-ssh-library "$ssh_port" "$ssh_fp") >"$work/planted.out"
result $? "a library file in the current folder or on PATH is not loaded: Connect over SSH 0x8214, GetFingerprint 0x8218"
sed 's/^/     /' "$work/planted.out"

# --- the C host over SSH through OpenSSH's sshd ----------------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "skip the sshd case: it needs root (a throwaway user that logs in through PAM)"
else
  user=tswine$RANDOM
  useradd -M -d /nonexistent -s /usr/sbin/nologin "$user" && echo "$user:$password" | chpasswd
  mkdir -p "$work/sshd"
  if ! start_sshd "$work/sshd" "UsePAM yes" "KbdInteractiveAuthentication yes" "PasswordAuthentication no" \
       "PubkeyAuthentication no" "AllowUsers $user" "AllowTcpForwarding yes"; then
    result 1 "sshd starts"
  else
    # ssh-keygen leaves out the '=' padding that our 44-character text has.
    base=$(free_port_base)
    (cd "$work/elsewhere" && TS_SSH_PASSWORD=$password wine "$host/c_host.exe" 127.0.0.1 "$ptpip_port" "$image_bytes" \
       --events --ssh "$sshd_port" "$user" "$sshd_fingerprint=" "$base") >"$work/c_host_sshd.out"
    rc=$?
    sed 's/^/     /' "$work/c_host_sshd.out"
    result $rc "C host over SSH through OpenSSH's sshd, GetFingerprint equal to ssh-keygen -lf (SHA256:$sshd_fingerprint)"
  fi
fi

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
