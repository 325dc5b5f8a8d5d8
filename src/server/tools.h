#pragma once

// Registers the tools of the table (zrv/tools.h) with a server.

#include <memory>

#include "mcp/server.h"
#include "server/tool_filter.h"
#include "session/session.h"

namespace zrv::server {

// Every tool that `filter` offers, in table order (organization, user, cluster, node and instance
// tools); each call asks `registry` for its session's client. A tool left out is unknown to the
// server.
void AddTools(mcp::MCPServer& server, std::shared_ptr<session::Registry> registry,
              const ToolFilter& filter = ToolFilter());

}  // namespace zrv::server
