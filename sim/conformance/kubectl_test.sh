#!/usr/bin/env bash
# Drives attach-sim with kubectl the way people and the controller's tooling use it.
# Usage: kubectl_test.sh ATTACH_SIM_BINARY
set -uo pipefail
sim_bin=$1
if ! command -v kubectl >/dev/null 2>&1; then
  echo "SKIP: kubectl is not installed"
  exit 77
fi
work=$(mktemp -d /tmp/sim-kubectl.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill -KILL "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect NAME WANT GOT
expect() { if [ "$2" != "$3" ]; then fail "$1: want [$2] got [$3]"; else echo "ok: $1"; fi; }
# contains NAME NEEDLE HAYSTACK
contains() { if ! grep -qF -- "$2" <<<"$3"; then fail "$1: [$2] not in [$3]"; else echo "ok: $1"; fi; }

"$sim_bin" serve --dir "$work/world" --workload-clusters 2 --capi-version both >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/world/ready" ] && break; sleep 0.1; done
[ -f "$work/world/ready" ] || { cat "$work/sim.log"; echo "FAIL: attach-sim never became ready"; exit 1; }
export KUBECONFIG=$work/world/supervisor.kubeconfig
k() { kubectl --request-timeout=10s "$@"; }

# Discovery.
contains "get ns" "default" "$(k get ns -o name)"
versions=$(k api-versions)
contains "api-versions v1beta2" "cluster.x-k8s.io/v1beta2" "$versions"
contains "api-versions v1beta1" "cluster.x-k8s.io/v1beta1" "$versions"
contains "api-versions rbac" "rbac.authorization.k8s.io/v1" "$versions"
resources=$(k api-resources --no-headers)
contains "api-resources clusters" "cluster.x-k8s.io/v1beta2" "$(grep '^clusters ' <<<"$resources")"
contains "api-resources leases" "coordination.k8s.io/v1" "$(grep '^leases ' <<<"$resources")"
expect "preferred Cluster version" "cluster.x-k8s.io/v1beta2" "$(k api-resources --api-group=cluster.x-k8s.io --no-headers | awk '{print $3}')"

# Create, get -o json, apply twice (patch), label, patch.
cat >"$work/cm.yaml" <<'YAML'
apiVersion: v1
kind: ConfigMap
metadata: {name: conf, namespace: default, labels: {app: demo}}
data: {a: "1", b: "2"}
YAML
expect "create" "configmap/conf created" "$(k create -f "$work/cm.yaml")"
expect "get -o json" '{"a":"1","b":"2"}' "$(k get cm conf -o json | /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["data"], separators=(",",":")))')"
contains "create again" "AlreadyExists" "$(k create -f "$work/cm.yaml" 2>&1)"
k delete cm conf >/dev/null
expect "apply (create)" "configmap/conf created" "$(k apply -f "$work/cm.yaml")"
sed -i 's/a: "1", b: "2"/a: "10"/' "$work/cm.yaml"
expect "apply (patch)" "configmap/conf configured" "$(k apply -f "$work/cm.yaml")"
expect "apply removed key" '{"a":"10"}' "$(k get cm conf -o jsonpath='{.data}')"
expect "apply unchanged" "configmap/conf unchanged" "$(k apply -f "$work/cm.yaml")"
contains "last-applied kept" '"a":"10"' "$(k get cm conf -o jsonpath='{.metadata.annotations.kubectl\.kubernetes\.io/last-applied-configuration}')"
expect "label" "configmap/conf labeled" "$(k label cm conf tier=web)"
expect "select by label" "configmap/conf" "$(k get cm -l 'app=demo,tier in (web,db)' -o name)"
expect "patch strategic" "configmap/conf patched" "$(k patch cm conf -p '{"data":{"c":"3"}}')"
expect "patch merge" "configmap/conf patched" "$(k patch cm conf --type=merge -p '{"data":{"a":null}}')"
expect "patch json" "configmap/conf patched" "$(k patch cm conf --type=json -p '[{"op":"add","path":"/data/d","value":"4"}]')"
expect "patched data" '{"c":"3","d":"4"}' "$(k get cm conf -o jsonpath='{.data}')"

# apply of a Deployment: container list merged by name.
cat >"$work/deploy.yaml" <<'YAML'
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - {name: main, image: "nginx:1"}
      - {name: side, image: "busybox:1"}
YAML
k apply -f "$work/deploy.yaml" >/dev/null
sed -i 's/nginx:1/nginx:2/; /name: side/d' "$work/deploy.yaml"
expect "apply deployment" "deployment.apps/web configured" "$(k apply -f "$work/deploy.yaml")"
expect "containers after apply" "main=nginx:2;" "$(k get deploy web -o jsonpath='{range .spec.template.spec.containers[*]}{.name}={.image};{end}')"

# get -w sees ADDED, MODIFIED, DELETED.
k get cm -w --output-watch-events --no-headers >"$work/watch.out" 2>&1 &
watch_pid=$!
sleep 1
k create cm watched >/dev/null
k label cm watched x=y >/dev/null
k delete cm watched >/dev/null
sleep 1
kill "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
watched=$(awk '$2 == "watched" {print $1}' "$work/watch.out" | tr '\n' ' ')
expect "get -w events" "ADDED MODIFIED DELETED " "$watched"
k get cm -w -o name >"$work/watch-table.out" 2>&1 &
watch_pid=$!
sleep 1
k create cm watched2 >/dev/null
sleep 1
kill "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
contains "get -w table output" "configmap/watched2" "$(cat "$work/watch-table.out")"

# Delete without and with finalizers; kubectl wait for deletion.
expect "delete" 'configmap "watched2" deleted' "$(k delete cm watched2)"
k create cm held >/dev/null
k patch cm held --type=merge -p '{"metadata":{"finalizers":["example.com/hold"]}}' >/dev/null
expect "delete with finalizer" 'configmap "held" deleted' "$(k delete cm held --wait=false)"
if [ -z "$(k get cm held -o jsonpath='{.metadata.deletionTimestamp}')" ]; then fail "deletionTimestamp set"; else echo "ok: deletionTimestamp set"; fi
k wait --for=delete cm/held --timeout=10s >"$work/wait.out" 2>&1 &
wait_pid=$!
sleep 0.5
k patch cm held --type=json -p '[{"op":"remove","path":"/metadata/finalizers"}]' >/dev/null
if wait "$wait_pid"; then echo "ok: wait --for=delete"; else fail "wait --for=delete: $(cat "$work/wait.out")"; fi
contains "gone" "NotFound" "$(k get cm held 2>&1)"

# Cluster API Cluster: status through the subresource; kubectl wait on a condition.
cat >"$work/cluster.yaml" <<'YAML'
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: c1, namespace: default}
spec: {paused: false}
YAML
k apply -f "$work/cluster.yaml" >/dev/null
k wait --for=condition=Ready cluster/c1 --timeout=10s >"$work/wait2.out" 2>&1 &
wait_pid=$!
sleep 0.5
k patch cluster c1 --subresource=status --type=merge -p '{"status":{"conditions":[{"type":"Ready","status":"True"}]}}' >/dev/null
if wait "$wait_pid"; then echo "ok: wait --for=condition"; else fail "wait --for=condition: $(cat "$work/wait2.out")"; fi
expect "same Cluster as v1beta1" "cluster.x-k8s.io/v1beta1" "$(k get clusters.v1beta1.cluster.x-k8s.io c1 -o jsonpath='{.apiVersion}')"

