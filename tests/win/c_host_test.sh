#!/usr/bin/env bash
# Runs the C host under Wine against tscam, the emulated camera as a Linux process on loopback, with a
# 64 MiB image. Usage: c_host_test.sh TSCAM C_HOST_EXE
set -euo pipefail
tscam=$1
host=$2
here=$(cd "$(dirname "$0")" && pwd)
[[ -x $tscam ]] || { echo "tscam not built: $tscam (build the Linux tree first)" >&2; exit 1; }
image=$((64 * 1024 * 1024))
out=$(mktemp)
"$tscam" --address 127.0.0.1 --image-size "$image" --event-every 100 --no-ssdp >"$out" 2>&1 &
cam=$!
trap 'kill "$cam" 2>/dev/null; wait "$cam" 2>/dev/null; rm -f "$out"' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^ptpip 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out" | head -1)
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "tscam did not start:"; cat "$out"; exit 1; }
description=$(sed -n 's|^description http://127\.0\.0\.1:\([0-9]*\)/dd\.xml$|\1|p' "$out" | head -1)
"$here/wine_run.sh" "$host" 127.0.0.1 "$port" "$image" --events --description "$description"
