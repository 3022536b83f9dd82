#!/usr/bin/env bash
# The Windows DLL under Wine: Connect and ReleaseConnection CYCLES times (default 1000) against tscam,
# through the C host, which checks the handle count and private bytes flat (where Wine reports neither,
# the Wine process's descriptors and resident memory from /proc) and no thread left behind.
#   soak/win_connect_release.sh [CYCLES]    (after ./run dll and a Linux build in build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-1000}
tscam=$here/build/emulator/tscam
host=$here/build-win/c_host.exe
[[ -x $tscam && -f $host ]] || { echo "build build/ and build-win/ first (./run build, ./run dll)" >&2; exit 2; }
out=$(mktemp)
"$tscam" --address 127.0.0.1 --no-ssdp >"$out" 2>&1 &
cam=$!
trap 'kill "$cam" 2>/dev/null; wait "$cam" 2>/dev/null; rm -f "$out"' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "tscam did not start:"; cat "$out"; exit 1; }
"$here/tests/win/wine_run.sh" "$host" 127.0.0.1 "$port" 0 --soak "$cycles" | tr -d '\r'
