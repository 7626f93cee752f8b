#!/usr/bin/env bash
# The tree's layers, checked from the include lines of the sources git tracks:
#   - platform/ includes nothing above itself: only platform/ (and outside libraries);
#   - the simulator (sim/) uses only platform/ and its own code;
#   - the product (cmd/, internal/, pkg/, api/, extension-framework/, service-framework/,
#     extensions/) never includes the simulator or the test helpers, outside its tests.
# Test code is free to reach anywhere: *_test.cc, *_fuzz.cc, testing/ folders, testing_util.h.
# A known exception is listed below with the reason it stands until it is moved.
# Usage: scripts/layering.sh   (exit 1 and one line per include that crosses a layer)
set -euo pipefail
cd "$(dirname "$0")/.."

# file<TAB>included path it may still include, each with its reason.
allowed=(
)

is_test() {
  case "$1" in
    *_test.cc | *_fuzz.cc | */testing/* | *testing_util.h) return 0 ;;
    *) return 1 ;;
  esac
}

layer_of() {
  case "$1" in
    platform/*) echo platform ;;
    sim/*) echo sim ;;
    cmd/* | internal/* | pkg/* | api/* | extension-framework/* | service-framework/* | extensions/*) echo product ;;
    *) echo other ;;
  esac
}

may_include() {  # layer included-path
  case "$1" in
    platform) [[ "$2" == platform/* ]] ;;
    sim) [[ "$2" == platform/* || "$2" == sim/* ]] ;;
    product) [[ "$2" != sim/* && "$2" != test/* && "$2" != bench/* ]] ;;
    *) return 0 ;;
  esac
}

violations=0
checked=0
while IFS= read -r file; do
  is_test "$file" && continue
  layer=$(layer_of "$file")
  [ "$layer" = other ] && continue
  checked=$((checked + 1))
  # Only project includes ("dir/file.h" with a top-level folder of this tree) can cross a layer.
  while IFS= read -r inc; do
    [ -e "$inc" ] || continue
    may_include "$layer" "$inc" && continue
    ok=0
    for a in "${allowed[@]}"; do
      [ "$a" = "$file"$'\t'"$inc" ] && ok=1 && break
    done
    [ "$ok" = 1 ] && continue
    echo "layering: $file ($layer) includes $inc" >&2
    violations=$((violations + 1))
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- '*.cc' '*.h')

if [ "$violations" -gt 0 ]; then
  echo "layering: $violations include(s) cross a layer" >&2
  exit 1
fi
echo "layering: $checked files keep to their layers"
