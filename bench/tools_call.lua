-- wrk script: streamable-HTTP tools/call against a running zrv-mcp, e.g.
--   wrk -t2 -c16 -d10s -s bench/tools_call.lua http://127.0.0.1:2223/mcp
-- TOOL and ARGS pick the call (default: list_organizations with no arguments); AUTH sets the
-- Authorization header; CONNECTION_CLOSE=1 asks for each call on a new connection.
local tool = os.getenv("TOOL") or "list_organizations"
local args = os.getenv("ARGS") or "{}"
local auth = os.getenv("AUTH")
local close = os.getenv("CONNECTION_CLOSE")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Mcp-Session-Id"] = "mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c"
if auth then wrk.headers["Authorization"] = auth end
if close then wrk.headers["Connection"] = "close" end
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"' .. tool ..
           '","arguments":' .. args .. '}}'

function done(summary, latency, requests)
  io.write(string.format("requests: %d  requests/s: %.0f  p50: %.2f ms  p99: %.2f ms\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
