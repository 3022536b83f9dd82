#!/usr/bin/env bash
# The long campaign: every target under ASan+UBSan until it has run RUNS inputs (default 10 million) or
# SECONDS_EACH seconds (default 3600), FUZZ_JOBS at once (default 6), each from its corpus and the
# inputs earlier campaigns found (build-fuzz/work/<target>). Prints runs, speed and findings per target;
# a finding lands in build-fuzz/artifacts/<target>/ and the script exits non-zero.
#   fuzz/campaign.sh [target...]
set -euo pipefail
# shellcheck source=fuzz/fuzz_common.sh
source "$(dirname "$0")/fuzz_common.sh"
cd "$here"
runs=${RUNS:-10000000}
seconds=${SECONDS_EACH:-3600}
jobs=${FUZZ_JOBS:-6}

# The build and the seeds come from the runner; a replay builds and checks them.
fuzz/run_fuzz.sh --check >/dev/null
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${targets_all[@]}")
export_sanitizer_options
mkdir -p "$build/campaign"

# shellcheck disable=SC2317  # run through run_each
one() {
  local t=$1 work=$build/work/$1 art=$build/artifacts/$1/
  mkdir -p "$work" "$art"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=$(asan_for "$t") "$build/fuzz_$t" $(flags_for "$t") -runs="$runs" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art" "$work" "fuzz/corpus/$t" >"$build/campaign/$t.log" 2>&1 || true
}

run_each one "$jobs" "${targets[@]}"

printf '%-18s %11s %8s %8s  %s\n' target runs exec/s seconds findings
status=0
for t in "${targets[@]}"; do
  log=$build/campaign/$t.log
  execs=$(log_execs "$log")
  rate=$(log_rate "$log")
  secs=$(awk -v e="${execs:-0}" -v r="${rate:-0}" 'BEGIN {if (r > 0) printf "%d", e / r; else print "?"}')
  found=$(findings_of "$t")
  [[ $found -gt 0 ]] && status=1
  printf '%-18s %11s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$secs" "$found (build-fuzz/artifacts/$t)"
done
exit $status
