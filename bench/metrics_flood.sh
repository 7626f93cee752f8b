#!/usr/bin/env bash
# The real manager's metrics endpoint under a flood of made-up bearer tokens: attach-sim serves
# the supervisor (RBAC), a service account bound to a role that may get /metrics scrapes once a
# second, and 16 connections send random tokens for 20 s (bench/metrics_flood.cc). Prints the
# TokenReviews and SubjectAccessReviews a second that reached the supervisor, the scraper's
# results and the manager's sampled refusal lines.
# Runs in a network namespace of its own (the manager binds :8443 and :8081).
#   bash bench/metrics_flood.sh [SECONDS=20] [CONNECTIONS=16]
# BUILD_DIR (default build) gives attach-sim and metrics_flood; MANAGER_BIN another manager
# binary (for example one built from an older tree). Needs kubectl and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${METRICS_FLOOD_NETNS:-}" ]; then
  exec unshare -n env METRICS_FLOOD_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=${BUILD_DIR:-build}
secs=${1:-20}
conns=${2:-16}
sim_bin="$build/sim/attach-sim"
mgr_bin=${MANAGER_BIN:-$build/cmd/manager/auto-attach-manager}
flood_bin="$build/bench/metrics_flood"
top=$(mktemp -d)
sim_pid="" mgr_pid=""
cleanup() {
  [ -n "$mgr_pid" ] && kill "$mgr_pid" 2>/dev/null && wait "$mgr_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT

dir="$top/world"
"$sim_bin" serve --dir "$dir" --workload-clusters 0 --authorization rbac 2>"$top/sim.log" &
sim_pid=$!
for _ in $(seq 300); do [ -f "$dir/ready" ] && break; sleep 0.1; done
[ -f "$dir/ready" ] || { echo "attach-sim did not start"; cat "$top/sim.log"; exit 1; }
export KUBECONFIG="$dir/supervisor.kubeconfig"

kubectl create namespace auto-attach >/dev/null
kubectl -n auto-attach create serviceaccount metrics-reader >/dev/null
kubectl create clusterrole metrics-reader --verb=get --non-resource-url=/metrics >/dev/null
kubectl create clusterrolebinding metrics-reader --clusterrole=metrics-reader \
  --serviceaccount=auto-attach:metrics-reader >/dev/null
"$sim_bin" token --dir "$dir" --service-account auto-attach/metrics-reader >"$top/token"

POD_NAMESPACE=auto-attach "$mgr_bin" 2>"$top/manager.log" &
mgr_pid=$!
for _ in $(seq 300); do
  code=$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/metrics || true)
  [ "$code" = 401 ] && break
  sleep 0.1
done
[ "$code" = 401 ] || { echo "the manager's metrics endpoint did not come up"; tail -5 "$top/manager.log"; exit 1; }

# utime + stime of a process, in seconds.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz}' "/proc/$1/stat"; }
echo "manager: $mgr_bin"
mgr_cpu0=$(cpu_s "$mgr_pid") sim_cpu0=$(cpu_s "$sim_pid")
"$flood_bin" --kubeconfig "$KUBECONFIG" --token-file "$top/token" --seconds "$secs" --connections "$conns"
echo "CPU during the run: manager $(awk -v a="$mgr_cpu0" -v b="$(cpu_s "$mgr_pid")" 'BEGIN {printf "%.1f", b - a}') s," \
  "attach-sim (the API server) $(awk -v a="$sim_cpu0" -v b="$(cpu_s "$sim_pid")" 'BEGIN {printf "%.1f", b - a}') s"
lines=$(grep -c 'Refusing metrics requests over the review budget' "$top/manager.log" || true)
echo "manager log: $(wc -l <"$top/manager.log") lines, $lines refusal lines"
grep 'Refusing metrics requests over the review budget' "$top/manager.log" | head -3 || true
