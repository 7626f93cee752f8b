#!/usr/bin/env bash
# RBAC of the emulated supervisor seen from outside: a service account's token from
# `attach-sim token`, kubectl's `auth can-i` run with that token, and the same request made for
# real must agree, for a table of requests, and with what Kubernetes would answer.
# Usage: rbac_test.sh ATTACH_SIM_BINARY
set -uo pipefail
sim_bin=$1
if ! command -v kubectl >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1; then
  echo "SKIP: kubectl or curl is not installed"
  exit 77
fi
source "$(dirname "$0")/../../test/util/check.sh"
check_init sim-rbac

"$sim_bin" serve --dir "$work/w" --capi-version v1beta2 --authorization rbac >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/w/ready" ] && break; sleep 0.1; done
[ -f "$work/w/ready" ] || { cat "$work/sim.log"; echo "FAIL: attach-sim never became ready"; exit 1; }
export KUBECONFIG=$work/w/supervisor.kubeconfig
k() { kubectl --request-timeout=10s "$@"; }
url=$(k config view --raw -o jsonpath='{.clusters[0].cluster.server}')
k config view --raw -o jsonpath='{.clusters[0].cluster.certificate-authority-data}' | base64 -d >"$work/ca.crt"

expect "token before the account exists is refused later, not now" 0 \
  "$("$sim_bin" token --dir "$work/w" --service-account ns/bot >/dev/null; echo $?)"
expect "token: bad account name" 2 "$("$sim_bin" token --dir "$work/w" --service-account 'ns/Bad_Name' 2>/dev/null; echo $?)"
expect "token: no emulator in the directory" 1 "$("$sim_bin" token --dir "$work/nothing" --service-account ns/bot 2>/dev/null; echo $?)"

k create namespace ns >/dev/null
k create namespace ns2 >/dev/null
k create serviceaccount bot -n ns >/dev/null
k apply -f - >/dev/null <<'YAML'
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: bot}
rules:
- {apiGroups: [cluster.x-k8s.io], resources: [clusters], verbs: [get, list, watch]}
- {apiGroups: [cluster.x-k8s.io], resources: [clusters/status], verbs: [patch, update]}
- {apiGroups: [""], resources: [secrets], verbs: [get], resourceNames: [s1]}
- {apiGroups: [""], resources: [configmaps], verbs: [fly]}
- {apiGroups: [""], resources: [events], verbs: []}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: bot}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: bot}
subjects: [{kind: ServiceAccount, name: bot, namespace: ns}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: leader, namespace: ns}
rules:
- {apiGroups: [coordination.k8s.io], resources: [leases], verbs: [create]}
- {apiGroups: [coordination.k8s.io], resources: [leases], verbs: [get, update], resourceNames: [lock]}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: leader, namespace: ns}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: leader}
subjects: [{kind: ServiceAccount, name: bot}]
YAML
k apply -f - >/dev/null <<'YAML'
apiVersion: cluster.x-k8s.io/v1beta2
kind: Cluster
metadata: {name: c1, namespace: ns}
YAML

token=$("$sim_bin" token --dir "$work/w" --service-account ns/bot)
cat >"$work/bot.kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters: [{name: s, cluster: {server: "$url", certificate-authority: "$work/ca.crt"}}]
users: [{name: bot, user: {token: "$token"}}]
contexts: [{name: bot, context: {cluster: s, user: bot}}]
current-context: bot
EOF
bot() { kubectl --request-timeout=10s --kubeconfig "$work/bot.kubeconfig" "$@"; }
# The server's own answer to the same request: allowed unless 403 (404 and 409 are answers too).
real() {
  local method=$1 path=$2 body=${3:-}
  local code
  if [ -n "$body" ]; then
    local type=application/json
    [ "$method" = PATCH ] && type=application/merge-patch+json
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$work/ca.crt" -H "Authorization: Bearer $token" \
      -H "Content-Type: $type" -X "$method" --data-binary "$body" "$url$path")
  else
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$work/ca.crt" -H "Authorization: Bearer $token" \
      -X "$method" "$url$path")
  fi
  case $code in
    403) echo no ;;
    401 | 000) echo "error($code)" ;;
    *) echo yes ;;
  esac
}

