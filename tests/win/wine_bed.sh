# What the Windows stage's scripts share; source it. A work folder (work), the Wine prefix (the
# caller's, or one of our own in the work folder), the "ok" and "FAIL" lines with their counts
# (result STATUS WHAT), wine PROGRAM ARGS... (the program's output without Wine's CR; Wine's own
# messages go to work/wine.log) and winpath (a Linux path on Wine's Z: drive). The script's EXIT trap
# calls wine_bed_cleanup last.
work=$(mktemp -d)
own_prefix=0
if [[ -z ${WINEPREFIX:-} ]]; then export WINEPREFIX=$work/prefix; own_prefix=1; fi
export WINEDEBUG=${WINEDEBUG:--all}
wine_bed_cleanup() {
  # A prefix of our own gets its server ended; a shared one is the caller's.
  [[ $own_prefix == 1 ]] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$work"
}

passed=0 failed=0
result() { # status, what
  if [[ $1 == 0 ]]; then passed=$((passed + 1)); echo "ok   $2"; else failed=$((failed + 1)); echo "FAIL $2"; fi
}
wine() {
  "$here/wine_run.sh" "$@" 2>>"$work/wine.log" | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
winpath() { echo "Z:${1//\//\\}"; }
# A port base in 1000..3999 whose three forwards (54321, 51001 and 58081 + base) no socket of this
# machine holds in any state, TIME_WAIT included: Wine's bind fails on such a port, and the adaptor
# then moves on to another base than the one the test checks.
free_port_base() {
  local used b p ok
  used=" $(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u | tr '\n' ' ') "
  for _ in $(seq 100); do
    b=$((1000 + RANDOM % 3000))
    ok=1
    for p in $((54321 + b)) $((51001 + b)) $((58081 + b)); do
      [[ $used == *" $(printf '%04X' "$p") "* ]] && ok=0
    done
    ((ok)) && break
  done
  echo "$b"
}
