#!/usr/bin/env bash
# Many cameras under chaos, the long run: CONNECTIONS connections (default 64, every second one through
# the SSH tunnel) for SECONDS (default 600) while their cameras drop the link, stall, drip bytes or answer
# under another transaction id at random. Prints the seed (SEED repeats a run) and the counts.
#   soak/chaos.sh [SECONDS] [CONNECTIONS] [SEED]    (after a build in build/, or BUILD=build-asan for the
#   sanitizer build made with -DTS_SANITIZE=ON)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/${BUILD:-build}/tests/integration_tests
[[ -x $bin ]] || { echo "build ${BUILD:-build}/ first (./run build)" >&2; exit 2; }
TS_CHAOS_SECONDS=${1:-600} TS_CHAOS_CONNECTIONS=${2:-64} TS_CHAOS_SEED=${3:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')} \
  TS_CHAOS_GARBAGE=1 "$bin" --gtest_filter='Chaos.*'
