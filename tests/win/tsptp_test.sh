#!/usr/bin/env bash
# tsptp.exe under Wine against tscam, the emulated camera as a Linux process on loopback, serving a
# folder with a 64 MiB file: the commands a user runs, downloads to a file and to standard output byte
# for byte, the GUID under %APPDATA%, Ctrl-C, what the Windows build refuses, and where it loads the
# DLL from. Usage: tsptp_test.sh TSCAM TSPTP_EXE
set -euo pipefail
tscam=$1
exe=$2
here=$(cd "$(dirname "$0")" && pwd)
[[ -x $tscam ]] || { echo "tscam not built: $tscam (build the Linux tree first)" >&2; exit 1; }
work=$(mktemp -d)
cam=
cleanup() {
  [[ -n $cam ]] && { kill "$cam" 2>/dev/null; wait "$cam" 2>/dev/null || true; }
  [[ -n ${own_prefix:-} ]] && { WINEPREFIX=$own_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# One prefix for every run here when the caller gave none (a fresh one per run takes seconds).
if [[ -z ${WINEPREFIX:-} ]]; then
  own_prefix=$work/prefix
  export WINEPREFIX=$own_prefix
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
win() { local p=${1//\//\\}; echo "Z:$p"; }
tsptp() { "$here/wine_run.sh" "$exe" "$@"; }

# The storage: 64 MiB of random bytes (every byte value, so CR, LF and 0x1A too) and a small file whose
# bytes a text-mode standard output would change.
mkdir "$work/cam"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/cam/big.bin"
printf 'a\nb\r\n\x1a\x00z\n' >"$work/cam/text.bin"
"$tscam" --address 127.0.0.1 --dir "$work/cam" --event-every 100 --no-ssdp >"$work/cam.log" 2>&1 &
cam=$!
ptp=
for _ in $(seq 100); do
  ptp=$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/cam.log" | head -1)
  [[ -n $ptp ]] && break
  sleep 0.1
done
[[ -n $ptp ]] || { cat "$work/cam.log"; fail "tscam did not start"; }
desc=$(sed -n 's|^description http://127\.0\.0\.1:\([0-9]*\)/dd\.xml$|\1|p' "$work/cam.log" | head -1)
camera=(127.0.0.1:"$desc" --ptp-port "$ptp")

out=$(tsptp describe 127.0.0.1:"$desc")
[[ $out == *"TS Camera"*"127.0.0.1:$desc"* ]] || fail "describe: $out"

out=$(tsptp info "${camera[@]}")
[[ $out == *"manufacturer"*"Tessera"* ]] || fail "info: $out"
guid=$(sed -n 's/^initiator GUID *//p' <<<"$out")
guidfile=$(compgen -G "$WINEPREFIX/drive_c/users/*/AppData/Roaming/tsptp/initiator-guid" | head -1 || true)
[[ -n $guidfile ]] || fail "no initiator-guid under %APPDATA%\\tsptp"
grep -q " $guid\$" "$guidfile" || fail "the GUID $guid is not the one kept in $guidfile"
again=$(tsptp info "${camera[@]}" | sed -n 's/^initiator GUID *//p')
[[ $again == "$guid" ]] || fail "a second run presents $again, not $guid"

out=$(tsptp list "${camera[@]}")
big=$(awk '$2 == "big.bin" && $3 == "67108864" { print $1 }' <<<"$out")
text=$(awk '$2 == "text.bin" { print $1 }' <<<"$out")
[[ -n $big && -n $text ]] || fail "list: $out"

start=$(date +%s%N)
tsptp get "${camera[@]}" --object "$big" --out "$(win "$work/big.out")" --quiet
end=$(date +%s%N)
cmp "$work/cam/big.bin" "$work/big.out" || fail "the 64 MiB file differs"
echo "64 MiB get to a file: $(( (end - start) / 1000000 )) ms (the whole run, Wine's start included)"
tsptp get "${camera[@]}" --object "$big" --out - --quiet >"$work/big.stdout"
cmp "$work/cam/big.bin" "$work/big.stdout" || fail "the 64 MiB file differs on standard output"
tsptp get "${camera[@]}" --object "$text" --out - --quiet >"$work/text.stdout"
cmp "$work/cam/text.bin" "$work/text.stdout" || fail "standard output changed the bytes: $(od -c "$work/text.stdout")"
# An existing file is kept without --force.
tsptp get "${camera[@]}" --object "$text" --out "$(win "$work/big.out")" --quiet 2>"$work/err" && fail "replaced a file"
grep -q "exists; --force replaces it" "$work/err" || fail "no reason given: $(cat "$work/err")"
cmp "$work/cam/big.bin" "$work/big.out" || fail "the kept file changed"

tsptp capture "${camera[@]}" --out "$(win "$work/shot.jpg")" --quiet
[[ $(head -c 2 "$work/shot.jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] || fail "capture saved no JPEG"

tsptp config "${camera[@]}" set whitebalance 4 >/dev/null
out=$(tsptp config "${camera[@]}" get whitebalance)
[[ $out == *"daylight (4)"* ]] || fail "config: $out"

out=$(tsptp events "${camera[@]}" --count 3 2>/dev/null)
[[ $(grep -c 'event 0xC201' <<<"$out") == 3 ]] || fail "events: $out"

# Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event): the connection is released, as on Linux.
# Job control on: a script's background job would otherwise start with SIGINT ignored.
set -m
"$here/wine_run.sh" "$exe" events "${camera[@]}" >/dev/null 2>"$work/events.err" &
runner=$!
set +m
for _ in $(seq 300); do
  grep -q "printing events until Ctrl-C" "$work/events.err" && break
  sleep 0.1
done
grep -q "printing events until Ctrl-C" "$work/events.err" || fail "events did not start: $(cat "$work/events.err")"
kill -INT "$(pgrep -P "$runner" | head -1)"
for _ in $(seq 300); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$runner" 2>/dev/null && { kill "$runner"; fail "Ctrl-C did not end events"; }
wait "$runner" || fail "events ended with status $? after Ctrl-C"
grep -q "connection released" "$work/events.err" || fail "Ctrl-C: $(cat "$work/events.err")"

# Over SSH (TsAdapter\libssh2.dll beside tsptp.exe): the first host key is remembered under %APPDATA%
# with --accept-new, and the next run without it connects by that key alone.
[[ -f $(dirname "$exe")/TsAdapter/libssh2.dll ]] || fail "no TsAdapter/libssh2.dll beside $exe (./run dll builds it)"
"$tscam" --address 127.0.0.1 --ssh-port 0 --no-ssdp >"$work/ssh.log" 2>&1 &
sshcam=$!
line=
for _ in $(seq 100); do
  line=$(grep -m1 '^ssh 127\.0\.0\.1:' "$work/ssh.log" || true)
  [[ -n $line ]] && break
  sleep 0.1
done
[[ -n $line ]] || { kill "$sshcam"; fail "tscam with SSH did not start: $(cat "$work/ssh.log")"; }
read -r _ sshwhere key <<<"$line"
sshcamera=(127.0.0.1:"$(sed -n 's|^description http://127\.0\.0\.1:\([0-9]*\)/dd\.xml$|\1|p' "$work/ssh.log")"
  --ptp-port "$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/ssh.log")" --ssh-user admin
  --ssh-port "${sshwhere##*:}")
export TSPTP_SSH_PASSWORD=camera-pass
out=$(tsptp info "${sshcamera[@]}" --accept-new 2>&1) || { kill "$sshcam"; fail "info over SSH: $out"; }
known=$(compgen -G "$WINEPREFIX/drive_c/users/*/AppData/Roaming/tsptp/known_cameras" | head -1 || true)
[[ -n $known ]] && grep -q "^$sshwhere $key " "$known" || { kill "$sshcam"; fail "no known_cameras line for $sshwhere"; }
out=$(tsptp info "${sshcamera[@]}" </dev/null 2>&1) || { kill "$sshcam"; fail "the remembered key: $out"; }
unset TSPTP_SSH_PASSWORD
kill "$sshcam"
wait "$sshcam" 2>/dev/null || true

# What this build leaves out is refused before any connection, with the usage status.
for args in "demo" "liveview ${camera[*]} --serve 8099" "get ${camera[*]} --all --out-dir C:\\ --exec echo"; do
  set +e
  # shellcheck disable=SC2086  # the words of $args
  tsptp $args >/dev/null 2>"$work/err"
  rc=$?
  set -e
  [[ $rc == 2 ]] && grep -q "not part of tsptp.exe" "$work/err" || fail "$args: status $rc, $(cat "$work/err")"
done

# The DLL comes from tsptp.exe's own folder only: not from the current folder, not from PATH, and a
# name without a folder is refused.
mkdir "$work/alone" "$work/current"
cp "$exe" "$work/alone/"
cp "$(dirname "$exe")/Ts_PTP_IP.dll" "$work/current/"
(
  cd "$work/current"
  export WINEPATH
  WINEPATH=$(win "$(dirname "$exe")")
  set +e
  "$here/wine_run.sh" "$work/alone/tsptp.exe" describe 127.0.0.1:"$desc" >/dev/null 2>"$work/err"
  [[ $? == 1 ]] && grep -q "not found beside this program" "$work/err" || fail "loaded from elsewhere: $(cat "$work/err")"
  "$here/wine_run.sh" "$work/alone/tsptp.exe" describe 127.0.0.1:"$desc" --adaptor Ts_PTP_IP.dll >/dev/null 2>"$work/err"
  [[ $? == 1 ]] && grep -q "not a full path" "$work/err" || fail "took a bare name: $(cat "$work/err")"
)
echo "tsptp.exe: every check passed"
