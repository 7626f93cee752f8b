#!/usr/bin/env bash
# Proves the runtime stage of deploy/Containerfile without a registry or a container engine:
#   1. builds a minimal Debian 12 root (debootstrap --variant=minbase) from the Debian mirror this
#      machine's apt uses, with exactly the Containerfile's RUNTIME_PACKAGES (cached, keyed by the
#      list, under $AA_IMAGE_CACHE, default /var/cache/auto-attach-image-check);
#   2. copies the manager binary in and checks with the root's own ldd that every library
#      resolves (failing with the missing ones named), and that the list names exactly the
#      packages owning the libraries the binary loads;
#   3. runs the binary in the root with chroot as uid 65532 against an API-server emulator started
#      here, until the leader Lease names it as holder; then stops it with SIGTERM (exit 0);
#   4. prints the image size estimate and the libraries that weigh most.
# Usage: image-check.sh MANAGER_BINARY ATTACH_SIM_BINARY
# Exit: 0 proven; 1 failed (reason on standard error); 77 this machine cannot build a root
# (reason printed: not root, no debootstrap, the mirror unreachable).
set -euo pipefail

suite=bookworm
uid=65532
namespace=auto-attach
lease=orvex-auto-attach-leader-lock
here=$(cd "$(dirname "$0")" && pwd)
containerfile=${AA_CONTAINERFILE:-$here/Containerfile}  # another recipe, to try a change to the list
cache=${AA_IMAGE_CACHE:-/var/cache/auto-attach-image-check}

say() { echo "image-check: $*" >&2; }
fail() { echo "image-check: FAIL: $*" >&2; exit 1; }
skip() { echo "image-check: SKIP: $*"; exit 77; }

# RUNTIME_PACKAGES as the Containerfile declares it: `ARG RUNTIME_PACKAGES="..."`, possibly
# continued over several lines with backslashes.
runtime_packages() {
  awk '
    /^ARG RUNTIME_PACKAGES=/ { on = 1; sub(/^ARG RUNTIME_PACKAGES=/, "") }
    on { line = $0; more = sub(/\\[ \t]*$/, "", line); list = list " " line; if (!more) on = 0 }
    END { gsub(/"/, "", list); print list }' "$containerfile"
}

# The mirror apt uses for the suite's main archive (deb822 sources first, then sources.list).
debian_mirror() {
  if [ -n "${DEBIAN_MIRROR:-}" ]; then echo "$DEBIAN_MIRROR"; return; fi
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { uris = ""; ok = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris); split(uris, u, /[ \t]+/); uris = u[1] }
          if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == suite) ok = 1 }
        }
        if (ok && uris != "") { print uris; exit } }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# The package that owns a library in a dpkg database (ROOT "" is this machine), under any of the
# names merged /usr gives it: bookworm registers some libraries under /lib, others under /usr/lib.
owner_of() {
  local root_dir=$1 path=$2 real p
  real=$(chroot "${root_dir:-/}" readlink -f "$path")
  for p in "$path" "$real" "/usr$path" "${real#/usr}"; do
    p=$(dpkg-query --admindir="$root_dir/var/lib/dpkg" -S "$p" 2>/dev/null) && { echo "${p%%:*}"; return 0; }
  done
  return 1
}

