#!/usr/bin/env bash
# deploy/monitoring checked with Prometheus' own tools: the rule file loads and its unit tests
# pass (each alert firing and quiet on synthetic series), the generated PrometheusRule and test
# file are what generate.py makes of their sources, every dashboard panel has a query on the
# ${datasource} variable, the plain scrape job loads, and the operator objects point at what
# deploy/base defines (the Service, its port, the metrics-reader ClusterRole).
# Usage: monitoring_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deploy=$(dirname "$here")
py=/usr/bin/python3  # Debian's, with python3-yaml (python3 may be another interpreter)
command -v promtool >/dev/null || { echo "SKIP: promtool is not installed (Debian package prometheus)"; exit 77; }
command -v kubectl >/dev/null || { echo "SKIP: kubectl is not installed"; exit 77; }

source "$deploy/../test/util/check.sh"
check_init deploy-monitoring

if out=$("$py" "$here/generate.py" --check 2>&1); then
  ok "prometheusrule.yaml and rules_test.yaml are generated from their sources; every alert has its annotations; every panel a query"
else
  fail "generate.py --check: $out"
fi
if out=$(promtool check rules "$here/rules.yaml" 2>&1); then ok "promtool check rules"; else fail "promtool check rules: $out"; fi
if out=$(cd "$here" && promtool test rules rules_test.yaml 2>&1); then ok "promtool test rules"; else fail "promtool test rules: $out"; fi

# Each alert of the rule file has a test that expects it to fire.
missing=$("$py" - "$here" <<'EOF'
import sys, yaml
d = sys.argv[1]
rules = yaml.safe_load(open(f"{d}/rules.yaml"))
tests = yaml.safe_load(open(f"{d}/rules_test.yaml"))
fired = {t["alertname"] for g in tests["tests"] for t in g.get("alert_rule_test", []) if t.get("exp_alerts")}
names = [r["alert"] for g in rules["groups"] for r in g["rules"] if "alert" in r]
print(" ".join(n for n in names if n not in fired))
EOF
)
[ -z "$missing" ] && ok "every alert has a firing case" || fail "alerts without a firing case: $missing"

# The plain scrape job as Prometheus loads it. This Prometheus may lack Kubernetes discovery
# (Debian builds it without), so the check swaps it for a static target; the files the job names
# must exist for promtool, so they are stand-ins here.
touch "$work/token" "$work/ca.crt"
"$py" - "$here/scrape-config.yaml" "$work" > "$work/prometheus.yml" <<'EOF'
import sys, yaml
cfg = yaml.safe_load(open(sys.argv[1]))
work = sys.argv[2]
for job in cfg["scrape_configs"]:
    assert job.pop("kubernetes_sd_configs"), "the job discovers its targets in Kubernetes"
    job["static_configs"] = [{"targets": ["127.0.0.1:8443"]}]
    job["authorization"]["credentials_file"] = f"{work}/token"
    job["tls_config"]["ca_file"] = f"{work}/ca.crt"
print(yaml.safe_dump(cfg))
EOF
if out=$(promtool check config "$work/prometheus.yml" 2>&1); then ok "promtool check config (scrape-config.yaml)"; else fail "promtool check config: $out"; fi

# The operator objects against deploy/base, and deploy/ itself without them.
if ! kubectl kustomize "$here" > "$work/monitoring.yaml" 2>"$work/err"; then
  fail "kubectl kustomize deploy/monitoring: $(cat "$work/err")"
elif ! kubectl kustomize "$deploy" > "$work/base.yaml" 2>"$work/err"; then
  fail "kubectl kustomize deploy/: $(cat "$work/err")"
else
  ok "deploy/monitoring renders"
  out=$("$py" - "$work/monitoring.yaml" "$work/base.yaml" "$here/scrape-config.yaml" <<'EOF'
import sys, yaml
mon = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
base = [d for d in yaml.safe_load_all(open(sys.argv[2])) if d]
scrape = yaml.safe_load(open(sys.argv[3]))
problems = []
def one(docs, kind, name=None):
    found = [d for d in docs if d["kind"] == kind and (name is None or d["metadata"]["name"] == name)]
    if len(found) != 1:
        problems.append(f"want one {kind} {name or ''}, found {len(found)}")
        return None
    return found[0]
svc = one(base, "Service", "auto-attach-manager-metrics")
sm = one(mon, "ServiceMonitor")
rule = one(mon, "PrometheusRule")
binding = one(mon, "ClusterRoleBinding")
sa = one(mon, "ServiceAccount")
secret = one(mon, "Secret")
if any(d["kind"] in ("ServiceMonitor", "PrometheusRule") for d in base):
    problems.append("deploy/ includes operator objects: clusters without the operator's CRDs could not apply it")
if svc and sm:
    ns = svc["metadata"]["namespace"]
    labels = svc["metadata"].get("labels", {})
    for k, v in sm["spec"]["selector"]["matchLabels"].items():
        if labels.get(k) != v:
            problems.append(f"the ServiceMonitor selects {k}={v}, the Service has {labels}")
    if ns not in sm["spec"].get("namespaceSelector", {}).get("matchNames", []):
        problems.append(f"the ServiceMonitor does not look in {ns}")
    ports = [p["name"] for p in svc["spec"]["ports"]]
    for ep in sm["spec"]["endpoints"]:
        if ep["port"] not in ports:
            problems.append(f"endpoint port {ep['port']} is not one of the Service's {ports}")
        if ep.get("scheme") != "https" or not ep.get("honorLabels"):
            problems.append("the endpoint must scrape https with honorLabels")
        cred = ep.get("authorization", {}).get("credentials", {})
        if secret and (cred.get("name") != secret["metadata"]["name"] or secret["metadata"]["namespace"] != sm["metadata"]["namespace"]):
            problems.append(f"the endpoint's token Secret {cred} is not the scraper's")
        server = ep.get("tlsConfig", {}).get("serverName")
        if server != f"{svc['metadata']['name']}.{ns}.svc":
            problems.append(f"tlsConfig.serverName {server} is not the Service's DNS name")
    for job in scrape["scrape_configs"]:
        if job["job_name"] != svc["metadata"]["name"]:
            problems.append(f"the plain job is {job['job_name']}, the ServiceMonitor's is the Service name (the rules select it)")
        if job["tls_config"]["server_name"] != f"{svc['metadata']['name']}.{ns}.svc":
            problems.append("the plain job's server_name is not the Service's DNS name")
        if not job.get("honor_labels"):
            problems.append("the plain job must keep the cluster's namespace label (honor_labels)")
if binding and sa and secret:
    role = binding["roleRef"]["name"]
    if not any(d["kind"] == "ClusterRole" and d["metadata"]["name"] == role for d in base):
        problems.append(f"the binding names ClusterRole {role}, which deploy/ does not define")
    subject = binding["subjects"][0]
    if (subject["name"], subject["namespace"]) != (sa["metadata"]["name"], sa["metadata"]["namespace"]):
        problems.append("the binding's subject is not the scraper's ServiceAccount")
    if secret["metadata"].get("annotations", {}).get("kubernetes.io/service-account.name") != sa["metadata"]["name"]:
        problems.append("the token Secret is not the scraper's")
print("\n".join(problems))
EOF
)
  [ -z "$out" ] && ok "the ServiceMonitor, scraper and plain job match deploy/base" || fail "$out"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
