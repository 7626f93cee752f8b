#!/usr/bin/env bash
# The leader cut off from the network (every packet dropped in its namespace, so connections hang)
# for each partition length, with a standby beside it: whether it kept its lease, how soon after
# the heal it renewed, when it stopped leading and the standby took over when it did not, and the
# longest time its only cluster worker was held by one request (it was waiting on the service when
# the cut came). One markdown row per length; each run is a fresh world (bench/partition_bench.cc).
#   bench/partition_run.sh [LEASE_TIMINGS=75s,70s,3s] [LENGTHS="10 30 60 90"]
# PARTITION_MANAGER_BIN: measure another manager binary (for example a build before a change).
# Needs root, nft, nsenter and jq, and the build's partition_bench, attach-sim, auto-attach-manager.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
timings=${1:-75s,70s,3s}
lengths=${2:-10 30 60 90}
bin="$build/bench/partition_bench"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target partition_bench)" >&2; exit 1; }

ms() { if [ "$1" = null ]; then echo "-"; else awk -v v="$1" 'BEGIN {printf "%.1f s", v / 1000}'; fi; }
echo "lease timings $timings; manager ${PARTITION_MANAGER_BIN:-$build/cmd/manager/auto-attach-manager}"
echo
echo "| partition | lease kept | heal to first renewal | leader stopped / standby took over (from the cut) | longest worker hold by one request | worker's failed calls |"
echo "|---|---|---|---|---|---|"
for s in $lengths; do
  log=$(mktemp)
  # A network namespace per run: the service binds 127.0.0.1:443 and the managers :8443.
  if ! PARTITION_SECONDS=$s PARTITION_LEASE_TIMINGS=$timings \
      unshare -n sh -c 'ip link set lo up && exec "$0" --gtest_brief=1' "$bin" >"$log" 2>&1; then
    echo "| ${s} s | run failed (see $log) | | | | |"
    continue
  fi
  r=$(sed -n 's/^RESULT //p' "$log")
  rm -f "$log"
  kept=$(jq -r '.leaseKept' <<<"$r")
  renew=$(ms "$(jq -r '.healToRenewalMs' <<<"$r")")
  stopped="$(ms "$(jq -r '.leaderLostAfterCutMs' <<<"$r")") / $(ms "$(jq -r '.standbyTookOverAfterCutMs' <<<"$r")")"
  held=$(ms "$(jq -r '.workerLongestHeldMs' <<<"$r")")
  fails=$(jq -r '.workerFailures' <<<"$r")
  echo "| ${s} s | $([ "$kept" = true ] && echo yes || echo no) | $renew | $stopped | $held | $fails |"
done
