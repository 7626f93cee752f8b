#!/usr/bin/env bash
# Runs the main job on the embedded default: the simulated world (attach-sim) and the manager,
# with a mixed set of clusters whose whole story (attach by manifest and by package, a cluster
# that becomes ready, one filtered out, one skipped, a graceful detach, a forced delete and a
# feature-flag change) plays out in about two minutes under compressed time.
# Installs what it needs and builds first (idempotent).
#   DEMO_SECONDS       how long the story runs (default 120)
#   WORKLOAD_CLUSTERS  workload clusters in the world (default 6; the story uses the first six)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target auto-attach-manager attach-sim kubectl-auto_attach

demo_seconds=${DEMO_SECONDS:-120}
clusters=${WORKLOAD_CLUSTERS:-6}
[ "$clusters" -ge 1 ] || clusters=1
time_scale=${AA_TIME_SCALE:-0.02}   # 30 s requeue -> 0.6 s, 15 min resync -> 18 s, 5 min -> 6 s

work=$(mktemp -d)
cleanup() {
  [ -n "${mon_pid:-}" ] && { touch "$work/monitor.stop"; wait "$mon_pid" 2>/dev/null || true; }
  [ -n "${mgr_pid:-}" ] && kill "$mgr_pid" 2>/dev/null || true
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${DEMO_KEEP:-}" ] && echo "demo: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

say() { echo "demo: $*" >&2; }
tty=0; [ -t 1 ] && tty=1
start=$(date +%s)
story() {
  local line
  line="$(printf '+%3ss  %s' "$(( $(date +%s) - start ))" "$*")"
  echo "$line" >> "$work/story.txt"
  [ "$tty" = 1 ] || echo "story: $line"
}

say "starting the simulated world (supervisor + $clusters workload clusters) in $work"
# The management-service simulator answers on 127.0.0.1:443 (needs root, as the demo runs).
"$build_dir/sim/attach-sim" serve --dir "$work" --workload-clusters "$clusters" \
  --service-host "${SERVICE_HOST:-127.0.0.1}" --agent-delay-ms 1500 2> "$work/sim.log" &
sim_pid=$!
for _ in $(seq 1 200); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { say "attach-sim did not become ready"; cat "$work/sim.log" >&2; exit 1; }
export KUBECONFIG="$work/supervisor.kubeconfig" POD_NAMESPACE=${POD_NAMESPACE:-auto-attach}
# kubectl finds the plugin on the PATH, as an operator's installed copy would be found.
mkdir -p "$work/bin" && ln -sf "$(pwd)/$build_dir/cmd/kubectl-auto_attach/kubectl-auto_attach" "$work/bin/"
export PATH="$work/bin:$PATH"
plugin() {  # plugin ARGS...: `kubectl auto-attach ARGS`, shown; its exit status is reported, not fatal
  echo; echo "\$ kubectl auto-attach $*"
  local rc=0
  kubectl auto-attach "$@" --controller-namespace "$POD_NAMESPACE" || rc=$?
  echo "(exit status $rc)"
}
k() { kubectl "$@" >> "$work/kubectl.log" 2>&1; }
admin() {  # admin METHOD PATH [JSON]
  curl -sS --cacert "$work/service/ca.pem" -H "X-Sim-Admin-Token: $(cat "$work/service/admin-token")" \
    -H 'Content-Type: application/json' -X "$1" "https://$(cat "$work/service/host")$2" ${3:+-d "$3"} \
    >> "$work/admin.log" 2>&1
}
kapp() {  # kapp WORKLOAD_INDEX INSTALLED
  echo "{\"installed\": $2, \"packageVersions\": [\"1.0.0\", \"1.2.0\"]}" > "$work/kapp-$1.json"
  kubectl --kubeconfig "$work/wc-$1.kubeconfig" create --raw "/clusters/wc-$1/sim/v1/kapp-controller" -f "$work/kapp-$1.json" \
    >> "$work/kubectl.log" 2>&1
}
capi_status() {  # capi_status NAMESPACE NAME TRUE|FALSE
  k patch clusters.cluster.x-k8s.io "$2" -n "$1" --subresource=status --type=merge \
    -p "{\"status\":{\"conditions\":[{\"type\":\"ControlPlaneMachinesReady\",\"status\":\"$3\",\"lastTransitionTime\":\"2026-01-01T00:00:00Z\"}]}}"
}
# cluster NAMESPACE NAME WORKLOAD_INDEX READY PATH NOTE [LABEL]
cluster() {
  [ "$3" -lt "$clusters" ] || return 0
  k create secret generic "$2-kubeconfig" -n "$1" --from-file=value="$work/wc-$3.kubeconfig"
  local labels=""
  [ -n "${7:-}" ] && labels="
  labels:
    $7: \"\""
  kubectl apply -f - >> "$work/kubectl.log" 2>&1 <<YAML
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata:
  name: $2
  namespace: $1
  finalizers: [cluster.cluster.x-k8s.io]$labels
YAML
  capi_status "$1" "$2" "$4"
  echo "$1 $2 $5 $6" >> "$work/clusters.txt"
}

say "making the supervisor's objects as Cluster API would"
k create namespace "$POD_NAMESPACE"
k create namespace team-a
k label namespace team-a zandor-system-nolvar/organization-id=org-1 zandor-system-nolvar/project-id=project-1
k create namespace team-b
k label namespace team-b zandor-system-nolvar/organization-id=org-2 zandor-system-nolvar/project-id=project-2
# org-2 installs its agent as a kapp-controller package.
admin POST /_sim/features '{"org":"org-2","features":[{"name":"kelmar.agent.package","value":"enabled"},{"name":"kelmar.pellion.com/qarn-agent/repo","value":"registry.example/qarn-agent-repo:1.0"}]}'
cluster team-a web    0 True  manifest ready
cluster team-a db     1 False manifest not_ready_yet
cluster team-b edge   2 True  package  kapp_installed
cluster team-b batch  3 True  package  kapp_installed_later
cluster team-a legacy 4 True  manifest excluded_by_config
cluster team-a lab    5 True  manifest skip_label skip-qarn-attach.pellion.com
[ 2 -lt "$clusters" ] && kapp 2 true

k create configmap auto-attach-config -n "$POD_NAMESPACE" \
  --from-literal=hostname="$(cat "$work/service/host")" \
  --from-literal=exclusions="- namespace: team-a
  clusterName: legacy"
k create secret generic auto-attach-secret -n "$POD_NAMESPACE" \
  --from-file=caCert="$work/service/ca.pem" --from-file=refreshToken="$work/service/refresh-token"

say "starting auto-attach-manager (AA_TIME_SCALE=$time_scale; its JSON log goes to a file, shown in part at the end)"
start=$(date +%s)   # the story's clock starts with the manager
AA_TIME_SCALE=$time_scale "$build_dir/cmd/manager/auto-attach-manager" --force-detach-threshold=20s \
  2> "$work/manager.log" &
mgr_pid=$!
python3 scripts/demo_monitor.py "$work" "$work/manager.log" "$work/story.txt" "$work/clusters.txt" &
mon_pid=$!
story "manager started: web and edge attach; db is not ready; legacy is excluded; lab has the skip label"

at() {  # at SECONDS: wait until that many seconds into the story (scaled to DEMO_SECONDS)
  local target=$(( $1 * demo_seconds / 120 ))
  while [ $(( $(date +%s) - start )) -lt "$target" ]; do
    kill -0 "$mgr_pid" 2>/dev/null || { say "the manager stopped early"; tail -20 "$work/manager.log" >&2; exit 1; }
    sleep 0.5
  done
}

at 15; story "db becomes ready";                       capi_status team-a db True
at 25; story "kapp-controller installed on batch's cluster"; [ 3 -lt "$clusters" ] && kapp 3 true
at 50; story "web is excluded in the ConfigMap: the plan first, then the graceful detach"
cat > "$work/exclude-web.yaml" <<YAML
apiVersion: v1
kind: ConfigMap
metadata:
  name: auto-attach-config
  namespace: $POD_NAMESPACE
data:
  hostname: $(cat "$work/service/host")
  exclusions: |
    - namespace: team-a
      clusterName: legacy
    - namespace: team-a
      clusterName: web
YAML
plugin status
plugin plan -f "$work/exclude-web.yaml"
k apply -f "$work/exclude-web.yaml"
at 65; story "edge's Cluster is deleted: forced delete from the service"
k delete clusters.cluster.x-k8s.io edge -n team-b --wait=false
at 80; story "org-2 turns on the policy agent: the package installs are updated"
admin POST /_sim/features '{"org":"org-2","features":[{"name":"kelmar.agent.package","value":"enabled"},{"name":"kelmar.pellion.com/qarn-agent/repo","value":"registry.example/qarn-agent-repo:1.0"},{"name":"kelmar.policy.with-new-agent","value":"enabled"}]}'
at 120

touch "$work/monitor.stop"; wait "$mon_pid" 2>/dev/null || true; mon_pid=
plugin status --service
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$mgr_pid/status" 2>/dev/null || echo 0)
say "stopping the manager with SIGTERM"
kill -TERM "$mgr_pid" 2>/dev/null
set +e
wait "$mgr_pid"
status=$?
set -e
mgr_pid=

echo
echo "=== summary ==="
python3 - "$work" "$peak_kb" "$status" <<'PY'
import json, os, ssl, sys, urllib.request
work, peak_kb, status = sys.argv[1], int(sys.argv[2] or 0), sys.argv[3]
host = open(os.path.join(work, "service/host")).read().strip()
token = open(os.path.join(work, "service/admin-token")).read().strip()
ctx = ssl.create_default_context(cafile=os.path.join(work, "service/ca.pem"))
def admin(path):
    req = urllib.request.Request(f"https://{host}{path}", headers={"X-Sim-Admin-Token": token})
    with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
        return json.loads(r.read() or b"null")
records = admin("/_sim/records") or []
requests = admin("/_sim/requests") or []
events = admin("/_sim/events") or []
clusters = [l.split() for l in open(os.path.join(work, "clusters.txt")) if l.strip()]
present = {((r.get("fullName") or {}).get("supervisorNamespace"), (r.get("fullName") or {}).get("name")): r for r in records}
log = []
for l in open(os.path.join(work, "manager.log"), errors="replace"):
    try:
        log.append(json.loads(l))
    except ValueError:
        pass
errors = [l for l in log if l.get("level") == "error"]
said = lambda msg: {(l["cluster"]["namespace"], l["cluster"]["name"]) for l in log
                    if l.get("msg") == msg and isinstance(l.get("cluster"), dict)}
detached = said("Cluster detached successfully from KELMAR") | said(
    "Cluster is not eligible for auto attach, detaching it gracefully from KELMAR")
forced = said("Cluster CR is being deleted, proceeding with force deletion from KELMAR")
print(f"{'cluster':<16} {'set up as':<22} {'ends':<34}")
for ns, name, path, note in clusters:
    r = present.get((ns, name))
    if r:
        st = r.get("status") or {}
        end = f"{st.get('phase', '')} / {st.get('health', '')} ({path})"
    elif (ns, name) in forced:
        end = "record deleted (forced)"
    elif (ns, name) in detached:
        end = "detached gracefully, record gone"
    else:
        end = "never attached"
    print(f"{ns + '/' + name:<16} {note.replace('_', ' '):<22} {end:<34}")
ready = sum(1 for r in records if (r.get("status") or {}).get("phase") == "READY")
print()
gone = lambda keys: len([k for k in keys if k not in present])
print(f"attached (READY): {ready}   detached gracefully: {gone(detached - forced)}   deleted by force: {gone(forced)}")
print(f"requests to the service: {len(requests)}   ingest events: {len(events)}   error log lines: {len(errors)}")
print(f"peak memory of the manager: {peak_kb / 1024:.1f} MiB   manager exit status: {status}")
PY
echo
say "the manager's last log lines:"
tail -n 5 "$work/manager.log" >&2
