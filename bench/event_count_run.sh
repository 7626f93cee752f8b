#!/usr/bin/env bash
# Kubernetes Events the real manager records for N clusters over one simulated hour of resyncs:
# the world (attach-sim) with N workload clusters, every cluster attached by manifest, then one
# hour under AA_TIME_SCALE (15-minute resyncs, 30-second requeues, 60-second polls all scaled).
# Events are counted with kubectl: objects and the sum of their counts, after the attach and
# after the hour. Runs in a network namespace of its own (the service binds 127.0.0.1:443).
#   bench/event_count_run.sh [CLUSTERS=50] [TIME_SCALE=0.005]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${EVENT_RUN_NETNS:-}" ]; then
  exec unshare -n env EVENT_RUN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=${BUILD_DIR:-build}
n=${1:-50}
scale=${2:-0.005}
work=$(mktemp -d)
cleanup() {
  [ -n "${mgr_pid:-}" ] && kill "$mgr_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/attach-sim" serve --dir "$work" --workload-clusters "$n" --service-host 127.0.0.1 \
  --agent-delay-ms 100 2> "$work/sim.log" &
sim_pid=$!
for _ in $(seq 600); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "attach-sim did not start" >&2; exit 1; }
export KUBECONFIG="$work/supervisor.kubeconfig"
"$build/sim/attach-sim" seed --dir "$work" --clusters "$n" --namespaces 5 > /dev/null
kubectl create namespace auto-attach > /dev/null
kubectl -n auto-attach create configmap auto-attach-config --from-literal=hostname="$(cat "$work/service/host")" > /dev/null
kubectl -n auto-attach create secret generic auto-attach-secret --from-file=caCert="$work/service/ca.pem" \
  --from-file=refreshToken="$work/service/refresh-token" > /dev/null

POD_NAMESPACE=auto-attach AA_TIME_SCALE=$scale "$build/cmd/manager/auto-attach-manager" 2> "$work/manager.log" &
mgr_pid=$!

# "objects total-count" of the Events on Clusters.
events() {
  kubectl get events -A -o jsonpath='{range .items[?(@.involvedObject.kind=="Cluster")]}{.count}{"\n"}{end}' |
    awk '{o++; c+=$1} END {printf "%d %d\n", o, c}'
}
attached() { kubectl get events -A -o jsonpath='{range .items[?(@.reason=="Attached")]}{.count}{"\n"}{end}' | wc -l; }

start=$(date +%s)
until [ "$(attached)" -ge "$n" ]; do
  [ $(( $(date +%s) - start )) -lt 600 ] || { echo "not every cluster attached within 600 s" >&2; exit 1; }
  sleep 1
done
read -r o1 c1 < <(events)
hour=$(awk -v s="$scale" 'BEGIN {printf "%.1f", 3600 * s}')
sleep "$hour"
read -r o2 c2 < <(events)
echo "$n clusters, AA_TIME_SCALE=$scale (one hour = $hour s)"
echo "after the attach: $o1 Event objects, $c1 occurrences ($(awk -v o="$o1" -v n="$n" 'BEGIN {printf "%.1f", o / n}') objects per cluster)"
echo "one hour of resyncs later: $o2 Event objects, $c2 occurrences (+$(( o2 - o1 )) objects, +$(( c2 - c1 )) occurrences)"
kubectl get events -A -o jsonpath='{range .items[*]}{.reason}{"\n"}{end}' | sort | uniq -c
