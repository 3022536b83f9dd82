#!/usr/bin/env bash
# Runs a Windows program under Wine: Debian's wine64 loader (its package's library folder, not on PATH),
# quiet, in the prefix the caller set up (WINEPREFIX) or else a fresh one under a temp folder.
set -euo pipefail
loader=${TS_WINE:-}
if [[ -z $loader ]]; then
  for candidate in /usr/lib/wine/wine64 $(dpkg -L wine64 2>/dev/null | grep -E '/wine64$' || true); do
    [[ -x $candidate ]] && loader=$candidate && break
  done
fi
[[ -n $loader ]] || { echo "wine64 is not installed" >&2; exit 2; }
export WINEDEBUG=${WINEDEBUG:--all}
if [[ -z ${WINEPREFIX:-} ]]; then
  tmp=$(mktemp -d)
  trap 'WINEPREFIX=$tmp/prefix "$(dirname "$loader")/wineserver" -k 2>/dev/null || true; rm -rf "$tmp"' EXIT
  export WINEPREFIX=$tmp/prefix
fi
# The program sees its own Linux pid in TS_WINE_UNIX_PID (the loader runs in the process that execs it):
# Z:\proc\self is the wineserver's, which opens files for its clients.
run() { sh -c 'export TS_WINE_UNIX_PID=$$; exec "$0" "$@"' "$loader" "$@"; }
# A test list goes to ctest's reader, which takes lines ending in \n only: Windows programs end them in \r\n.
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then
    run "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
run "$@"