[ $# -eq 2 ] || { echo "usage: $0 MANAGER_BINARY ATTACH_SIM_BINARY" >&2; exit 2; }
manager=$(realpath "$1")
sim=$(realpath "$2")
[ -x "$manager" ] || fail "no manager binary at $1"
[ -x "$sim" ] || fail "no attach-sim binary at $2"
command -v kubectl >/dev/null || fail "kubectl is needed to drive the emulator"

read -r -a packages <<< "$(runtime_packages)"
[ "${#packages[@]}" -gt 0 ] || fail "no ARG RUNTIME_PACKAGES in $containerfile"

[ "$(id -u)" -eq 0 ] || skip "not root: debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup.sh installs it)"

key=$(printf '%s\n' "$suite" "${packages[@]}" | sort | sha256sum | cut -c1-16)
root=$cache/$key/root
mirror=$(debian_mirror)

# ---- 1. the root -------------------------------------------------------------------------------
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9   # one builder at a time; a second run waits and then finds the root built
if [ ! -f "$cache/$key/complete" ]; then
  curl -fsS --max-time 20 -o /dev/null "$mirror/dists/$suite/Release" ||
    skip "the Debian mirror $mirror cannot be reached, so no root can be built"
  say "building a $suite minbase root with ${packages[*]} from $mirror (once; cached in $cache/$key)"
  rm -rf "$cache/$key.tmp"
  mkdir -p "$cache/$key.tmp"
  include=$(IFS=,; echo "${packages[*]}")
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$cache/$key.tmp/root" "$mirror" \
      > "$cache/$key.tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/$key.tmp/debootstrap.log" >&2
    fail "debootstrap could not build the root (log above; a package name the suite does not have is named there)"
  fi
  # What an image keeps: no downloaded archives, no package lists.
  rm -rf "$cache/$key.tmp/root/var/cache/apt/archives/"*.deb "$cache/$key.tmp/root/var/lib/apt/lists/"*
  rm -rf "$cache/$key"
  mv "$cache/$key.tmp" "$cache/$key"
  touch "$cache/$key/complete"
fi
flock -u 9

# ---- 2. libraries ------------------------------------------------------------------------------
install -D -m 0755 "$manager" "$root/usr/local/bin/auto-attach-manager"
ldd_out=$(chroot "$root" /usr/bin/ldd /usr/local/bin/auto-attach-manager 2>&1) || true
missing=$(awk '/not found/ { print $1 }' <<< "$ldd_out" | sort -u)
if [ -n "$missing" ]; then
  for lib in $missing; do
    host_path=$(ldd "$manager" | awk -v l="$lib" '$1 == l { print $3 }')
    owner=$( [ -n "$host_path" ] && owner_of "" "$host_path") || owner=""
    say "missing in the root: $lib${owner:+ (package $owner on this machine)}"
  done
  fail "RUNTIME_PACKAGES in $containerfile lacks libraries the manager needs: $(echo $missing)"
fi
grep -q '=>' <<< "$ldd_out" || fail "ldd in the root gave no libraries: $ldd_out"

declare -A needed=()
libs=()
while read -r path; do
  libs+=("$path")
  pkg=$(owner_of "$root" "$path") || fail "no package of the root owns $path"
  needed[$pkg]=1
done < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<< "$ldd_out" | sort -u)
declare -A listed=()
for p in "${packages[@]}"; do listed[$p]=1; done
extra=(); unlisted=()
for p in "${packages[@]}"; do [ -n "${needed[$p]:-}" ] || extra+=("$p"); done
for p in "${!needed[@]}"; do [ -n "${listed[$p]:-}" ] || unlisted+=("$p"); done
[ "${#extra[@]}" -eq 0 ] || fail "RUNTIME_PACKAGES names packages the manager loads nothing from: ${extra[*]}"
[ "${#unlisted[@]}" -eq 0 ] ||
  fail "the manager loads libraries of packages RUNTIME_PACKAGES does not name (present only as dependencies): ${unlisted[*]}"
say "ldd in the root: all ${#libs[@]} libraries resolve, from exactly the ${#packages[@]} listed packages"

