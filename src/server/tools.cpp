/*
 * Walks the tool table and registers each definition with a handler bound to the shared registry.
 */
#include "server/tools.h"

#include <utility>

#include "zrv/tools.h"

namespace zrv::server {

void AddTools(mcp::MCPServer& server, std::shared_ptr<session::Registry> registry) {
  for (auto& tool : tools::AllTools()) {
    // Made before the next line moves the definition out of the entry.
    mcp::ToolHandler handler = tool.Handler(registry);
    server.AddTool(std::move(tool.tool), std::move(handler));
  }
}

}  // namespace zrv::server
