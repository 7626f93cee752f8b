#!/usr/bin/env bash
# The soak (not in ctest): SOAK_MINUTES (default 30) minutes of churn at AA_TIME_SCALE 0.005 against
# one manager and one world, with a fixed seed (SOAK_SEED, default 17): clusters added and deleted,
# the namespace filter edited, a flag flipped, service faults and token revocations injected. Every
# minute the faults are cleared and the invariants checked (one READY record per eligible cluster,
# none for the others, no secret in any log); the manager's RSS, descriptors and threads are printed
# as a Markdown table row; at the first failed check the manager's whole log goes to SOAK_LOG
# (default ./soak-manager.log). Needs root (the service listens on 127.0.0.1:443) and runs in a network
# namespace of its own where the machine allows one.
#
#   test/fault/soak.sh [BUILD_DIR]        e.g. SOAK_MINUTES=10 test/fault/soak.sh build
# SOAK_MANAGER_VIA runs the manager under a launcher that execs it, e.g. a heap profile of the run:
#   SOAK_MANAGER_VIA="/usr/bin/env LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so
#     DUMP_HEAPTRACK_OUTPUT=/tmp/soak.heaptrack" test/fault/soak.sh build
set -euo pipefail
build=${1:-build}
bin=$build/test/fault/fault_test
[ -x "$bin" ] || { echo "build the fault_test target first: cmake --build $build --target fault_test" >&2; exit 2; }
export SOAK_MINUTES=${SOAK_MINUTES:-30} SOAK_SEED=${SOAK_SEED:-17} SOAK_LOG=${SOAK_LOG:-$PWD/soak-manager.log}
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_filter=Soak.Churn' "$bin"
fi
exec "$bin" --gtest_filter=Soak.Churn
