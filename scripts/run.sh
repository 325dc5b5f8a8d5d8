#!/usr/bin/env bash
# Installs what is missing, builds the release binaries, starts the platform simulator on
# 127.0.0.1:18006 and serves MCP against it on stdio, SSE (:2222) and streamable HTTP (:2223).
# Extra arguments go to `zrv-mcp serve`. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF >/dev/null
cmake --build build --target zrv-mcp zrv-platform-sim >&2
build/zrv-platform-sim --port 18006 &
sim=$!
trap 'kill $sim 2>/dev/null' EXIT
sleep 0.3
build/zrv-mcp serve --base-url http://127.0.0.1:18006 "$@"
