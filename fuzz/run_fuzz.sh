#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs them.
#   fuzz/run_fuzz.sh [seconds] [target...]   fuzz each target (default 120 s, all targets, up to
#                                            FUZZ_JOBS at once), then print executions, coverage, findings
#   fuzz/run_fuzz.sh --check                 replay every corpus file through every target once
#   fuzz/run_fuzz.sh --speed [seconds]       execs/s of each target from its corpus, without sanitizers
#                                            and with ASan+UBSan (default 10 s each, one at a time)
set -euo pipefail
# shellcheck source=fuzz/fuzz_common.sh
source "$(dirname "$0")/fuzz_common.sh"
cd "$here"

# fuzz/CMakePresets.json: fuzz (build-fuzz/), fuzz-coverage (build-fuzz/coverage/).
cmake -S fuzz --preset fuzz >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
"$build/fuzz_seeds" "$corpus"

export_sanitizer_options

if [[ ${1:-} == --check ]]; then
  mapfile -t files < <(find "$corpus" -type f | sort)
  echo "replaying ${#files[@]} corpus files through ${#targets_all[@]} targets"
  failed=0
  for t in "${targets_all[@]}"; do
    log=$build/check-$t.log
    # shellcheck disable=SC2046
    if ASAN_OPTIONS=$(asan_for "$t") "$build/fuzz_$t" $(flags_for "$t") "${files[@]}" >"$log" 2>&1; then
      echo "  $t: ok"
    else
      echo "  $t: FAILED (see $log)"
      tail -n 30 "$log"
      failed=1
    fi
  done
  exit $failed
fi

if [[ ${1:-} == --speed ]]; then
  secs=${2:-10}
  plain=$build/plain
  cmake -S fuzz --preset fuzz-plain >/dev/null
  cmake --build "$plain" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
  rate() {  # binary target: execs/s over secs, fuzzing from a copy of the target's corpus
    local work
    work=$(mktemp -d)
    cp "$corpus/$2"/* "$work"/
    # shellcheck disable=SC2046
    ASAN_OPTIONS=$(asan_for "$2") "$1" $(flags_for "$2") -max_total_time="$secs" -print_final_stats=1 "$work" 2>&1 |
      awk '/stat::average_exec_per_sec:/ {v=$2} END {print v}'
    rm -rf "$work"
  }
  printf '%-18s %12s %12s\n' target plain/s asan+ubsan/s
  for t in "${targets_all[@]}"; do
    printf '%-18s %12s %12s\n' "$t" "$(rate "$plain/fuzz_$t" "$t")" "$(rate "$build/fuzz_$t" "$t")"
  done
  exit 0
fi

if [[ ${1:-} == --coverage ]]; then
  # Line coverage of the layers when the fuzzers' corpora (build-fuzz/work) and the seeds are replayed.
  cov=$build/coverage
  cmake -S fuzz --preset fuzz-coverage >/dev/null
  cmake --build "$cov" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
  rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
  objects=()
  for t in "${targets_all[@]}"; do
    dirs=("$corpus/$t")
    [[ -d $build/work/$t ]] && dirs+=("$build/work/$t")
    mapfile -t files < <(find "${dirs[@]}" -type f)
    # shellcheck disable=SC2046
    LLVM_PROFILE_FILE="$cov/profiles/$t-%p.profraw" "$cov/fuzz_$t" $(flags_for "$t") "${files[@]}" \
      >/dev/null 2>&1 || echo "  $t: replay failed"
    objects+=(-object "$cov/fuzz_$t")
  done
  llvm-profdata merge -sparse "$cov"/profiles/*.profraw -o "$cov/all.profdata"
  llvm-cov report "$cov/fuzz_${targets_all[0]}" "${objects[@]}" -instr-profile="$cov/all.profdata" \
    "$here"/src/ptpip/*.cpp "$here"/src/discovery/*.cpp "$here"/src/platform/posix/text.cpp \
    "$here"/src/platform/common/ipv4_text.cpp
  exit 0
fi

seconds=${1:-120}
[[ $# -gt 0 ]] && shift
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${targets_all[@]}")
jobs=${FUZZ_JOBS:-6}
mkdir -p "$build/logs"

# shellcheck disable=SC2317  # run through run_each
run_one() {
  local t=$1 work=$build/work/$1 art=$build/artifacts/$1/
  mkdir -p "$work" "$art"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=$(asan_for "$t") "$build/fuzz_$t" $(flags_for "$t") -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art" "$work" "$corpus/$t" >"$build/logs/$t.log" 2>&1 || true
}

run_each run_one "$jobs" "${targets[@]}"

printf '%-18s %8s %10s %8s %8s %7s  %s\n' target seconds execs exec/s cov ft findings
status=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  execs=$(log_execs "$log")
  rate=$(log_rate "$log")
  line=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1)
  cov=$(awk '{print $2}' <<<"$line")
  ft=$(awk '{print $4}' <<<"$line")
  found=$(findings_of "$t")
  [[ $found -gt 0 ]] && status=1
  printf '%-18s %8s %10s %8s %8s %7s  %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$found (build-fuzz/artifacts/$t)"
done
exit $status
