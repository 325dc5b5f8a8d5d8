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
  prometheus-cpp-dev
  prometheus
)
# prometheus-cpp-dev: the metric types and text serializer; prometheus: promtool, which the tests
# run on the /metrics text.
# Node and npm run the tests with the official MCP clients; a Node already on the machine is kept.
command -v node >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
