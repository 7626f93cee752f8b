#!/usr/bin/env bash
# The world contract's additions driven from outside, as tests and the demo drive them: `seed`,
# the kapp-controller control endpoint, the simulated kapp-controller and agent seen through
# kubectl, and the service's /_sim/agent.
# Usage: contract_test.sh ATTACH_SIM_BINARY
set -uo pipefail
sim_bin=$1
if ! command -v kubectl >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1; then
  echo "SKIP: kubectl or curl is not installed"
  exit 77
fi
ip=127.0.0.3
source "$(dirname "$0")/../../test/util/check.sh"
check_init sim-contract
py() { /usr/bin/python3 -c "$@"; }

"$sim_bin" serve --dir "$work/w" --workload-clusters 2 --capi-version both --service-host "$ip" \
  --agent-delay-ms 0 --kapp-controller none >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/w/ready" ] && break; sleep 0.1; done
[ -f "$work/w/ready" ] || { cat "$work/sim.log"; echo "FAIL: attach-sim never became ready"; exit 1; }
export KUBECONFIG=$work/w/supervisor.kubeconfig
k() { kubectl --request-timeout=10s "$@"; }
wc0() { kubectl --request-timeout=10s --kubeconfig "$work/w/wc-0.kubeconfig" "$@"; }

# ---- seed ----
out=$("$sim_bin" seed --dir "$work/w" --clusters 2 --org o1 --project p1)
contains "seed namespace" "namespace/ns-0 created" "$out"
contains "seed cluster" "cluster.cluster.x-k8s.io/wc-1 created in ns-0" "$out"
contains "seed secret" "secret/wc-0-kubeconfig created in ns-0" "$out"
again=$("$sim_bin" seed --dir "$work/w" --clusters 2 --org o1 --project p1)
expect "seed again changes nothing" 0 "$(grep -vc unchanged <<<"$again")"
expect "namespace labels" "o1/p1" "$(k get ns ns-0 -o jsonpath='{.metadata.labels.zandor-system-nolvar/organization-id}/{.metadata.labels.zandor-system-nolvar/project-id}')"
expect "finalizer" "cluster.cluster.x-k8s.io" "$(k get clusters.v1beta1.cluster.x-k8s.io -n ns-0 wc-0 -o jsonpath='{.metadata.finalizers[0]}')"
expect "ready for v1beta1" "True" "$(k get clusters.v1beta1.cluster.x-k8s.io -n ns-0 wc-1 -o jsonpath='{.status.conditions[?(@.type=="Ready")].status}')"
expect "ready for v1beta2" "True" "$(k get clusters.v1beta2.cluster.x-k8s.io -n ns-0 wc-1 -o jsonpath='{.status.conditions[?(@.type=="ControlPlaneMachinesReady")].status}')"
expect "kubeconfig secret" "$(cat "$work/w/wc-1.kubeconfig")" "$(k get secret -n ns-0 wc-1-kubeconfig -o jsonpath='{.data.value}' | base64 -d)"
"$sim_bin" seed --dir "$work/w" --clusters 1 --org o1 --project p1 --not-ready >/dev/null
expect "not ready" "False" "$(k get clusters.v1beta2.cluster.x-k8s.io -n ns-0 wc-0 -o jsonpath='{.status.conditions[?(@.type=="ControlPlaneMachinesReady")].status}')"

# ---- kapp-controller ----
expect "kapp not installed" "" "$(wc0 api-resources --api-group=packaging.carvel.dev --no-headers 2>/dev/null)"
echo '{"installed": true, "packageVersions": ["1.0.0", "1.1.0"]}' >"$work/kapp.json"
contains "install kapp" '"installed":true' "$(wc0 create --raw /clusters/wc-0/sim/v1/kapp-controller -f "$work/kapp.json")"
contains "served at once" "packageinstalls" "$(wc0 api-resources --api-group=packaging.carvel.dev --no-headers)"
contains "read back" '"packageVersions":["1.0.0","1.1.0"]' "$(wc0 get --raw /clusters/wc-0/sim/v1/kapp-controller)"
contains "bad body" "installed must be true or false" "$(echo '{"installed": 1}' | wc0 create --raw /clusters/wc-0/sim/v1/kapp-controller -f - 2>&1)"
wc0 create ns zandor-system-kelmar >/dev/null
cat >"$work/repo.yaml" <<'YAML'
apiVersion: packaging.carvel.dev/v1alpha1
kind: PackageRepository
metadata: {name: qarn-agent-repo, namespace: zandor-system-kelmar}
spec: {fetch: {imgpkgBundle: {image: registry.example/agent-bundle:1}}}
YAML
wc0 apply -f "$work/repo.yaml" >/dev/null
wc0 wait -n zandor-system-kelmar --for=condition=ReconcileSucceeded packagerepository/qarn-agent-repo --timeout=20s >/dev/null ||
  fail "repository never reconciled"
expect "packages by spec.refName" "agent.kelmar.pellion.com.1.0.0 agent.kelmar.pellion.com.1.1.0" \
  "$(wc0 get packages.data.packaging.carvel.dev -n zandor-system-kelmar --field-selector spec.refName=agent.kelmar.pellion.com -o jsonpath='{.items[*].metadata.name}')"

# ---- the service: /_sim/agent and the manifest agent ----
svc=$work/w/service
admin=$(cat "$svc/admin-token")
c() { curl -s --cacert "$svc/ca.pem" "$@"; }
expect "agent without admin token" 401 "$(c -o /dev/null -w '%{http_code}' -X POST -d '{}' "https://$ip/_sim/agent")"
expect "agent without name" 400 "$(c -o /dev/null -w '%{http_code}' -H "X-Sim-Admin-Token: $admin" -X POST -d '{}' "https://$ip/_sim/agent")"
expect "agent settings" '{"delayMs":null,"unresponsive":true}' \
  "$(c -H "X-Sim-Admin-Token: $admin" -X POST -d '{"org":"o1","namespace":"ns-9","name":"x","unresponsive":true}' "https://$ip/_sim/agent")"

