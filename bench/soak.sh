#!/usr/bin/env bash
# Soak: 64 clients call tools over streamable HTTP for a chosen time against the platform
# simulator with faults on (random latency; a share of 503 answers, of JSON bodies cut short and
# of connections reset mid-answer). Every 10 s one line: the calls of those 10 s by outcome
# (ok, HTTP status, JSON-RPC error, tool isError, socket errors) and zrv-mcp's resident memory.
# The resident memory should stay flat once warm; the last line compares it.
# Usage: bench/soak.sh [DURATION: seconds, or minutes with an m suffix; default 300]
# SOAK_PLATFORM_ARGS replaces the simulator's fault options (zrv-platform-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-300}
[[ $duration == *m ]] && duration=$((${duration%m} * 60))
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF \
  -DZRV_BENCH=OFF >/dev/null
cmake --build build-bench --target zrv-mcp zrv-platform-sim >/dev/null

platform_port=18206 http_port=18208
log=build-bench/soak-mcp.log
# Waits up to 10 s until something listens on the loopback port.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# shellcheck disable=SC2086 # the options are words
build-bench/zrv-platform-sim --port $platform_port \
  ${SOAK_PLATFORM_ARGS:---latency-ms 0-40 --error-rate 0.05 --malformed-rate 0.02 --reset-rate 0.01} \
  >/dev/null 2>build-bench/soak-platform.log &
platform=$! mcp=""
trap 'kill $platform $mcp 2>/dev/null || true' EXIT
wait_port $platform_port
SSE_ADDR='' build-bench/zrv-mcp serve --base-url http://127.0.0.1:$platform_port --disable-stdio \
  --sse-addr "" --http-addr 127.0.0.1:$http_port --timeout 2 2>"$log" &
mcp=$!
wait_port $http_port
rss() { awk '/^VmRSS/ {print $2}' /proc/$mcp/status; }
echo "soak: ${duration} s, 64 clients, zrv-mcp pid $mcp, RSS at start $(rss) kB"

first="" peak=0 last=0
start=$SECONDS
while ((SECONDS - start < duration)); do
  slice=$((duration - (SECONDS - start) < 10 ? duration - (SECONDS - start) : 10))
  line=$(wrk -t2 -c64 -d${slice}s --timeout 5s -s bench/soak.lua \
    http://127.0.0.1:$http_port/mcp | tail -1)
  kill -0 $mcp 2>/dev/null || { echo "zrv-mcp is gone; its log: $log" >&2; exit 1; }
  last=$(rss)
  [[ -z $first ]] && first=$last
  ((last > peak)) && peak=$last
  printf '%5ds  %s  rss %d kB\n' $((SECONDS - start)) "$line" "$last"
done
echo "RSS after the first 10 s $first kB, at the end $last kB, peak $peak kB;" \
  "log lines: $(wc -l <"$log")"
