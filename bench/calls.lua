-- wrk script of bench/compare.py: the same call through zrv-mcp or through a reverse proxy.
--   MODE=mcp (default): streamable-HTTP tools/call of TOOL with ARGS (JSON) on the URL. Each wrk
--     thread is one MCP session, so -tN spreads the connections over N sessions.
--   MODE=platform: a GET of the URL's path, as the platform (or a proxy in front of it) answers.
-- AUTH sets the Authorization header. A call fails unless its status is 200 and, for mcp, its
-- answer is a tools/call result that is no tool error. Prints one line:
--   requests: N  requests/s: R  p50: X ms  p99: Y ms  failed: F
local mode = os.getenv("MODE") or "mcp"
local tool = os.getenv("TOOL") or "list_organizations"
local arguments = os.getenv("ARGS") or "{}"
local auth = os.getenv("AUTH")

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("session", string.format("mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-%012x", #threads))
end

function init()
  failed = 0
  if auth then wrk.headers["Authorization"] = auth end
  if mode == "mcp" then
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/json"
    wrk.headers["Accept"] = "application/json, text/event-stream"
    wrk.headers["Mcp-Session-Id"] = session
    wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"' .. tool ..
               '","arguments":' .. arguments .. '}}'
  end
end

function response(status, headers, body)
  if status ~= 200 then
    failed = failed + 1
  elseif mode == "mcp" and (not body:find('"result":', 1, true) or
                            body:find('"isError":true', 1, true)) then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local f = 0
  for _, t in ipairs(threads) do f = f + t:get("failed") end
  local e = summary.errors
  f = f + e.connect + e.read + e.write + e.timeout
  io.write(string.format("requests: %d  requests/s: %.0f  p50: %.2f ms  p99: %.2f ms  failed: %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, f))
end
