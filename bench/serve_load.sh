#!/usr/bin/env bash
# Load figures of the built binary against the platform simulator on loopback:
#  - tools/call get_organization_by_id over streamable HTTP at 1, 16 and 64 concurrent clients,
#    next to the simulator's own throughput for the same platform request measured directly;
#  - resident memory idle after start, and with 1,000 open SSE streams.
# Usage: bench/serve_load.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF >/dev/null
cmake --build build-bench --target zrv-mcp zrv-platform-sim >/dev/null

sim_port=18106 sse_port=18107 http_port=18108
build-bench/zrv-platform-sim --port $sim_port 2>/dev/null &
sim=$!
sleep 0.3
build-bench/zrv-mcp serve --base-url http://127.0.0.1:$sim_port --disable-stdio \
  --sse-addr 127.0.0.1:$sse_port --http-addr 127.0.0.1:$http_port 2>/dev/null &
mcp=$!
trap 'kill $sim $mcp 2>/dev/null || true' EXIT
sleep 0.5
rss() { awk '/^VmRSS/ {print $2 " kB"}' /proc/$mcp/status; }
echo "idle RSS after start: $(rss)"

export TOOL=get_organization_by_id ARGS='{"organization_id":"org-1"}'
for c in 1 16 64; do
  t=$(( c < 2 ? 1 : 2 ))
  direct=$(wrk -t$t -c$c -d${secs}s -s bench/report.lua \
    http://127.0.0.1:$sim_port/api/v1/organizations/org-1 | tail -1)
  served=$(wrk -t$t -c$c -d${secs}s -s bench/tools_call.lua http://127.0.0.1:$http_port/mcp | tail -1)
  d=$(echo "$direct" | awk '{print $2}')
  s=$(echo "$served" | awk '{print $2}')
  echo "clients $c: tools/call $served | platform direct $direct | ratio $(awk -v a="$s" -v b="$d" 'BEGIN {printf "%.2f", a / b}')"
done
echo "RSS after the load: $(rss)"

coproc SSE { python3 bench/sse_streams.py 127.0.0.1 $sse_port 1000; }
read -r line <&"${SSE[0]}"
echo "$line SSE streams: RSS $(rss)"
