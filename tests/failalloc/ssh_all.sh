#!/usr/bin/env bash
# The allocation-failure runs of the SSH path, one line per allocation point: Connect through the tunnel
# with each of the adaptor's C++ allocations on the host's thread failing in turn, then each of the SSH
# library's session blocks; what each gave, whether anything was left behind and whether the next
# Connect works. Build folder as argument (default build-asan, whose leak check runs at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-asan}
cmake --build "$build" -j "${JOBS:-2}" --target failalloc_tests Ts_PTP_IP ts_sshlib >/dev/null
TS_FAILALLOC_SSH_STRIDE=1 TS_FAILALLOC_SSH_TABLE=1 "$build/tests/failalloc_tests" \
  --gtest_filter='FailAllocStream.Ssh*'
