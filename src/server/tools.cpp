/*
 * Walks the tool table and adds what the filter offers, making each handler before the tool's
 * description is moved into the server.
 */
#include "server/tools.h"

#include <utility>

#include "zrv/tools.h"

namespace zrv::server {

void AddTools(mcp::MCPServer& server, std::shared_ptr<session::Registry> registry,
              const ToolFilter& filter) {
  for (auto& tool : tools::AllTools()) {
    if (!filter.Offers(tool.tool.Name)) continue;
    mcp::ToolHandler handler = tool.Handler(registry);
    server.AddTool(std::move(tool.tool), std::move(handler));
  }
}

}  // namespace zrv::server
