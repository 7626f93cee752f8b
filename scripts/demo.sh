#!/usr/bin/env bash
# Runs the main job on the embedded default: the simulated world (attach-sim) and the manager.
# Installs what it needs and builds first (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target auto-attach-manager attach-sim

work=$(mktemp -d)
cleanup() {
  [ -n "${mgr_pid:-}" ] && kill "$mgr_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "demo: $*" >&2; }

say "starting the simulated world (supervisor + ${WORKLOAD_CLUSTERS:-3} workload clusters) in $work"
# The management-service simulator answers on 127.0.0.1:443 (needs root, as the demo runs).
"$build_dir/sim/attach-sim" serve --dir "$work" --workload-clusters "${WORKLOAD_CLUSTERS:-3}" \
  --service-host "${SERVICE_HOST:-127.0.0.1}" &
sim_pid=$!
for _ in $(seq 1 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { say "attach-sim did not become ready"; exit 1; }
export KUBECONFIG="$work/supervisor.kubeconfig" POD_NAMESPACE=${POD_NAMESPACE:-auto-attach}

kubectl create namespace "$POD_NAMESPACE" >&2
kubectl create namespace team-a >&2
kubectl label namespace team-a orgID=org-1 projectID=project-1 >&2
for i in 0 1 2; do
  kubectl apply -f - >&2 <<YAML
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata:
  name: wc-$i
  namespace: team-a
YAML
done

say "configuring the controller: service host, CA and refresh token from the simulator"
kubectl create configmap auto-attach-config -n "$POD_NAMESPACE" \
  --from-literal=hostname="$(cat "$work/service/host")" >&2
kubectl create secret generic auto-attach-secret -n "$POD_NAMESPACE" \
  --from-file=caCert="$work/service/ca.pem" --from-file=refreshToken="$work/service/refresh-token" >&2

say "starting auto-attach-manager for ${DEMO_SECONDS:-10}s (JSON log lines follow)"
set +e
"$build_dir/cmd/manager/auto-attach-manager" &
mgr_pid=$!
sleep "${DEMO_SECONDS:-10}"
say "what the manager set up in the supervisor cluster:"
kubectl get configmaps,secrets,leases -n "$POD_NAMESPACE" >&2
kubectl get clusters.cluster.x-k8s.io -A >&2
say "stopping the manager with SIGTERM"
kill -TERM "$mgr_pid" 2>/dev/null
wait "$mgr_pid"
status=$?
mgr_pid=
say "auto-attach-manager exited with status $status"
say "not built yet: the cluster controller and cluster operations, so no cluster is attached in this demo"
