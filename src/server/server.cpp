#include "server/server.h"

#include "session/session.h"
#include "util/logger.h"

namespace zrv::server {

std::unique_ptr<mcp::MCPServer> GetServer() {
  mcp::ServerOptions options;
  options.toolsListChanged = true;
  options.resourcesSubscribe = true;
  options.resourcesListChanged = true;
  options.promptsListChanged = true;
  options.logging = true;
  options.toolHandlerMiddleware.push_back(mcp::WithRecovery());
  // A failed registration leaves the session open; its first tool call builds the client again.
  options.onRegisterSession = [](const mcp::RequestContext&, const mcp::ClientSession& session) {
    if (auto registered = session::RegisterSession(session.id); !registered) {
      util::Log("failed to register session " + session.id + ": " + registered.error().text());
    }
  };
  options.onUnregisterSession = [](const mcp::RequestContext&, const mcp::ClientSession& session) {
    session::UnregisterSession(session.id);
  };
  return std::make_unique<mcp::MCPServer>("Zorvane(R) MCP Server", "1.0.0", std::move(options));
}

}  // namespace zrv::server