provider=$(c -d "grant_type=refresh_token&refresh_token=$(cat "$svc/refresh-token")" "https://$ip/oauth/provider/token" |
  py 'import json,sys; print(json.load(sys.stdin)["access_token"])')
org=$(c -H "x-zandor-ambrel-tenant-context: o1" \
  -d "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=$provider" "https://$ip/oidc/oauth2/token" |
  py 'import json,sys; print(json.load(sys.stdin)["access_token"])')
record=$(c -H "Authorization: $org" -H "Content-Type: application/json" \
  -d '{"cluster":{"type":null,"fullName":{"name":"wc-1","orgId":"","supervisorNamespace":"ns-0"},"meta":null,"spec":{"projectId":"p1","proxyName":""},"status":null}}' \
  "https://$ip/kelmar/v1alpha1/clusters")
uid=$(py 'import json,sys; print(json.load(sys.stdin)["cluster"]["meta"]["uid"])' <<<"$record")
link=$(py 'import json,sys; print(json.load(sys.stdin)["cluster"]["status"]["installerLink"])' <<<"$record")
c -o "$work/manifest.yaml" "$link"
wc1() { kubectl --request-timeout=10s --kubeconfig "$work/w/wc-1.kubeconfig" "$@"; }
applied=$(wc1 apply -f "$work/manifest.yaml")
expect "manifest objects" 11 "$(wc -l <<<"$applied")"
# The controller's installer marks every object with the record's uid; the bootstrapper is what the agent reads.
wc1 annotate -n zandor-system-kelmar job/orvex-bootstrapper "run.drovik.zandor.com/agent-uid=$uid" >/dev/null
wc1 wait -n zandor-system-kelmar --for=condition=Complete job/orvex-bootstrapper --timeout=20s >/dev/null || fail "bootstrapper never completed"
phase=
for _ in $(seq 100); do
  phase=$(c -H "X-Sim-Admin-Token: $admin" "https://$ip/_sim/records" |
    py "import json,sys; print(''.join(r['status']['phase'] for r in json.load(sys.stdin) if r['meta']['uid']=='$uid'))")
  [ "$phase" = READY ] && break
  sleep 0.1
done
expect "record READY" READY "$phase"
expect "Agent resource" "cluster-agent" "$(wc1 get agents.clusters.kelmar.pellion.com -n zandor-system-kelmar -o jsonpath='{.items[*].metadata.name}')"

# ---- fault surfaces refuse what they cannot apply, with a 400 that says why ----
while IFS='|' read -r body message; do
  [ -z "$body" ] && continue
  reply=$(c -w ' %{http_code}' -H "X-Sim-Admin-Token: $admin" -X POST -d "$body" "https://$ip/_sim/faults")
  contains "service fault $body" "$message" "$reply"
  expect "service fault $body: 400" 400 "${reply##* }"
done <<'EOF2'
{"endpoint":"get-clustr","status":500}|endpoint must be one of: agent-token, create-cluster, delete-cluster, features, get-cluster, installer, org-token, provider-token, reattach
{"status":500}|endpoint must be one of
{"endpoint":"get-cluster","status":"500"}|status must be an integer from 0 to 599
{"endpoint":"get-cluster","status":42}|status must be an integer from 100 to 599
{"endpoint":"get-cluster","hang":"yes"}|hang must be true or false
{"endpoint":"get-cluster","reset":1}|reset must be true or false
{"endpoint":"get-cluster","latencyMs":-1}|latencyMs must be an integer from 0 to 600000
{"endpoint":"get-cluster","body":{"a":1}}|body must be a string
{"endpoint":"get-cluster","times":0}|times must be -1 (until cleared) or at least 1
{"endpoint":"get-cluster","stauts":500}|unknown field \"stauts\"
[1]|body must be a JSON object
EOF2
expect "service fault accepted" 200 \
  "$(c -o /dev/null -w '%{http_code}' -H "X-Sim-Admin-Token: $admin" -X POST -d '{"endpoint":"features","status":503,"times":1}' "https://$ip/_sim/faults")"
expect "service fault applied" 503 "$(c -o /dev/null -w '%{http_code}' -H "Authorization: $org" "https://$ip/kelmar/v1alpha1/iam/currentuser/features")"
contains "emulator fault refused" 'unknown field "latency" in the fault request' \
  "$(echo '{"latency": 5}' | wc0 create --raw /clusters/wc-0/sim/v1/faults -f - 2>&1)"

# ---- outage of the supervisor: connections reset, state kept ----
echo '{"outage": {"seconds": 600}}' >"$work/outage.json"
k create --raw /sim/v1/faults -f "$work/outage.json" >/dev/null
expect "outage: requests reset" 000 "$(curl -s -o /dev/null -w '%{http_code}' --cacert <(k config view --raw -o jsonpath='{.clusters[0].cluster.certificate-authority-data}' | base64 -d) "$(cat "$work/w/ready")/version")"
expect "outage: workload clusters unaffected" default "$(wc0 get ns default -o jsonpath='{.metadata.name}')"
echo '{"outage": {"seconds": 0}}' >"$work/outage.json"
k create --raw /sim/v1/faults -f "$work/outage.json" >/dev/null
expect "outage over: state kept" "wc-0 wc-1" "$(k get clusters.v1beta2.cluster.x-k8s.io -n ns-0 -o jsonpath='{.items[*].metadata.name}')"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all contract checks passed"
