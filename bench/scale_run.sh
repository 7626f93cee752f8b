#!/usr/bin/env bash
# The real manager against a fleet: cold start to every record READY (manifest path, then the
# package path on a world of its own), requests per attached cluster at the service and at the API
# servers, one resync of the whole fleet against new TLS handshakes per second at the emulator's
# port, and an hour of simulated resyncs (RSS, log bytes, CPU) beside the JSON the manager caches.
# Runs in a network namespace of its own (the service binds 127.0.0.1:443, the manager :8443).
# The supervisor authorises by RBAC with deploy/'s roles applied; the manager runs as deploy/'s
# service account and the script reads its reconcile counter from /metrics as a scraper account
# bound to deploy/'s metrics-reader role.
#   bench/scale_run.sh [CLUSTERS=1000] [PACKAGE_CLUSTERS=200] [TIME_SCALE=0.01] [AGENT_DELAY_MS=20]
# SCALE_RUN_MANAGER_WRAPPER: a command the manager runs under that execs it (so the sampled process
# is the manager), e.g. "env LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so
# DUMP_HEAPTRACK_OUTPUT=/tmp/ht.raw" for a heap profile of the run.
# SCALE_RUN_COLD_ONLY=1: stop after the manifest path's cold start and its request counts.
# SCALE_RUN_SMAPS: a file the manager's /proc/PID/smaps is copied to after the cold start (what each
# mapping keeps resident; bench/smaps_split.py sums it).
# SCALE_RUN_PIDFILE: a file the manager's pid is written to at each start (to attach perf to it).
# SCALE_RUN_SIM_PERF: a file `perf record -g` writes attach-sim's profile of the cold start to (from
# the manager's start to every record READY), for finding what the world spends per attach;
# SCALE_RUN_SIM_PERF_OPTS replaces `-g` (e.g. "--call-graph dwarf,16384 -F 250" for whole stacks).
# SCALE_RUN_RESULTS: a file the run appends its figures to as "key<TAB>value" lines (bench/curve_run.sh
# reads it). After the hour the manager is restarted against the attached fleet and the time from its
# start to /readyz answering 200 (its caches synced) is taken.
# Needs the build's attach-sim and auto-attach-manager, kubectl, curl, jq, openssl, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SCALE_RUN_NETNS:-}" ]; then
  exec unshare -n env SCALE_RUN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=${BUILD_DIR:-build}
