#!/usr/bin/env bash
# The Windows DLL under Wine against tscam's faults, through the C host: each row starts a camera with
# one fault, the C host checks the code and its bound, what was left behind and that the next Connect
# downloads; then a Connect/Release soak, and a foreign and a 32-bit TsAdapter\libssh2.dll.
#   tests/win/c_host_faults.sh TSCAM WIN_BUILD_DIR [SOAK_CYCLES]
# Each "matrix | win | ..." line is one row: code, time, handles, private bytes and threads after.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tscam=${1:?usage: c_host_faults.sh TSCAM WIN_BUILD_DIR [SOAK_CYCLES]}
win=$(cd "${2:?usage: c_host_faults.sh TSCAM WIN_BUILD_DIR [SOAK_CYCLES]}" && pwd)
cycles=${3:-200}
host=$win/c_host.exe
image_bytes=$((16 << 20))
password=cam-$RANDOM$RANDOM
export TSCAM_SSH_PASSWORD=$password TS_SSH_PASSWORD=$password

. "$here/wine_bed.sh"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  wine_bed_cleanup
}
trap cleanup EXIT

# start_cam NAME ARGS...: a camera of its own; sets port, ssh_port and ssh_fp.
start_cam() {
  local name=$1; shift
  "$tscam" --address 127.0.0.1 --image-size "$image_bytes" --no-ssdp "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  port= ssh_port= ssh_fp=
  for _ in $(seq 100); do
    port=$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out" 2>/dev/null)
    if [[ -n $port ]] && { [[ " $* " != *" --ssh-port "* ]] || grep -q '^ssh ' "$work/$name.out"; }; then break; fi
    sleep 0.1
  done
  read -r ssh_port ssh_fp < <(sed -n 's/^ssh [0-9.]*:\([0-9]*\) \(.*\)$/\1 \2/p' "$work/$name.out")
  [[ -n $port ]] || { echo "tscam $name did not start:"; cat "$work/$name.out"; return 1; }
}

start_cam healthy || exit 1
healthy=$port

# The tests' copy of the DLL with the long waits shortened: a reply wait of 1.5 s instead of 60 s, idle
# "seconds" of 200 ms.
seam=(--dll "$(winpath "$win/seam/Ts_PTP_IP.dll")" --timing transactionMs=1500 --timing selectSliceMs=20)

# PTP/IP rows: the fault holds for every connection of its camera, so the next Connect goes to the
# healthy one. The codes are those of the Linux matrix; InitFail refuses Connect with no code.
ptpip_row() { # name stage:code bound_ms [c_host args...] -- tscam-args...
  local name=$1 code=$2 bound=$3 args=()
  shift 3
  while [[ $# -gt 0 && $1 != -- ]]; do args+=("$1"); shift; done
  shift
  start_cam "row$passed$failed" "$@" || { result 1 "$name: tscam"; return; }
  wine "$host" 127.0.0.1 "$port" "$image_bytes" "${args[@]}" --expect "$code" "$bound" "$name" "$healthy" >"$work/row.out"
  result $? "$name"
  grep -E '^(FAIL|     |matrix)' "$work/row.out"
}
ptpip_row "InitFail answered" connect:0 3000 -- --init-fail 1
ptpip_row "connection closed mid-download" download:0x8709 8000 -- --disconnect-after $((4 << 20))
# Slot 14 lists no busy code of its own: ErrImage, at once; slot 54 lists it: ErrDeviceBusy.
ptpip_row "camera busy at the download" download:0x8709 3000 -- --busy 0x1009
ptpip_row "camera busy at the captured-date list" dates:0x870C 3000 -- --busy 0x923B
# 1 MiB of the image, then a pause that outlasts every wait.
ptpip_row "stall mid-download" download:0x8709 6000 "${seam[@]}" -- --drip $((1 << 20)):600000
# 64 KiB every 10 ms: the whole reply takes longer than the reply wait, which counts idle time only.
ptpip_row "slow drip of the reply" download:0 15000 --at-least 1500 "${seam[@]}" -- --drip 65536:10
# Connect takes the first 8 packets (Init, OpenSession, the start-up operations, GetDeviceInfo): the
# camera goes silent at the download's request.
ptpip_row "camera silent after Connect" download:0x8709 6000 "${seam[@]}" -- --silence-after 8

# SSH rows: the fault holds for the first two connections only (the C host's GetFingerprint before it
# counts, then Connect), the next Connect goes to the same camera.
ssh_row() { # name stage:code bound_ms tscam-args...
  local name=$1 code=$2 bound=$3; shift 3
  start_cam "row$passed$failed" --ssh-port 0 --ssh-faulty 2 "$@" || { result 1 "$name: tscam"; return; }
  wine "$host" 127.0.0.1 "$port" "$image_bytes" --ssh "$ssh_port" admin "$ssh_fp" 0 \
    --expect "$code" "$bound" "ssh: $name" >"$work/row.out"
  result $? "ssh: $name"
  grep -E '^(FAIL|     |matrix)' "$work/row.out"
}
ssh_row "server gone during the handshake" connect:0x8214 3000 --ssh-fault drop-handshake
ssh_row "none of the session's algorithms offered" connect:0x8214 3000 --ssh-fault other-algorithms
ssh_row "0 keyboard-interactive prompts" connect:0x8216 3000 --ssh-login no-prompts
ssh_row "3 keyboard-interactive prompts" connect:0x8216 3000 --ssh-login three-prompts
ssh_row "server silent after log-in" connect:0 8000 --ssh-fault silent-after-login
ssh_row "TCP reset mid-download" download:0x8709 8000 --ssh-reset-after $((4 << 20))

# The soak.
wine "$host" 127.0.0.1 "$healthy" "$image_bytes" --soak "$cycles" >"$work/soak.out"
result $? "Connect/Release soak, $cycles cycles"
grep -E '^(FAIL|     )' "$work/soak.out"

# A library file in TsAdapter that cannot be libssh2's: a 64-bit DLL without its entry points, and a
# 32-bit DLL with them. GetFingerprint gives 0x8218, Connect over SSH 0x8214, nothing crashes, and the
# next Connect, direct, downloads.
start_cam foreign --ssh-port 0 --event-every 100 || exit 1
library_row() { # name library-file
  local dir=$work/lib$passed$failed
  if [[ ! -f $2 ]]; then
    result 1 "$1: no file $2 (the i686 cross compiler builds it; ./run dll installs that)"
    return
  fi
  mkdir -p "$dir/TsAdapter"
  # The library is looked for beside the host program first: the host and our DLL go beside it.
  cp "$host" "$win/Ts_PTP_IP.dll" "$dir/"
  cp "$2" "$dir/TsAdapter/libssh2.dll"
  wine "$dir/c_host.exe" 127.0.0.1 "$port" "$image_bytes" --expect-no-ssh-library "$ssh_port" "$ssh_fp" \
    --expect connect:0x8214 3000 "$1" --next-direct >"$work/lib.out"
  result $? "$1: Connect over SSH gives 0x8214, no crash, the next direct Connect works"
  grep -E '^(FAIL|     |matrix)' "$work/lib.out"
}
library_row "a foreign TsAdapter\\libssh2.dll" "$win/Ts_PTP_IP.dll"
library_row "a 32-bit TsAdapter\\libssh2.dll" "$win/x86/libssh2.dll"

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
