#!/usr/bin/env bash
# The long campaign: every target under ASan+UBSan until it has run RUNS inputs (default 10 million) or
# SECONDS_EACH seconds (default 3600), FUZZ_JOBS at once (default 6), each from its corpus and the
# inputs earlier campaigns found (build-fuzz/work/<target>). Prints runs, speed and findings per target;
# a finding lands in build-fuzz/artifacts/<target>/ and the script exits non-zero.
#   fuzz/campaign.sh [target...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=$here/build-fuzz
runs=${RUNS:-10000000}
seconds=${SECONDS_EACH:-3600}
jobs=${FUZZ_JOBS:-6}

# The build, the seeds and the target list come from the runner; a replay builds and checks them.
fuzz/run_fuzz.sh --check >/dev/null
mapfile -t all < <(sed -n '/^targets_all=(/,/)/p' fuzz/run_fuzz.sh | tr -d '()' | sed 's/targets_all=//' | tr ' ' '\n' |
  grep -v '^$')
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/campaign"

# The runner's per-target libFuzzer flags and ASan options.
flags_of() { bash -c "source <(sed -n '/^flags_for()/,/^}/p' fuzz/run_fuzz.sh); flags_for $1"; }
asan_of() { bash -c "source <(sed -n '/^asan_for()/,/^}/p' fuzz/run_fuzz.sh); asan_for $1"; }

one() {
  local t=$1 work=$build/work/$1 art=$build/artifacts/$1/
  mkdir -p "$work" "$art"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=$(asan_of "$t") "$build/fuzz_$t" $(flags_of "$t") -runs="$runs" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art" "$work" "fuzz/corpus/$t" >"$build/campaign/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  one "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

printf '%-18s %11s %8s %8s  %s\n' target runs exec/s seconds findings
status=0
for t in "${targets[@]}"; do
  log=$build/campaign/$t.log
  execs=$(awk '/stat::number_of_executed_units:/ {v=$2} END {print v}' "$log")
  rate=$(awk '/stat::average_exec_per_sec:/ {v=$2} END {print v}' "$log")
  secs=$(awk -v e="${execs:-0}" -v r="${rate:-0}" 'BEGIN {if (r > 0) printf "%d", e / r; else print "?"}')
  found=$(find "$build/artifacts/$t" -type f | wc -l)
  [[ $found -gt 0 ]] && status=1
  printf '%-18s %11s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$secs" "$found (build-fuzz/artifacts/$t)"
done
exit $status
