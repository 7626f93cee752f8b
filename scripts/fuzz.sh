#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, ASan and UBSan throughout) and runs each
# for a bounded time, one after the other, from the seed corpus committed beside it. New inputs
# go to a scratch corpus, not to the committed one; a crash, leak, timeout or failed property
# leaves its input in the scratch directory's artifacts/ and makes the exit status 1.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET (default 300)] [TARGET...]
#   WORK  scratch directory (default /tmp/aa-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true

# name  binary (under build-fuzz/)  seed corpus
targets=(
  "http_fuzz platform/net/http_fuzz platform/net/fuzz_corpus/http_fuzz"
  "no_proxy_fuzz extension-framework/pkg/proxy/no_proxy_fuzz extension-framework/pkg/proxy/fuzz_corpus/no_proxy_fuzz"
  "carvelhelpers_semver_fuzz pkg/carvelhelpers/carvelhelpers_semver_fuzz pkg/carvelhelpers/fuzz_corpus/carvelhelpers_semver_fuzz"
  "clusterservice_record_fuzz pkg/clients/clusterservice/clusterservice_record_fuzz pkg/clients/clusterservice/fuzz_corpus/clusterservice_record_fuzz"
  "clusterops_manifest_fuzz internal/clusterops/clusterops_manifest_fuzz internal/clusterops/fuzz_corpus/clusterops_manifest_fuzz"
)
wanted=" $* "

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DAA_FUZZ=ON -DAA_BENCH=OFF >/dev/null
names=()
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  if [ "$#" -eq 0 ] || [[ "$wanted" == *" $name "* ]]; then names+=("$name"); fi
done
cmake --build build-fuzz -j "${JOBS:-2}" --target "${names[@]}"

work=${WORK:-/tmp/aa-fuzz}
status=0
for t in "${targets[@]}"; do
  read -r name bin seeds <<<"$t"
  [[ " ${names[*]} " == *" $name "* ]] || continue
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  echo "== $name: ${seconds}s" >&2
  rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" >&2 || tail -n 5 "$dir/log" >&2
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$dir/log" >&2 || true
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
    echo "$name: FAILED (exit $rc), inputs in $dir/artifacts, log $dir/log" >&2
    status=1
  fi
done
exit "$status"
