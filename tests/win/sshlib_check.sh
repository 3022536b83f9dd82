#!/usr/bin/env bash
# Our TsAdapter\libssh2.dll on its own, under Wine, against OpenSSH's sshd on loopback limited to the
# session's algorithms: its export and import tables, the handshake, the host-key fingerprint equal to
# ssh-keygen's, the negotiated methods, FreeLibrary and a clean exit (code 0).
#   tests/win/sshlib_check.sh PATH/TsAdapter/libssh2.dll
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dll=$(cd "$(dirname "${1:?usage: sshlib_check.sh libssh2.dll}")" && pwd)/$(basename "$1")
. "$here/sshd_bed.sh"

work=$(mktemp -d)
own_prefix=0
if [[ -z ${WINEPREFIX:-} ]]; then export WINEPREFIX=$work/prefix; own_prefix=1; fi
export WINEDEBUG=${WINEDEBUG:--all}
cleanup() {
  stop_sshd
  [[ $own_prefix == 1 ]] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$root/sshlib/win/check_dll.sh" "$dll" || { echo "0 passed, 1 failed"; exit 1; }
x86_64-w64-mingw32-gcc -O2 -municode -o "$work/sshlib_check.exe" "$here/sshlib_check.c" -lws2_32 || exit 1
start_sshd "$work" "UsePAM no" "PasswordAuthentication no" "KbdInteractiveAuthentication no" || exit 1

"$here/wine_run.sh" "$work/sshlib_check.exe" "Z:${dll//\//\\}" "$sshd_port" "$sshd_fingerprint" \
  >"$work/out.txt" 2>"$work/wine.log"
rc=$?
tr -d '\r' <"$work/out.txt"   # Wine's console ends lines with CRLF
echo "sshd fingerprint SHA256:$sshd_fingerprint; exit code $rc after FreeLibrary"
[[ $rc -eq 0 ]] && grep -q "^sshlib_check: ok" <(tr -d '\r' <"$work/out.txt")
