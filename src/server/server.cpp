/*
 * Assembles the MCP server from the caller's limits, narrowing, audit and trace setting, the
 * capability flags set here and the recovery middleware. The session hooks tie the server to the
 * registry: opening a session stores an entry for it, closing one drops it. Both hooks hold a
 * shared pointer to the registry, so it lives at least as long as they do.
 */
#include "server/server.h"

#include "util/logger.h"

namespace zrv::server {

std::unique_ptr<mcp::MCPServer> GetServer(std::shared_ptr<session::Registry> registry,
                                          mcp::CallLimits limits, mcp::ToolNarrowing narrowTools,
                                          mcp::ToolCallAudit audit, bool propagateTraceContext) {
  mcp::ServerOptions options;
  options.callLimits = limits;
  options.narrowTools = std::move(narrowTools);
  options.audit = std::move(audit);
  options.propagateTraceContext = propagateTraceContext;
  options.toolsListChanged = true;
  options.resourcesSubscribe = true;
  options.resourcesListChanged = true;
  options.promptsListChanged = true;
  options.logging = true;
  options.toolHandlerMiddleware.push_back(mcp::WithRecovery());
  // A failed registration leaves the session open; its first tool call builds the client again.
  options.onRegisterSession = [registry](const mcp::RequestContext&,
                                         const mcp::ClientSession& session) {
    if (auto registered = registry->RegisterSession(session.id); !registered) {
      util::Log("failed to register session " + session.id + ": " + registered.error().text(),
                {{"session", session.id}, {"error", registered.error().text()}},
                util::LogLevel::kError);
    }
  };
  // The registry may already have released this id as idle or evicted it; unregistering is then a
  // no-op, so the hook needs no check.
  options.onUnregisterSession = [registry](const mcp::RequestContext&,
                                           const mcp::ClientSession& session) {
    registry->UnregisterSession(session.id);
  };
  return std::make_unique<mcp::MCPServer>("Zorvane(R) MCP Server", "1.0.0", std::move(options));
}

}  // namespace zrv::server
