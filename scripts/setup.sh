#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: apt-get update runs only
# when something is missing, so a second run costs a few dpkg look-ups.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev openssl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl tinyproxy python3 python3-kubernetes python3-grpcio python3-protobuf python3-yaml
  nginx-light clang
  procps iproute2 nftables
  debootstrap
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# tinyproxy and prometheus (promtool checks deploy/monitoring; the monitoring test runs its own
# Prometheus) are started by the tests themselves with their own config; keep the distribution's
# services from holding their default ports.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now tinyproxy >/dev/null 2>&1 || true
  systemctl disable --now prometheus >/dev/null 2>&1 || true
fi

# kubectl is not a Debian package we can use (Debian 12's kubernetes-client is 1.20): the demo and
# the tests that act as an operator or as Cluster API need one that patches subresources (1.24+).
if ! command -v kubectl >/dev/null 2>&1; then
  echo "setup: kubectl is missing: install kubectl 1.24 or later (it must support 'kubectl patch --subresource')" >&2
  exit 1
fi
if ! kubectl patch --help 2>/dev/null | grep -q -- '--subresource'; then
  echo "setup: $(command -v kubectl) is too old: kubectl 1.24 or later is needed ('kubectl patch --subresource')" >&2
  exit 1
fi

exit 0
