#!/usr/bin/env bash
# Our HTTPS client against curl and openssl s_time, side by side, on one local nginx (TLS 1.3,
# ECDSA P-256 certificate from a throwaway CA). Usage: bench/net_client_bench.sh [build-dir]
# Needs nginx-light, curl and openssl (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bench/net_client_bench
[ -x "$bin" ] || { echo "build $bin first (ninja -C $build net_client_bench)" >&2; exit 1; }
N=${N:-20000}
SECS=${SECS:-5}

dir=$(mktemp -d /tmp/aa-net-bench-XXXXXX)
nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$dir/ca.key" 2>/dev/null
openssl req -x509 -new -key "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$dir/server.key" 2>/dev/null
openssl req -new -key "$dir/server.key" -out "$dir/server.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
  -out "$dir/server.crt" -days 2 -extfile "$dir/ext" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/server.crt;
    ssl_certificate_key $dir/server.key;
    ssl_session_cache off;
    ssl_session_tickets off;
    location /small { return 200 "hello\n"; }
  }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" &
nginx_pid=$!
for _ in $(seq 100); do curl -s --cacert "$dir/ca.crt" -o /dev/null "https://127.0.0.1:$port/small" && break; sleep 0.05; done

url="https://127.0.0.1:$port/small"
echo "== requests over one kept-alive TLS connection ($N GETs, 6-byte body)"
"$bin" keepalive "$url" "$dir/ca.crt" "$N"
start=$(date +%s.%N)
conns=$(curl -s --cacert "$dir/ca.crt" -w '%{num_connects}\n' -o /dev/null "$url?[1-$N]" | awk '{s+=$1} END {print s}')
end=$(date +%s.%N)
awk -v n="$N" -v s="$start" -v e="$end" -v c="$conns" 'BEGIN { printf "curl keepalive: %d requests in %.3f s = %.0f req/s (%d connections, process start included)\n", n, e-s, n/(e-s), c }'

echo "== new TLS handshakes (${SECS} s each)"
"$bin" handshake "127.0.0.1:$port" "$dir/ca.crt" "$SECS"
start=$(date +%s.%N)
out=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$SECS" -CAfile "$dir/ca.crt" 2>/dev/null)
end=$(date +%s.%N)
n=$(echo "$out" | grep -E "connections in .* real seconds" | awk '{print $1}')
peruser=$(echo "$out" | grep -oE "[0-9.]+ connections/user sec" | awk '{print $1}')
awk -v n="$n" -v s="$start" -v e="$end" -v u="$peruser" 'BEGIN { printf "openssl s_time -new: %d in %.2f s = %.0f handshakes/s (wall clock of the whole run); %.0f handshakes/user sec\n", n, e-s, n/(e-s), u }'
