#!/usr/bin/env bash
# Runs the main job on the embedded default: the simulated world (attach-sim) and the manager.
# Installs what it needs and builds first (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target auto-attach-manager $( [ -d sim ] && echo attach-sim )

work=$(mktemp -d)
cleanup() {
  [ -n "${mgr_pid:-}" ] && kill "$mgr_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sim_bin="$build_dir/sim/attach-sim"
if [ ! -x "$sim_bin" ]; then
  echo "demo: the simulated world (attach-sim) is not part of this build yet." >&2
  echo "demo: running the manager alone: it parses its flags, then stops because the controller" >&2
  echo "demo: manager (cache, controllers, leader election) is not built yet." >&2
  set +e
  "$build_dir/cmd/manager/auto-attach-manager" --force-detach-threshold=10m --disconnect-threshold=30m
  echo "demo: auto-attach-manager exited with status $?" >&2
  exit 0
fi

echo "demo: starting the simulated world in $work" >&2
"$sim_bin" serve --dir "$work" --workload-clusters "${WORKLOAD_CLUSTERS:-3}" &
sim_pid=$!
for _ in $(seq 1 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "demo: attach-sim did not become ready" >&2; exit 1; }
kubectl --kubeconfig "$work/supervisor.kubeconfig" get namespaces >&2 || true

export KUBECONFIG="$work/supervisor.kubeconfig" POD_NAMESPACE=${POD_NAMESPACE:-auto-attach}
echo "demo: starting auto-attach-manager (Ctrl-C to stop; runs for ${DEMO_SECONDS:-20}s)" >&2
set +e
"$build_dir/cmd/manager/auto-attach-manager" &
mgr_pid=$!
sleep "${DEMO_SECONDS:-20}"
kill -TERM "$mgr_pid" 2>/dev/null
wait "$mgr_pid"
echo "demo: auto-attach-manager exited with status $?" >&2
