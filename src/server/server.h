#pragma once

// The product's MCP server: its identity, capabilities, session hooks and recovery middleware.

#include <memory>

#include "mcp/server.h"

namespace zrv::server {

// A new server with no tools; AddTools registers them.
std::unique_ptr<mcp::MCPServer> GetServer();

}  // namespace zrv::server
