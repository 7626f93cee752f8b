#!/usr/bin/env bash
# Builds the tests with a sanitizer and runs the whole suite under it: `asan` (AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, build-asan/) or `tsan` (ThreadSanitizer,
# build-tsan/). Not part of the CI test command: on two cores a run takes the better part of an
# hour.
#
# Usage: scripts/sanitize.sh asan|tsan [ctest arguments...]
#   JOBS     build and test parallelism (default 2)
#   TIMEOUT  ctest's --timeout for tests that set none of their own (default 1800)
#
# Every sanitizer report, from a test binary or from a binary a test starts (attach-sim, the
# manager), is written to <build>/sanitizer-logs/<tool>.<pid>: a report from a child whose exit
# status a test does not look at still fails the run. Exit status: ctest's, else 1 when any
# report was written.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-}
case "$kind" in
  asan) dir=build-asan; option=-DAA_SANITIZE=ON ;;
  tsan) dir=build-tsan; option=-DAA_TSAN=ON ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments...]" >&2; exit 2 ;;
esac
shift
jobs=${JOBS:-2}

# Third-party libraries shared, so that the suppressions can name them (see scripts/tsan.supp).
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAA_BENCH=OFF -DAA_STATIC_THIRD_PARTY=OFF "$option" >/dev/null
cmake --build "$dir" -j "$jobs"

logs=$root/$dir/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# halt_on_error makes the first report end the process, so it cannot scroll by in a test that
# passes; abort_on_error gives a core-style death that a parent sees as a signal.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$logs/asan
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan
export TSAN_OPTIONS=suppressions=$root/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan

# deploy_image_check proves the release image: its library list must match what the binary
# loads, and a sanitized binary loads the sanitizer runtimes, which the image never carries.
status=0
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout "${TIMEOUT:-1800}" -E '^deploy_image_check$' "$@") ||
  status=$?

# A file holding only LeakSanitizer's table of suppressions used (a process whose leaks were all
# in the suppressed uninstrumented libraries) reports nothing.
reports=$(find "$logs" -type f -exec grep -l -E 'ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:' {} + | sort || true)
quiet=$(find "$logs" -type f | wc -l)
if [ -n "$reports" ]; then
  echo "sanitize.sh: $(echo "$reports" | wc -l) sanitizer report(s) in $logs:" >&2
  for f in $reports; do
    echo "==== $f" >&2
    head -n 60 "$f" >&2
  done
  [ "$status" -ne 0 ] || status=1
else
  echo "sanitize.sh: no sanitizer reports ($quiet file(s) with suppression statistics only)" >&2
fi
exit "$status"