# ---- 3. run it ---------------------------------------------------------------------------------
run_in_root() {
  local work=$1 world=$1/world started holder code status
  sim_pid="" mgr_pid=""
  cleanup_run() {
    [ -n "$mgr_pid" ] && kill -KILL "$mgr_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    if [ -n "${own_mounts:-}" ]; then umount -R "$root/dev" 2>/dev/null; umount "$root/proc" 2>/dev/null; fi
    rm -rf "$root/run/image-check"
    return 0
  }
  trap cleanup_run EXIT
  # What a container runtime gives every container.
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"

  mkdir -p "$world"
  "$sim" serve --dir "$world" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 300); do [ -f "$world/ready" ] && break; kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
  [ -f "$world/ready" ] || { cat "$work/sim.log" >&2; fail "the emulator did not become ready"; }
  export KUBECONFIG=$world/supervisor.kubeconfig
  kubectl create namespace "$namespace" > /dev/null

  # The manager's view: its kubeconfig inside the root, readable by its uid only.
  install -D -m 0400 -o "$uid" -g "$uid" "$world/supervisor.kubeconfig" "$root/run/image-check/kubeconfig"
  env -i PATH=/usr/bin:/bin HOME=/nonexistent KUBECONFIG=/run/image-check/kubeconfig POD_NAMESPACE="$namespace" \
    /usr/sbin/chroot --userspec="$uid:$uid" "$root" /usr/local/bin/auto-attach-manager 2> "$work/manager.log" &
  mgr_pid=$!
  started=$(date +%s)
  holder=""
  while [ $(( $(date +%s) - started )) -lt 60 ]; do
    kill -0 "$mgr_pid" 2>/dev/null ||
      { tail -n 20 "$work/manager.log" >&2; fail "the manager ended in the root before it held the lease"; }
    holder=$(kubectl get lease "$lease" -n "$namespace" -o 'jsonpath={.spec.holderIdentity}' 2>/dev/null || true)
    [[ "$holder" == "$(hostname)_"* ]] && break
    sleep 0.2
  done
  [[ "$holder" == "$(hostname)_"* ]] ||
    { tail -n 20 "$work/manager.log" >&2; fail "the manager did not take the lease within 60 s"; }
  grep -q '"successfully acquired lease"' "$work/manager.log" ||
    fail "the Lease names $holder but the manager did not log taking it"
  say "the manager runs in the root as uid $uid and holds the lease: holderIdentity $holder"

  # Its metrics endpoint is up over TLS (OpenSSL from the root) and turns away a tokenless scrape.
  code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:8443/metrics || true)
  [ "$code" = 401 ] || fail "the metrics endpoint answered $code to a request without a token (expected 401)"

  kill -TERM "$mgr_pid"
  started=$(date +%s)
  while kill -0 "$mgr_pid" 2>/dev/null && [ $(( $(date +%s) - started )) -lt 10 ]; do sleep 0.1; done
  kill -0 "$mgr_pid" 2>/dev/null && fail "the manager did not stop within 10 s of SIGTERM"
  status=0
  wait "$mgr_pid" || status=$?
  mgr_pid=""
  [ "$status" -eq 0 ] || { tail -n 20 "$work/manager.log" >&2; fail "the manager exited with status $status after SIGTERM"; }
  say "SIGTERM: the manager stopped with status 0"
}

work=$(mktemp -d /tmp/image-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# In a network and mount namespace of its own where the machine allows one: the fixed metrics
# port cannot clash with anything else running, and the mounts under the root vanish with it.
export root sim uid namespace lease
export -f run_in_root say fail
if unshare --net --mount true 2>/dev/null; then
  unshare --net --mount bash -c 'set -euo pipefail; ip link set lo up; run_in_root "$1"' _ "$work"
else
  ( own_mounts=1; run_in_root "$work" )
fi

# ---- 4. size -----------------------------------------------------------------------------------
root_kb=$(du -skx "$root" | cut -f1)
# bookworm-slim, the runtime stage's base, leaves out documentation, manual pages and locales.
slim_kb=$(( root_kb - $(du -skxc "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale" | tail -n1 | cut -f1) ))
bin_kb=$(du -k "$manager" | cut -f1)
listed_kb=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Installed-Size}\n' "${packages[@]}" | awk '{ s += $1 } END { print s }')
say "image size estimate: $(( slim_kb / 1024 )) MiB as bookworm-slim would hold it ($(( root_kb / 1024 )) MiB for this root with" \
  "documentation and locales); the manager binary $(( bin_kb / 1024 )) MiB, the listed packages $(( listed_kb / 1024 )) MiB installed"
say "the libraries that weigh most (MiB on disk, package):"
for path in "${libs[@]}"; do
  real=$(chroot "$root" readlink -f "$path")
  printf '%s\t%s\t%s\n' "$(du -k "$root$real" | cut -f1)" "$(basename "$real")" "$(owner_of "$root" "$path")"
done | sort -rn | head -n 8 | awk -F'\t' '{ printf "image-check:   %6.1f  %s (%s)\n", $1 / 1024, $2, $3 }' >&2
echo "image-check: PASS"
