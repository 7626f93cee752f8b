#!/usr/bin/env bash
# Builds everything and runs every test but the slow ones. Installs what it needs first (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
# Locking is checked by the compiler, not by comments.
bash scripts/thread_safety.sh "$build_dir"
# So are the layers: platform below everything, the simulator on platform only, no simulator in
# the product.
bash scripts/layering.sh
cd "$build_dir"
# The tests labelled slow wait out real product timings (`ctest -L slow` runs them).
ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE slow