c=/apis/cluster.x-k8s.io/v1beta2
l=/apis/coordination.k8s.io/v1/namespaces
lease='{"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"lock"}}'
# want | can-i arguments | method | path | body
while IFS='|' read -r want args method path body; do
  [ -z "$want" ] && continue
  want=$(echo $want) args=$(echo $args) method=$(echo $method) path=$(echo $path) body=$(echo $body)
  said=$(bot auth can-i $args 2>/dev/null | awk '{print $1}')
  did=$(real "$method" "$path" "$body")
  expect "can-i $args" "$want" "$said"
  expect "$method $path" "$want" "$did"
done <<EOF
yes | list clusters.cluster.x-k8s.io -n ns            | GET    | $c/namespaces/ns/clusters
yes | list clusters.cluster.x-k8s.io -A               | GET    | $c/clusters
yes | watch clusters.cluster.x-k8s.io -n ns           | GET    | $c/namespaces/ns/clusters?watch=true&timeoutSeconds=1
yes | get clusters.cluster.x-k8s.io/c1 -n ns          | GET    | $c/namespaces/ns/clusters/c1
no  | delete clusters.cluster.x-k8s.io/c1 -n ns       | DELETE | $c/namespaces/ns/clusters/c1
no  | update clusters.cluster.x-k8s.io/c1 -n ns       | PUT    | $c/namespaces/ns/clusters/c1 | {}
yes | patch clusters.cluster.x-k8s.io/c1 --subresource=status -n ns | PATCH | $c/namespaces/ns/clusters/c1/status | {"status":{"x":1}}
no  | patch clusters.cluster.x-k8s.io/c1 -n ns        | PATCH  | $c/namespaces/ns/clusters/c1 | {"spec":{"x":1}}
yes | get secrets/s1 -n ns                            | GET    | /api/v1/namespaces/ns/secrets/s1
no  | get secrets/s2 -n ns                            | GET    | /api/v1/namespaces/ns/secrets/s2
no  | list secrets -n ns                              | GET    | /api/v1/namespaces/ns/secrets
yes | create leases.coordination.k8s.io -n ns         | POST   | $l/ns/leases | $lease
yes | update leases.coordination.k8s.io/lock -n ns    | PUT    | $l/ns/leases/lock | $lease
no  | delete leases.coordination.k8s.io/lock -n ns    | DELETE | $l/ns/leases/lock
no  | create leases.coordination.k8s.io -n ns2        | POST   | $l/ns2/leases | $lease
no  | get configmaps -n ns                            | GET    | /api/v1/namespaces/ns/configmaps/x
no  | list events -n ns                               | GET    | /api/v1/namespaces/ns/events
no  | deletecollection configmaps -n ns               | DELETE | /api/v1/namespaces/ns/configmaps
no  | list namespaces                                 | GET    | /api/v1/namespaces
yes | get /apis/apps                                  | GET    | /apis/apps
no  | get /metrics                                    | GET    | /metrics
EOF

contains "kubectl sees Kubernetes' denial" \
  'Error from server (Forbidden): clusters.cluster.x-k8s.io "c1" is forbidden: User "system:serviceaccount:ns:bot" cannot delete resource "clusters" in API group "cluster.x-k8s.io" in the namespace "ns"' \
  "$(bot delete clusters.cluster.x-k8s.io c1 -n ns 2>&1)"
expect "the account's tokens end with it" "error(401)" "$(k delete serviceaccount bot -n ns >/dev/null; real GET "$c/namespaces/ns/clusters")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all RBAC checks passed"
