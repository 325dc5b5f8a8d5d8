#pragma once

// Registers the tools of the table (zrv/tools.h) with a server.

#include <memory>

#include "mcp/server.h"
#include "session/session.h"

namespace zrv::server {

// Every tool, in table order (organization, user, cluster, node and instance tools); each call
// asks `registry` for its session's client.
void AddTools(mcp::MCPServer& server, std::shared_ptr<session::Registry> registry);

}  // namespace zrv::server
