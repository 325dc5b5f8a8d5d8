#pragma once

// The product's MCP server: its identity, capabilities, session hooks and recovery middleware.

#include <memory>

#include "mcp/server.h"
#include "session/session.h"

namespace zrv::server {

// A new server with no tools (AddTools registers them), whose session hooks keep `registry` in
// step with the transports' sessions, and whose tool calls in flight are capped by `limits`.
// `narrowTools` lets a request's headers narrow the tools it is offered, and `audit` records the
// calls it covers; neither is there by default. With propagateTraceContext, a tool call's W3C
// trace context goes on to its platform requests.
std::unique_ptr<mcp::MCPServer> GetServer(std::shared_ptr<session::Registry> registry,
                                          mcp::CallLimits limits = {},
                                          mcp::ToolNarrowing narrowTools = {},
                                          mcp::ToolCallAudit audit = {},
                                          bool propagateTraceContext = false);

}  // namespace zrv::server
