# Shared by the shell checks (source it): a private work directory, the emulator the check starts
# ended by its id at exit, and assertions that count failures instead of stopping at the first.
#   check_init NAME   sets $work, $sim_pid (empty until the check starts attach-sim) and $failures
check_init() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  sim_pid=
  failures=0
  trap check_cleanup EXIT
}
check_cleanup() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
expect() { if [ "$2" != "$3" ]; then fail "$1: want [$2] got [$3]"; else echo "ok: $1"; fi; }
contains() { if ! grep -qF -- "$2" <<<"$3"; then fail "$1: [$2] not in [$3]"; else echo "ok: $1"; fi; }
