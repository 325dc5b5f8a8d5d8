#!/usr/bin/env bash
# One command for the proxy's figures on this machine: builds the release binaries, then measures
# zrv-mcp beside nginx as a reverse proxy to the same platform simulator, over https and http
# (see bench/compare.py for what is measured; it needs nginx and wrk).
# Usage: bench/compare.sh [compare.py options, e.g. --quick, --roads https, --answer-style loose]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
ulimit -n "$(ulimit -Hn)"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF \
  -DZRV_BENCH=OFF >/dev/null
cmake --build build-bench --target zrv-mcp zrv-platform-sim >/dev/null
exec python3 bench/compare.py build-bench "$@"
