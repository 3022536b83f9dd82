#!/usr/bin/env bash
# The Windows DLL under Wine against tscam's faults, through the C host: each row starts a camera with
# one fault, the C host checks the code and its bound, what was left behind and that the next Connect
# downloads; then a Connect/Release soak, and a foreign TsAdapter\libssh2.dll.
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

work=$(mktemp -d)
own_prefix=0
if [[ -z ${WINEPREFIX:-} ]]; then export WINEPREFIX=$work/prefix; own_prefix=1; fi
export WINEDEBUG=${WINEDEBUG:--all}
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [[ $own_prefix == 1 ]] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
result() { # status, what
  if [[ $1 == 0 ]]; then passed=$((passed + 1)); echo "ok   $2"; else failed=$((failed + 1)); echo "FAIL $2"; fi
}
wine() { "$here/wine_run.sh" "$@" 2>>"$work/wine.log" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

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

# PTP/IP rows: the fault holds for every connection of its camera, so the next Connect goes to the
# healthy one. The codes are those of the Linux matrix; 0 with Connect refused is InitFail's way.
ptpip_row() { # name code bound_ms tscam-args...
  local name=$1 code=$2 bound=$3; shift 3
  start_cam "row$passed$failed" "$@" || { result 1 "$name: tscam"; return; }
  wine "$host" 127.0.0.1 "$port" "$image_bytes" --expect "$code" "$bound" "$name" "$healthy" >"$work/row.out"
  result $? "$name"
  grep -E '^(FAIL|     |matrix)' "$work/row.out"
}
ptpip_row "InitFail answered" 0 3000 --init-fail 1
ptpip_row "connection closed mid-download" 0x8709 8000 --disconnect-after $((4 << 20))

# SSH rows: the fault holds for the first connection only, the next Connect goes to the same camera.
ssh_row() { # name code bound_ms tscam-args...
  local name=$1 code=$2 bound=$3; shift 3
  start_cam "row$passed$failed" --ssh-port 0 --ssh-faulty 1 "$@" || { result 1 "$name: tscam"; return; }
  wine "$host" 127.0.0.1 "$port" "$image_bytes" --ssh "$ssh_port" admin "$ssh_fp" 0 \
    --expect "$code" "$bound" "ssh: $name" >"$work/row.out"
  result $? "ssh: $name"
  grep -E '^(FAIL|     |matrix)' "$work/row.out"
}
ssh_row "server gone during the handshake" 0x8214 3000 --ssh-fault drop-handshake
ssh_row "none of the session's algorithms offered" 0x8214 3000 --ssh-fault other-algorithms
ssh_row "0 keyboard-interactive prompts" 0x8216 3000 --ssh-login no-prompts
ssh_row "3 keyboard-interactive prompts" 0x8216 3000 --ssh-login three-prompts
ssh_row "server silent after log-in" 0 8000 --ssh-fault silent-after-login
ssh_row "TCP reset mid-download" 0x8709 8000 --ssh-reset-after $((4 << 20))

# The soak.
wine "$host" 127.0.0.1 "$healthy" "$image_bytes" --soak "$cycles" >"$work/soak.out"
result $? "Connect/Release soak, $cycles cycles"
grep -E '^(FAIL|     )' "$work/soak.out"

# A library file that is not libssh2 (a 64-bit DLL without its entry points) in TsAdapter: ErrSshStart.
start_cam foreign --ssh-port 0 --event-every 100 || exit 1
mkdir -p "$work/foreign/TsAdapter"
# The library is looked for beside the host program first: the host and our DLL go beside it.
cp "$host" "$win/Ts_PTP_IP.dll" "$work/foreign/"
cp "$win/Ts_PTP_IP.dll" "$work/foreign/TsAdapter/libssh2.dll"
wine "$work/foreign/c_host.exe" 127.0.0.1 "$port" "$image_bytes" --expect-no-ssh-library "$ssh_port" "$ssh_fp" \
  >"$work/foreign.out"
result $? "a foreign TsAdapter\\libssh2.dll: Connect over SSH gives 0x8214, no crash"
grep -E '^(FAIL|     )' "$work/foreign.out"

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
