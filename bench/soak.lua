-- wrk script for bench/soak.sh: tools/call over streamable HTTP, rotating through a few tools,
-- one session id per wrk thread, and counting the outcomes by kind:
--   ok, HTTP status other than 200 (by status), JSON-RPC error, tool result with isError.
-- done() prints one line: "calls N ok N http N (status:count ...) rpc N tool N socket N".
local calls = {
  {"get_organization_by_id", '{"organization_id":"org-1"}'},
  {"list_organizations", '{}'},
  {"get_cluster_hardware_by_id", '{"cluster_id":"cls-1"}'},
}
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("index", #threads)
end

function init(args)
  session = string.format("mcp-session-00000000-0000-4000-8000-%012d", index)
  n, ok, http, rpc, tool = 0, 0, 0, 0, 0
  statuses = {}
end

function request()
  n = n + 1
  local c = calls[n % #calls + 1]
  local body = '{"jsonrpc":"2.0","id":' .. n .. ',"method":"tools/call","params":{"name":"' ..
               c[1] .. '","arguments":' .. c[2] .. '}}'
  return wrk.format("POST", nil,
                    {["Content-Type"] = "application/json", ["Mcp-Session-Id"] = session}, body)
end

function response(status, headers, body)
  if status ~= 200 then
    http = http + 1
    statuses[status] = (statuses[status] or 0) + 1
  elseif body:find('"error":{', 1, true) then
    rpc = rpc + 1
  elseif body:find('"isError":true', 1, true) then
    tool = tool + 1
  else
    ok = ok + 1
  end
end

function done(summary, latency, requests)
  local t = {ok = 0, http = 0, rpc = 0, tool = 0}
  local by_status = {}
  for _, thread in ipairs(threads) do
    for k in pairs(t) do t[k] = t[k] + thread:get(k) end
    for s, count in pairs(thread:get("statuses")) do by_status[s] = (by_status[s] or 0) + count end
  end
  local detail = ""
  for s, count in pairs(by_status) do detail = detail .. " " .. s .. ":" .. count end
  local e = summary.errors
  io.write(string.format("calls %d ok %d http %d (%s ) rpc %d tool %d socket %d p99 %.0f ms\n",
    t.ok + t.http + t.rpc + t.tool, t.ok, t.http, detail, t.rpc, t.tool,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99) / 1000))
end