n=${1:-1000}
pkg_n=${2:-200}
scale=${3:-0.01}
delay=${4:-20}
sim_bin="$build/sim/attach-sim"
mgr_bin="$build/cmd/manager/auto-attach-manager"
top=$(mktemp -d)
sim_pid="" mgr_pid=""
stop_world() {
  [ -n "$mgr_pid" ] && kill "$mgr_pid" 2>/dev/null && wait "$mgr_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  mgr_pid="" sim_pid=""
}
cleanup() { stop_world; rm -rf "$top"; }
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Resident memory split: written pages (heap, stacks, relocated library data) and mapped files
# (code and read-only data of the executable and its libraries, shared and reclaimable).
rss_split() { awk '/^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} /^Threads:/ {t = $2}
  END {printf "anon %.2f MiB, file %.2f MiB, %d threads", a / 1024, f / 1024, t}' "/proc/$1/status"; }
# utime + stime of a process, in seconds.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz}' "/proc/$1/stat"; }
kib_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
results=${SCALE_RUN_RESULTS:-/dev/null}
result() { printf '%s\t%s\n' "$1" "$2" >> "$results"; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a - b}'; }

admin() {  # GET on the service's admin surface
  curl -sf --cacert "$dir/service/ca.pem" -H "X-Sim-Admin-Token: $(cat "$dir/service/admin-token")" \
    "https://$(cat "$dir/service/host")$1"
}
admin_post() {
  curl -sf --cacert "$dir/service/ca.pem" -H "X-Sim-Admin-Token: $(cat "$dir/service/admin-token")" \
    -H 'Content-Type: application/json' -d "$2" "https://$(cat "$dir/service/host")$1" > /dev/null
}
# Records READY, counted by the service (/_sim/record-phases) rather than rendered and read here.
ready_records() { admin /_sim/record-phases | jq '.READY // 0'; }
# Service requests by endpoint, as one JSON object.
service_requests() { admin /_sim/requests | jq -c 'group_by(.endpoint) | map({(.[0].endpoint): length}) | add // {}'; }
api_requests() { kubectl get --raw /sim/v1/requests; }
# The supervisor's request counts of $1 less those of $2 (the script's own set-up before the
# manager started), as {"byResource": {...}, "total": N}.
supervisor_since() {
  jq -n -c --argjson a "$1" --argjson b "$2" '($a.supervisor.byResource | with_entries(.value -= ($b.supervisor.byResource[.key] // 0))
    | with_entries(select(.value != 0))) as $d | {byResource: $d, total: ([$d[]] | add // 0)}'
}
# The cluster controller's reconciles, from the manager's own counter (every result summed).
reconciles() {
  curl -sfk -H "Authorization: Bearer $scrape_token" https://127.0.0.1:8443/metrics |
    awk '/^controller_runtime_reconcile_total\{controller="cluster"/ {n += $NF} END {printf "%d\n", n}'
}

# start_world N LABEL [serve flags...]: world, fleet, configuration, then the manager.
start_world() {
  local count=$1 label=$2
  shift 2
  dir="$top/$label"
  mkdir -p "$dir"
  local t0
  t0=$(now)
  "$sim_bin" serve --dir "$dir" --workload-clusters "$count" --service-host 127.0.0.1 \
    --agent-delay-ms "$delay" --authorization rbac "$@" 2> "$dir/sim.log" &
  sim_pid=$!
  for _ in $(seq 6000); do [ -f "$dir/ready" ] && break; sleep 0.1; done
  [ -f "$dir/ready" ] || { echo "attach-sim did not start" >&2; exit 1; }
  result "${label}_world_start_s" "$(since "$t0")"
  export KUBECONFIG="$dir/supervisor.kubeconfig"
  t0=$(now)
  "$sim_bin" seed --dir "$dir" --clusters "$count" --namespaces 50 > /dev/null
  result "${label}_seed_s" "$(since "$t0")"
  result "${label}_sim_rss_mib" "$(per "$(rss_kib "$sim_pid")" 1024)"
  # deploy/ as an operator applies it (namespace, service account, roles and bindings), then the
  # manager's kubeconfig: the supervisor's server and CA, the service account's token as the user.
  kubectl kustomize deploy/ | kubectl apply -f - > /dev/null
  cp "$dir/supervisor.kubeconfig" "$dir/manager.kubeconfig"
  kubectl --kubeconfig "$dir/manager.kubeconfig" config set-credentials auto-attach-manager \
    --token="$("$sim_bin" token --dir "$dir" --service-account auto-attach/auto-attach-manager)" > /dev/null
  kubectl --kubeconfig "$dir/manager.kubeconfig" config set-context --current --user=auto-attach-manager > /dev/null
  # The scraper: an account of its own bound to deploy/'s metrics-reader role.
  kubectl -n auto-attach create serviceaccount scale-run-scraper > /dev/null
  kubectl create clusterrolebinding scale-run-scraper --clusterrole=auto-attach-metrics-reader \
    --serviceaccount=auto-attach:scale-run-scraper > /dev/null
  scrape_token=$("$sim_bin" token --dir "$dir" --service-account auto-attach/scale-run-scraper)
  kubectl -n auto-attach create configmap auto-attach-config --from-literal=hostname="$(cat "$dir/service/host")" > /dev/null
  kubectl -n auto-attach create secret generic auto-attach-secret --from-file=caCert="$dir/service/ca.pem" \
    --from-file=refreshToken="$dir/service/refresh-token" > /dev/null
}
start_manager() {
  mgr_start=$(now)
  KUBECONFIG="$dir/manager.kubeconfig" POD_NAMESPACE=auto-attach AA_TIME_SCALE=$scale ${SCALE_RUN_MANAGER_WRAPPER:-} "$mgr_bin" 2> "$dir/manager.log" &
  mgr_pid=$!
  [ -n "${SCALE_RUN_PIDFILE:-}" ] && echo "$mgr_pid" > "$SCALE_RUN_PIDFILE"
  return 0
}
# wait_ready N LIMIT_S: seconds from the manager's start to N records READY.
wait_ready() {
  local want=$1 limit=$2
  until [ "$(ready_records)" -ge "$want" ]; do
    awk -v s="$(since "$mgr_start")" -v l="$limit" 'BEGIN {exit !(s < l)}' ||
      { echo "only $(ready_records) of $want READY after $limit s" >&2; tail -5 "$dir/manager.log" >&2; exit 1; }
    sleep 0.5
  done
  since "$mgr_start"
}
# The JSON the manager's cache holds: the five lists it caches, trimmed as the manager trims them
# (managed fields emptied; Secrets outside the pod namespace keep data only as "-kubeconfig").
cached_json_bytes() {
  { kubectl get namespaces -o json; kubectl get clusters.cluster.x-k8s.io -A -o json; kubectl get secrets -A -o json
    kubectl -n auto-attach get configmaps -o json; kubectl get services -A -l mgmt-proxy.kelmar.pellion.com -o json; } |
    python3 -c '
import json, sys
dec, text, total, i = json.JSONDecoder(), sys.stdin.read(), 0, 0
while True:
    while i < len(text) and text[i].isspace(): i += 1
    if i >= len(text): break
    doc, i = dec.raw_decode(text, i)
    for o in doc["items"]:
        m = o.get("metadata", {})
        if "managedFields" in m: m["managedFields"] = []
        if doc.get("kind") == "SecretList" and m.get("namespace") != "auto-attach" and not m.get("name", "").endswith("-kubeconfig"):
            o.pop("data", None); o.pop("stringData", None)
        total += len(json.dumps(o, separators=(",", ":"), ensure_ascii=False).encode())
print(total)'
}
per() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "== $(date -u +%FT%TZ) scale run: $n clusters (manifest), $pkg_n (package), AA_TIME_SCALE=$scale, agent delay $delay ms"
echo "   load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
result clusters "$n"
result time_scale "$scale"
result load_before "$(loadavg)"

# ---- manifest path ----------------------------------------------------------------------------
start_world "$n" manifest
api_setup=$(api_requests)
sim_cpu0=$(cpu_s "$sim_pid")
perf_pid=""
if [ -n "${SCALE_RUN_SIM_PERF:-}" ]; then
  perf record ${SCALE_RUN_SIM_PERF_OPTS:--g} -o "$SCALE_RUN_SIM_PERF" -p "$sim_pid" 2> /dev/null &
  perf_pid=$!
fi
start_manager
cold=$(wait_ready "$n" 1800)
[ -n "$perf_pid" ] && kill -INT "$perf_pid" && wait "$perf_pid" || true
rss_attach=$(rss_kib "$mgr_pid")
rss_split_attach=$(rss_split "$mgr_pid")
[ -n "${SCALE_RUN_SMAPS:-}" ] && cp "/proc/$mgr_pid/smaps" "$SCALE_RUN_SMAPS"
cpu_attach=$(cpu_s "$mgr_pid")
sim_cpu_attach=$(sub "$(cpu_s "$sim_pid")" "$sim_cpu0")
result cold_s "$cold"
result cold_mgr_cpu_s "$cpu_attach"
result cold_sim_cpu_s "$sim_cpu_attach"
result cold_load "$(loadavg)"
result attach_anon_mib "$(per "$(kib_of "$mgr_pid" RssAnon)" 1024)"
result attach_file_mib "$(per "$(kib_of "$mgr_pid" RssFile)" 1024)"
result attach_rss_mib "$(per "$rss_attach" 1024)"
result attach_threads "$(kib_of "$mgr_pid" Threads)"
rec_attach=$(reconciles)
svc=$(service_requests)
api=$(api_requests)
echo "cold start to $n records READY (manifest path): $cold s; manager CPU $cpu_attach s, $rec_attach reconciles;" \
  "attach-sim CPU $sim_cpu_attach s"
result cold_reconciles "$rec_attach"
result svc_per_cluster "$(echo "$svc" | jq --argjson n "$n" '[.[]] | add / $n * 100 | round / 100')"
result svc_by_endpoint "$(echo "$svc" | jq --argjson n "$n" -c 'with_entries(.value = (.value / $n * 100 | round / 100))')"
result workload_per_cluster "$(echo "$api" | jq --argjson n "$n" '.workloads.total / $n * 100 | round / 100')"
result workload_by_resource "$(echo "$api" | jq --argjson n "$n" -c '.workloads.byResource | with_entries(.value = (.value / $n * 100 | round / 100))')"
echo "service requests by endpoint: $svc"
echo "  per cluster: $(echo "$svc" | jq --argjson n "$n" -c 'with_entries(.value = (.value / $n * 100 | round / 100))')"
echo "  total per cluster: $(echo "$svc" | jq --argjson n "$n" '[.[]] | add / $n * 100 | round / 100')"
mgr_api=$(supervisor_since "$api" "$api_setup")
echo "supervisor API requests since the manager started: $mgr_api"
echo "  per cluster: $(echo "$mgr_api" | jq --argjson n "$n" '.total / $n * 100 | round / 100')"
result supervisor_per_cluster "$(echo "$mgr_api" | jq --argjson n "$n" '.total / $n * 100 | round / 100')"
result supervisor_by_resource "$(echo "$mgr_api" | jq -c '.byResource')"
echo "workload API requests (all clusters): $(echo "$api" | jq -c '.workloads.byResource')"
echo "  per cluster: $(echo "$api" | jq --argjson n "$n" '.workloads.total / $n * 100 | round / 100')" \
  "(total $(echo "$api" | jq '.workloads.total')); TLS handshakes at the emulator: $(echo "$api" | jq '.tlsHandshakes')"

if [ -n "${SCALE_RUN_COLD_ONLY:-}" ]; then  # the cold start alone (e.g. with the real timings, TIME_SCALE=1)
  stop_world
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  result load_after "$(loadavg)"
  exit 0
fi

# ---- steady state: one resync of the whole fleet, then an hour of them --------------------------
t0=$(now)
json_bytes=$(cached_json_bytes)
result cached_json_mib "$(per "$json_bytes" 1048576)"
result cached_json_read_s "$(since "$t0")"
echo "cached JSON (the five lists, trimmed): $json_bytes bytes ($(per "$json_bytes" 1048576) MiB);" \
  "goal for RSS: $(awk -v j="$json_bytes" 'BEGIN {printf "%.1f", 1.5 * j / 1048576 + 12}') MiB"
echo "manager RSS after the attach: $(per "$rss_attach" 1024) MiB ($rss_split_attach)"

# A resync enqueues every cluster; time from the first reconcile of the burst to the last, read
# from the reconcile count as often as it can be read.
resync_s=$(awk -v s="$scale" 'BEGIN {printf "%.2f", 900 * s}')
burst() {
  local base first="" t deadline prev
  # Quiet first (no reconcile for a second), so that the count starts at the next trigger and not
  # in the tail of a pass already running.
  prev=-1 base=$(reconciles)
  until [ "$base" = "$prev" ]; do prev=$base; sleep 1; base=$(reconciles); done
  [ "$base" -gt 0 ] || { echo "n/a n/a"; return; }  # no counter to read
  deadline=$(awk -v s="$(now)" -v r="$resync_s" 'BEGIN {printf "%.0f", s + 3 * r + 120}')
  while :; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "n/a n/a"; return; }
    local c
    c=$(reconciles)
    t=$(now)
    if [ -z "$first" ] && [ "$c" -gt "$base" ]; then first=$t; first_count=$base; fi
    if [ -n "$first" ] && [ $(( c - first_count )) -ge "$n" ]; then break; fi
    sleep 0.05
  done
  awk -v a="$first" -v b="$t" -v n="$n" 'BEGIN {printf "%.3f %.0f\n", b - a, n / (b - a)}'
}
sim_cpu0=$(cpu_s "$sim_pid") mgr_cpu0=$(cpu_s "$mgr_pid")
read -r burst_s burst_rate < <(burst)
sim_cpu_burst=$(sub "$(cpu_s "$sim_pid")" "$sim_cpu0") mgr_cpu_burst=$(sub "$(cpu_s "$mgr_pid")" "$mgr_cpu0")
result resync_load "$(loadavg)"
echo "one resync of $n READY clusters: all reconciled in $burst_s s = $burst_rate clusters/s" \
  "(CPU from the quiet before it to its end: manager $mgr_cpu_burst s, attach-sim $sim_cpu_burst s)"
result resync_s "$burst_s"
result resync_rate "$burst_rate"
result resync_mgr_cpu_s "$mgr_cpu_burst"
result resync_sim_cpu_s "$sim_cpu_burst"
port=$(sed 's#.*:##; s#/.*##' "$dir/ready")
hs=$(openssl s_time -connect "127.0.0.1:$port" -new -time 5 2>/dev/null | awk '/connections in [0-9.]+ real seconds/ {print $1 / $4}')
echo "openssl s_time -new against the emulator's port, same run: $(printf '%.0f' "$hs") handshakes/s;" \
  "ratio clusters/s : handshakes/s = $([ "$burst_rate" = n/a ] && echo n/a || per "$burst_rate" "$hs") (goal >= 0.6)"
result handshakes_rate "$(printf '%.0f' "$hs")"
result resync_ratio "$([ "$burst_rate" = n/a ] && echo n/a || per "$burst_rate" "$hs")"

hour_s=$(awk -v s="$scale" 'BEGIN {printf "%.1f", 3600 * s}')
log0=$(stat -c %s "$dir/manager.log")
cpu0=$(cpu_s "$mgr_pid")
rec0=$(reconciles)
svc_h0=$(admin /_sim/requests | jq length) api_h0=$(api_requests)
samples="" anon_samples="" file_samples=""
for _ in 1 2 3 4; do
  sleep "$resync_s"
  samples="$samples $(per "$(rss_kib "$mgr_pid")" 1024)"
  anon_samples="$anon_samples $(per "$(kib_of "$mgr_pid" RssAnon)" 1024)"
  file_samples="$file_samples $(per "$(kib_of "$mgr_pid" RssFile)" 1024)"
done
result hour_rss_mib "${samples# }"
result hour_anon_mib "${anon_samples# }"
result hour_file_mib "${file_samples# }"
result hour_load "$(loadavg)"
rss_split_hour=$(rss_split "$mgr_pid")
log1=$(stat -c %s "$dir/manager.log")
cpu1=$(cpu_s "$mgr_pid")
svc2=$(service_requests)
rec1=$(reconciles)
echo "one simulated hour ($hour_s s): $(( rec1 - rec0 )) reconciles = $(per $(( rec1 - rec0 )) "$hour_s") per second; RSS at each resync (MiB):$samples ($rss_split_hour)"
echo "  log: $(( log1 - log0 )) bytes = $(per $(( log1 - log0 )) "$n") bytes per cluster per hour"
echo "  CPU: $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {printf "%.2f", b - a}') s for $(( rec1 - rec0 )) reconciles =" \
  "$(awk -v a="$cpu0" -v b="$cpu1" -v r=$(( rec1 - rec0 )) 'BEGIN {printf "%.2f", (b - a) / r * 1000}') s per 1,000 reconciles"
result hour_reconciles "$(( rec1 - rec0 ))"
result hour_cpu_per_1000 "$(awk -v a="$cpu0" -v b="$cpu1" -v r=$(( rec1 - rec0 )) 'BEGIN {printf "%.2f", (b - a) / r * 1000}')"
result hour_log_bytes_per_cluster "$(per $(( log1 - log0 )) "$n")"
# Requests per reconcile of a READY cluster (the hour is resyncs of an attached fleet): what one
# pass costs at each end, for sizing a controller against real round trips.
api_h1=$(api_requests)
svc_h1=$(admin /_sim/requests | jq length)
hour_rec=$(( rec1 - rec0 ))
result hour_svc_per_reconcile "$(per $(( svc_h1 - svc_h0 )) "$hour_rec")"
result hour_workload_per_reconcile "$(jq -n --argjson a "$api_h1" --argjson b "$api_h0" --argjson r "$hour_rec" '($a.workloads.total - $b.workloads.total) / $r * 100 | round / 100')"
result hour_workload_by_resource "$(jq -n -c --argjson a "$api_h1" --argjson b "$api_h0" --argjson r "$hour_rec" '$a.workloads.byResource | with_entries(.value = ((.value - ($b.workloads.byResource[.key] // 0)) / $r * 100 | round / 100)) | with_entries(select(.value != 0))')"
result hour_supervisor_per_reconcile "$(supervisor_since "$api_h1" "$api_h0" | jq --argjson r "$hour_rec" '.total / $r * 100 | round / 100')"
result hour_tls_per_reconcile "$(jq -n --argjson a "$api_h1" --argjson b "$api_h0" --argjson r "$hour_rec" '($a.tlsHandshakes - $b.tlsHandshakes) / $r * 100 | round / 100')"
api2=$(api_requests)
echo "  service requests during the attach and the hour: $svc2"
echo "  supervisor requests since the manager started $(supervisor_since "$api2" "$api_setup" | jq -c .)"
echo "  workload requests $(echo "$api2" | jq '.workloads.total')," \
  "TLS handshakes $(echo "$api2" | jq '.tlsHandshakes')"
cp "$dir/manager.log" "${SCALE_RUN_KEEP_LOG:-/dev/null}" 2>/dev/null || true

# ---- a restart against the attached fleet: start to caches synced -----------------------------
# /readyz on the health port answers 200 once every informer has listed (the cache's HasSynced);
# "Starting workers" is logged when the controller's sources have synced and it holds the lease.
kill "$mgr_pid" && wait "$mgr_pid" 2>/dev/null || true
mgr_pid=""
start_manager
until [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8081/readyz)" = 200 ]; do
  awk -v s="$(since "$mgr_start")" 'BEGIN {exit !(s < 600)}' || { echo "no /readyz 200 within 600 s" >&2; exit 1; }
  sleep 0.02
done
sync_s=$(since "$mgr_start")
sync_rss=$(rss_kib "$mgr_pid") sync_anon=$(kib_of "$mgr_pid" RssAnon) sync_file=$(kib_of "$mgr_pid" RssFile)
until grep -q 'Starting workers' "$dir/manager.log"; do
  awk -v s="$(since "$mgr_start")" 'BEGIN {exit !(s < 600)}' || break
  sleep 0.02
done
workers_s=$(since "$mgr_start")
echo "restart against $n attached clusters: caches synced (/readyz 200) $sync_s s after start, workers started at" \
  "$workers_s s; RSS then $(per "$sync_rss" 1024) MiB (anon $(per "$sync_anon" 1024), file $(per "$sync_file" 1024))"
result cache_sync_s "$sync_s"
result workers_start_s "$workers_s"
result sync_rss_mib "$(per "$sync_rss" 1024)"
result sync_anon_mib "$(per "$sync_anon" 1024)"
stop_world

# ---- package path -----------------------------------------------------------------------------
if [ "$pkg_n" -gt 0 ]; then
  start_world "$pkg_n" package --kapp-controller all
  admin_post /_sim/features '{"org": "org-1", "features": [{"name": "kelmar.agent.package", "value": "enabled"},
    {"name": "kelmar.pellion.com/qarn-agent/repo", "value": "registry.example/repo:1"}]}'
  api_setup=$(api_requests)
  start_manager
  cold_pkg=$(wait_ready "$pkg_n" 1800)
  svc=$(service_requests)
  api=$(api_requests)
  echo "cold start to $pkg_n records READY (package path): $cold_pkg s; manager CPU $(cpu_s "$mgr_pid") s"
  result pkg_clusters "$pkg_n"
  result pkg_cold_s "$cold_pkg"
  result pkg_cold_mgr_cpu_s "$(cpu_s "$mgr_pid")"
  result pkg_cold_load "$(loadavg)"
  result pkg_rss_mib "$(per "$(rss_kib "$mgr_pid")" 1024)"
  result pkg_anon_mib "$(per "$(kib_of "$mgr_pid" RssAnon)" 1024)"
  result pkg_svc_per_cluster "$(echo "$svc" | jq --argjson n "$pkg_n" '[.[]] | add / $n * 100 | round / 100')"
  result pkg_supervisor_per_cluster "$(supervisor_since "$api" "$api_setup" | jq --argjson n "$pkg_n" '.total / $n * 100 | round / 100')"
  result pkg_workload_per_cluster "$(echo "$api" | jq --argjson n "$pkg_n" '.workloads.total / $n * 100 | round / 100')"
  echo "service requests by endpoint: $svc; total per cluster: $(echo "$svc" | jq --argjson n "$pkg_n" '[.[]] | add / $n * 100 | round / 100')"
  echo "supervisor API requests per cluster: $(supervisor_since "$api" "$api_setup" | jq --argjson n "$pkg_n" '.total / $n * 100 | round / 100');" \
    "workload: $(echo "$api" | jq --argjson n "$pkg_n" '.workloads.total / $n * 100 | round / 100') per cluster" \
    "$(echo "$api" | jq -c '.workloads.byResource')"
  stop_world
fi
echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
result load_after "$(loadavg)"
