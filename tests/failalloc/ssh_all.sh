#!/usr/bin/env bash
# The long allocation-failure run of the SSH path: Connect through the tunnel with every allocation
# point failing in turn (the suite fails every 5th). Build folder as argument (default build-asan).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-asan}
cmake --build "$build" -j "${JOBS:-2}" --target failalloc_tests Ts_PTP_IP ts_sshlib >/dev/null
TS_FAILALLOC_SSH_STRIDE=1 "$build/tests/failalloc_tests" --gtest_filter='FailAllocStream.SshConnect*'
