#!/usr/bin/env bash
# Installs what is missing and builds the release binary at build/zrv-mcp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF >/dev/null
cmake --build build --target zrv-mcp
