#!/usr/bin/env bash
# Restart in place: an emulator killed with SIGKILL and started again on the same directory serves
# on the same port with the same CA, so kubeconfigs and tokens handed out before still work (the
# store starts empty again); a second emulator on a directory that is still served fails without
# touching the first one's files.
# Usage: restart_test.sh ATTACH_SIM_BINARY
set -uo pipefail
sim_bin=$1
if ! command -v kubectl >/dev/null 2>&1; then
  echo "SKIP: kubectl is not installed"
  exit 77
fi
work=$(mktemp -d /tmp/sim-restart.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && list_rv() { sup get --raw /api/v1/namespaces | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["metadata"]["resourceVersion"])'; }
old_rv=$(list_rv)
kill -KILL "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { if [ "$2" != "$3" ]; then fail "$1: want [$2] got [$3]"; else echo "ok: $1"; fi; }

dir=$work/w
# Starts `serve` and waits until it says it serves (a "ready" left behind by a killed run proves
# nothing) and "ready" is there.
start() {
  local before
  before=$(grep -c 'attach-sim: serving' "$work/sim.log" 2>/dev/null)
  "$sim_bin" serve --dir "$dir" --workload-clusters 1 --capi-version v1beta2 --authorization rbac "$@" >>"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    if [ "$(grep -c 'attach-sim: serving' "$work/sim.log")" -gt "${before:-0}" ] && [ -f "$dir/ready" ]; then return 0; fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/sim.log"
  echo "FAIL: attach-sim never became ready"
  exit 1
}
sup() { kubectl --request-timeout=10s --kubeconfig "$work/kept-supervisor.kubeconfig" "$@"; }
wc0() { kubectl --request-timeout=10s --kubeconfig "$work/kept-wc-0.kubeconfig" "$@"; }

start
url=$(cat "$dir/ready")
cp "$dir/supervisor.kubeconfig" "$work/kept-supervisor.kubeconfig"
cp "$dir/wc-0.kubeconfig" "$work/kept-wc-0.kubeconfig"
sup create namespace before >/dev/null
sup create serviceaccount bot -n before >/dev/null
token=$("$sim_bin" token --dir "$dir" --service-account before/bot)
bot_code() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$dir/ca.crt" -H "Authorization: Bearer $token" "$url/apis"
}
expect "token works" 200 "$(bot_code)"

# A second emulator on the same directory: the port is taken, it fails and leaves "ready" alone.
"$sim_bin" serve --dir "$dir" >"$work/second.log" 2>&1
expect "second emulator on a served directory fails" 1 $?
expect "its error names the port" 1 "$(grep -c "listen on 127.0.0.1:${url##*:}" "$work/second.log")"
expect "the first one's ready stays" "$url" "$(cat "$dir/ready" 2>/dev/null)"

list_rv() { sup get --raw /api/v1/namespaces | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["metadata"]["resourceVersion"])'; }
old_rv=$(list_rv)
kill -KILL "$sim_pid"
wait "$sim_pid" 2>/dev/null
sim_pid=
expect "SIGKILL leaves a stale ready" "$url" "$(cat "$dir/ready" 2>/dev/null)"

start
expect "same URL" "$url" "$(cat "$dir/ready")"
expect "the kept supervisor kubeconfig works" "default" "$(sup get namespace default -o jsonpath='{.metadata.name}')"
expect "the kept workload kubeconfig works" "default" "$(wc0 get namespace default -o jsonpath='{.metadata.name}')"
expect "state is lost" "" "$(sup get namespace before --ignore-not-found -o name)"
expect "a token of an account that is gone" 401 "$(bot_code)"
expect "a watch resumed from the earlier run's version: 410" 410 \
  "$(sup get --raw "/api/v1/namespaces?watch=1&resourceVersion=$old_rv" | /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["object"]["code"])')"
new_rv=$(list_rv)
expect "versions go on above the earlier run's" 1 "$([ "$new_rv" -gt "$old_rv" ] && echo 1)"
sup create namespace before >/dev/null
sup create serviceaccount bot -n before >/dev/null
expect "the token works again once the account exists" 200 "$(bot_code)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all restart checks passed"
