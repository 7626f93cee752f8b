#!/usr/bin/env bash
# kubectl auto-attach on a large supervisor: for each fleet size, the wall time, CPU and peak RSS of
# `status` and of `plan` (one namespace excluded), and the requests each made to the supervisor
# (the emulator's own count): one list per kind, however many Clusters there are.
# Each Cluster has one Event of the controller's, as after an attach. Runs in a network namespace
# of its own. Needs the build's attach-sim and kubectl-auto_attach, kubectl (to seed), jq, GNU time.
#   bench/plugin_run.sh [SIZES="1000 10000"]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${PLUGIN_RUN_NETNS:-}" ]; then
  exec unshare -n env PLUGIN_RUN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=${BUILD_DIR:-build}
sizes=${1:-1000 10000}
sim_bin="$build/sim/attach-sim"
plugin_bin="$(pwd)/$build/cmd/kubectl-auto_attach/kubectl-auto_attach"
top=$(mktemp -d)
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$top"; }
trap cleanup EXIT

# The supervisor's requests so far, as {"resource": count}.
requests() { kubectl get --raw /sim/v1/requests | jq -c '.supervisor.byResource'; }
# The requests made between two snapshots, summed and by resource.
delta() {
  jq -n -r --argjson a "$1" --argjson b "$2" \
    '($b | with_entries(.value -= ($a[.key] // 0)) | with_entries(select(.value > 0))) as $d
     | "\([$d[]] | add // 0) requests \($d | tojson)"'
}
# run LABEL ARGS...: the plugin, timed.
run() {
  local label=$1
  shift
  local before after
  before=$(requests)
  # The binary itself, so that the figures are the plugin's and not kubectl's, which only finds
  # and execs it (e2e_plugin_* run it through kubectl).
  /usr/bin/time -f '%e s wall, %U s user, %S s sys, peak RSS %M KiB' -o "$top/time" \
    "$plugin_bin" "$@" > "$top/out" 2> "$top/err" || [ $? -eq 2 ]
  after=$(requests)
  printf '   %-7s %s; %s; output %s lines\n' "$label" "$(tail -n1 "$top/time")" "$(delta "$before" "$after")" "$(wc -l < "$top/out")"
}

echo "== $(date -u +%FT%TZ) kubectl auto-attach on large supervisors; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  dir="$top/world-$n"
  mkdir -p "$dir"
  "$sim_bin" serve --dir "$dir" --workload-clusters "$n" 2> "$dir/sim.log" &
  sim_pid=$!
  for _ in $(seq 600); do [ -f "$dir/ready" ] && break; sleep 0.1; done
  [ -f "$dir/ready" ] || { echo "attach-sim did not start" >&2; exit 1; }
  export KUBECONFIG="$dir/supervisor.kubeconfig"
  "$sim_bin" seed --dir "$dir" --clusters "$n" --namespaces 50 > /dev/null
  kubectl create namespace auto-attach > /dev/null
  kubectl -n auto-attach create configmap auto-attach-config --from-literal=hostname=service.example > /dev/null
  # One Event per Cluster, as the controller writes them.
  kubectl get clusters.cluster.x-k8s.io -A -o json | jq -c '{apiVersion: "v1", kind: "List", items: [.items[] | {
      apiVersion: "v1", kind: "Event",
      metadata: {name: (.metadata.name + ".attached"), namespace: .metadata.namespace},
      involvedObject: {apiVersion: .apiVersion, kind: "Cluster", namespace: .metadata.namespace, name: .metadata.name},
      reason: "Attached", type: "Normal", message: "Attached to the management service: its agent reports READY",
      source: {component: "auto-attach-controller"}, lastTimestamp: "2026-12-18T10:00:00Z", count: 1}]}' > "$dir/events.json"
  kubectl create --validate=false -f "$dir/events.json" > /dev/null
  printf 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: auto-attach-config\n  namespace: auto-attach\ndata:\n  hostname: service.example\n  exclusions: |\n    - namespace: ns-0\n' > "$dir/plan.yaml"
  echo "-- $n Clusters over 50 namespaces, $n Events"
  run status status -A
  run json status -A -o json
  run plan plan -f "$dir/plan.yaml"
  grep -m1 "would be detached" "$top/out" | cut -c1-60 | sed 's/^/           /'
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
done
