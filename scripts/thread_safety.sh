#!/usr/bin/env bash
# Clang's lock checking over the project's own sources (tests excluded): every ABSL_GUARDED_BY
# member touched without its lock, every ABSL_EXCLUSIVE_LOCKS_REQUIRED call made without it, is
# an error. A syntax-only pass: the objects come from the main (GCC) build.
# Usage: scripts/thread_safety.sh [BUILD_DIR]   (needs BUILD_DIR/compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
command -v clang++ >/dev/null || { echo "thread-safety: clang++ not installed (scripts/setup.sh installs it)" >&2; exit 1; }
[ -f "$build_dir/compile_commands.json" ] || { echo "thread-safety: no $build_dir/compile_commands.json" >&2; exit 1; }
list=$(mktemp)
trap 'rm -f "$list"' EXIT
python3 - "$build_dir/compile_commands.json" "$PWD" >"$list" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
root = sys.argv[2].rstrip('/') + '/'
seen = set()
for e in entries:
    f = e['file']
    rel = f[len(root):] if f.startswith(root) else None
    if rel is None or rel in seen or not rel.endswith('.cc'):
        continue
    if rel.endswith('_test.cc') or rel.endswith('_fuzz.cc') or rel.startswith(('test/', 'bench/', 'build')) \
            or '/testing/' in rel or rel.endswith('_bench.cc') or '.pb.' in rel or '.grpc.' in rel:
        continue
    seen.add(rel)
    args = shlex.split(e['command'])
    keep = [a for a in args[1:] if a.startswith(('-D', '-I', '-isystem')) or a == '-isystem']
    # -isystem takes its path as the next word
    out, it = [], iter(args[1:])
    for a in it:
        if a == '-isystem':
            out += [a, next(it)]
        elif a.startswith(('-D', '-I')):
            out.append(a)
    print(e['directory'] + '\t' + f + '\t' + ' '.join(shlex.quote(a) for a in out))
PY
count=$(wc -l <"$list")
echo "thread-safety: checking $count files with clang -Wthread-safety"
check_one() {
  IFS=$'\t' read -r dir file flags <<<"$1"
  cd "$dir"
  eval "clang++ -std=c++2b -fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety $flags \"$file\"" 2>&1 || return 255
}
export -f check_one
if ! tr '\n' '\0' <"$list" | xargs -0 -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {}; then
  echo "thread-safety: FAILED (see the errors above)" >&2
  exit 1
fi
echo "thread-safety: clean"