# CRD apply, then its custom resources.
cat >"$work/crd.yaml" <<'YAML'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  names: {kind: Widget, plural: widgets, singular: widget, shortNames: [wg]}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
YAML
cat >"$work/wg.yaml" <<'YAML'
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {refName: alpha, size: 1}
YAML
k apply -f "$work/crd.yaml" >/dev/null
expect "crd established" "customresourcedefinition.apiextensions.k8s.io/widgets.example.com condition met" \
  "$(k wait --for=condition=Established crd/widgets.example.com --timeout=10s)"
expect "cr apply" "widget.example.com/w1 created" "$(k apply -f "$work/wg.yaml")"
sed -i 's/size: 1/size: 2/' "$work/wg.yaml"
expect "cr apply again" "widget.example.com/w1 configured" "$(k apply -f "$work/wg.yaml")"
expect "cr by short name" "2" "$(k get wg w1 -o jsonpath='{.spec.size}')"
expect "cr field selector" "widget.example.com/w1" "$(k get widgets --field-selector spec.refName=alpha -o name)"

# Workload clusters are separate API servers.
wc=$work/world/wc-1.kubeconfig
expect "workload namespaces" "default" "$(kubectl --kubeconfig "$wc" get ns default -o jsonpath='{.metadata.name}')"
contains "workload has no supervisor objects" "NotFound" "$(kubectl --kubeconfig "$wc" get cm conf 2>&1)"
contains "workload has no Cluster API" "doesn't have a resource type" "$(kubectl --kubeconfig "$wc" get clusters 2>&1)"

# Fault injection through the admin endpoint.
echo '{"failNext":{"resource":"secrets","count":1,"code":503}}' >"$work/fault.json"
k create --raw /sim/v1/faults -f "$work/fault.json" >/dev/null
contains "injected failure" "injected failure" "$(k get secrets 2>&1)"
contains "after the failure" "No resources found" "$(k get secrets 2>&1)"

# Namespace deletion removes its contents.
k create ns scratch >/dev/null
k create cm x -n scratch >/dev/null
expect "delete namespace" 'namespace "scratch" deleted' "$(k delete ns scratch --timeout=10s)"
contains "namespace gone" "NotFound" "$(k get ns scratch 2>&1)"

# SIGTERM: exit 0 within 2 s.
start=$(date +%s%N)
kill -TERM "$sim_pid"
for _ in $(seq 20); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sim_pid" 2>/dev/null; then
  fail "attach-sim still running 2 s after SIGTERM"
else
  wait "$sim_pid"
  expect "exit status after SIGTERM" "0" "$?"
  echo "stopped in $(( ($(date +%s%N) - start) / 1000000 )) ms"
fi
sim_pid=

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"; echo "--- attach-sim log"; cat "$work/sim.log"
  exit 1
fi
echo "all kubectl checks passed"
