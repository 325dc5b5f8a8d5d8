#!/usr/bin/env bash
# Installs what is missing, builds the release binaries, starts the platform simulator on
# 127.0.0.1:18006 (SIM_ADDR overrides) and serves MCP against it on stdio (this terminal), SSE
# (:2222) and streamable HTTP (:2223). With SIM_TOKEN set the simulator wants
# "Authorization: Bearer $SIM_TOKEN" on every request, as a real platform wants its credential.
# Extra arguments go to `zrv-mcp serve`. Ctrl-C or the end of input stops both processes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_TESTS=OFF >/dev/null
cmake --build build --target zrv-mcp zrv-platform-sim >&2

# The simulator reads its standard input from this script and stops when that ends, so it ends
# with the script however the script ends.
coproc SIM { exec build/zrv-platform-sim --addr "${SIM_ADDR:-127.0.0.1:18006}" --stdin-eof; }
sim_pid=$SIM_PID
mcp_pid=
cleanup() {
  trap - EXIT INT TERM
  if [[ -n $mcp_pid ]]; then kill "$mcp_pid" 2>/dev/null || true; fi
  kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

line=
read -r line <&"${SIM[0]}" || true
if [[ $line != "zrv-platform-sim listening on "* ]]; then
  echo "run.sh: the platform simulator did not start" >&2
  exit 1
fi
base=${line##* }

{
  echo
  echo "Platform simulator at $base; zrv-mcp serves it on:"
  echo "  stdio            this terminal: type one JSON-RPC message per line, e.g."
  echo '                   {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_organizations"}}'
  echo "  SSE              http://localhost:2222/sse"
  echo "  streamable HTTP  http://localhost:2223/mcp"
  if [[ -n ${SIM_TOKEN:-} ]]; then
    echo "The simulator wants a token. SSE and streamable HTTP clients send the header"
    echo "  Authorization: Bearer $SIM_TOKEN"
    echo "which zrv-mcp passes on to the platform; stdio calls use the same one, given by --headers."
  fi
  echo "Ctrl-C or the end of input (Ctrl-D) stops both."
  echo
} >&2

auth=()
if [[ -n ${SIM_TOKEN:-} ]]; then
  auth=(--headers "Authorization=Bearer $SIM_TOKEN" --stdio-keep-authorization)
fi
build/zrv-mcp serve --base-url "$base" "${auth[@]}" "$@" <&0 &
mcp_pid=$!
# zrv-mcp reads this terminal itself; waiting here lets a signal to the script stop it too.
wait "$mcp_pid" || true
