#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Does nothing when all are present.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libssl-dev openssl
  libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk
  clang-format
  # the Debian packages and their checks, the man pages, the scale-out test's load balancer
  dpkg-dev file lintian help2man man-db systemd haproxy
  # the metric types and text serializer; promtool, which the tests run on the /metrics text
  prometheus-cpp-dev prometheus
)
# Node and npm run the tests with the official MCP clients; a Node already on the machine is kept.
command -v node >/dev/null || packages+=(nodejs npm)
# kubectl renders the Kubernetes kustomization in the tests; one already on the machine is kept.
command -v kubectl >/dev/null || packages+=(kubernetes-client)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
