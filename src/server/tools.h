#pragma once

// Registers the twenty tools, group by group.

#include "mcp/server.h"

namespace zrv::server {

// Organization, user, cluster, node and instance tools, in that order.
void AddTools(mcp::MCPServer& server);

void addOrganizationTools(mcp::MCPServer& server);
void addUserTools(mcp::MCPServer& server);
void addClusterTools(mcp::MCPServer& server);
void addNodeTools(mcp::MCPServer& server);
void addInstanceTools(mcp::MCPServer& server);

}  // namespace zrv::server
