#!/usr/bin/env bash
# The fault cases too long for ctest: leader failover with two managers, each in its own network
# namespace behind fault-netns-relay (it waits out the product's real 75 s lease). Needs root.
#
#   test/fault/long.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
bin=$build/test/fault/fault_test
[ -x "$bin" ] || { echo "build the fault_test target first: cmake --build $build --target fault_test" >&2; exit 2; }
export FAULT_LONG=1
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_filter=Failover.*' "$bin"
fi
exec "$bin" --gtest_filter='Failover.*'
