#!/usr/bin/env bash
# deploy/ against the API-server emulator with kubectl's own kustomize: the base and the example
# overlay render, apply, re-apply without change and delete; and the names the manifests pin
# (namespace-scoped rule names, the proxy label, the metrics certificate directory) are the ones
# the manager's code uses, so a rename on either side cannot slip through.
# Usage: manifests_test.sh ATTACH_SIM_BINARY
set -uo pipefail
sim_bin=$1
deploy=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$deploy")
command -v kubectl >/dev/null || { echo "SKIP: kubectl is not installed"; exit 77; }

source "$(dirname "$0")/../test/util/check.sh"
check_init deploy-manifests

# The manager's own constants (defined once each, in the internal/ header of the code that uses
# them), as the manifests must spell them.
constant() {
  grep -rhE --include='*.h' "constexpr (const )?char(\*| \*)? ?$1(\[\])? = \"" "$repo/internal" |
    sed -E 's/.*= "(.*)";.*/\1/' | head -n1
}
lease=$(constant kLeaderLockName)
configmap=$(constant kConfigMapName)
secret=$(constant kSecretName)
label=$(constant kProxyServiceLabel)
certdir=$(constant kMetricsCertDir)
metrics_port=$(constant kMetricsBindAddress)
for v in lease configmap secret label certdir metrics_port; do
  [ -n "${!v}" ] || { echo "FAIL: no constant for $v under internal/"; exit 1; }
done

kubectl kustomize "$deploy" > "$work/base.yaml" || { echo "FAIL: kubectl kustomize deploy/"; exit 1; }
kubectl kustomize "$deploy/examples" > "$work/examples.yaml" || { echo "FAIL: kubectl kustomize deploy/examples"; exit 1; }
ok "both kustomizations render"

"$sim_bin" serve --dir "$work/world" > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do [ -f "$work/world/ready" ] && break; kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
[ -f "$work/world/ready" ] || { cat "$work/sim.log"; echo "FAIL: attach-sim never became ready"; exit 1; }
export KUBECONFIG=$work/world/supervisor.kubeconfig
k() { kubectl --request-timeout=10s "$@"; }

if out=$(k apply -k "$deploy" 2>&1); then ok "apply -k deploy/"; else fail "apply -k deploy/: $out"; fi
again=$(k apply -k "$deploy" 2>&1)
changed=$(grep -v ' unchanged$' <<< "$again")
[ -z "$changed" ] && ok "a second apply changes nothing" || fail "a second apply changed: $changed"
if out=$(k apply -k "$deploy/examples" 2>&1); then ok "apply -k deploy/examples"; else fail "apply -k deploy/examples: $out"; fi

# Names pinned by the manifests against the code's.
get() { k get "$@" 2>&1; }
ns=$(get deployment auto-attach-manager -n auto-attach -o 'jsonpath={.metadata.namespace}')
[ "$ns" = auto-attach ] && ok "Deployment in auto-attach" || fail "Deployment: $ns"
names=$(get role auto-attach-manager -n auto-attach -o 'jsonpath={range .rules[*]}{.resources[0]}={.resourceNames}{"\n"}{end}')
grep -qx "leases=\[\"$lease\"\]" <<< "$names" && ok "Role pins the lease $lease" || fail "Role lease names: $names"
grep -qx "configmaps=\[\"$configmap\"\]" <<< "$names" && ok "Role pins the ConfigMap $configmap" || fail "Role configmap names: $names"
[ "$(get configmap "$configmap" -n auto-attach -o name)" = "configmap/$configmap" ] &&
  [ "$(get secret "$secret" -n auto-attach -o name)" = "secret/$secret" ] &&
  ok "the example ConfigMap and Secret carry the names the manager reads" || fail "example ConfigMap/Secret names"
grep -qF "'$label' in object.metadata.labels" <<< "$(get validatingadmissionpolicy auto-attach-proxy-label -o 'jsonpath={.spec.validations[0].expression}')" &&
  ok "the admission policy guards the label $label" || fail "admission policy does not name $label"
allowed=$(get validatingadmissionpolicybinding auto-attach-proxy-label -o 'jsonpath={.spec.matchResources.namespaceSelector.matchExpressions[0].values}')
grep -qF '"auto-attach"' <<< "$allowed" && ok "the label stays allowed in the controller's namespace" || fail "allowed namespaces: $allowed"
[ -n "$(get service -A -l "$label" -o name)" ] && ok "the example proxy Service carries $label" || fail "example proxy Service lacks $label"
mount=$(get deployment auto-attach-manager -n auto-attach -o 'jsonpath={.spec.template.spec.containers[0].volumeMounts[?(@.name=="metrics-tls")].mountPath}')
[ "$mount" = "$certdir" ] && ok "metrics certificate mounted at $certdir" || fail "metrics certificate mount: $mount"
port=$(get deployment auto-attach-manager -n auto-attach -o 'jsonpath={.spec.template.spec.containers[0].ports[?(@.name=="https-metrics")].containerPort}')
[ ":$port" = "$metrics_port" ] && ok "metrics port $port" || fail "metrics port: $port, the manager binds $metrics_port"

# Uninstall: the emulator deletes a namespace's objects at once, so later deletes find nothing.
if out=$(k delete -k "$deploy/examples" --ignore-not-found 2>&1); then ok "delete -k"; else fail "delete -k: $out"; fi
left=$(get clusterrole,clusterrolebinding,validatingadmissionpolicy,validatingadmissionpolicybinding -o name | grep auto-attach)
[ -z "$left" ] && ok "nothing left after delete" || fail "left after delete: $left"

echo "$failures failed"
[ "$failures" -eq 0 ]
