#pragma once

// Runs a server coroutine to its end on a private loop, for tests of the dispatcher.

#include "fixtures/run_sync.h"
#include "mcp/server.h"

namespace zrv::mcp::testing {

inline RequestContext TestContext(std::string session_id = "test-session") {
  return {std::make_shared<const ClientSession>(ClientSession{std::move(session_id)})};
}

// The answer to one message, or nothing when the server does not answer.
inline std::optional<std::string> Handle(MCPServer& server, std::string message,
                                         util::HeaderSet header = {},
                                         RequestContext ctx = TestContext()) {
  return zrv::testing::RunSync(
      server.HandleMessage(std::move(ctx), std::move(message), std::move(header)));
}

// The same through HandleParsed, with whether the answer holds a result.
inline std::optional<Answer> HandleParsed(MCPServer& server, std::string_view message,
                                          RequestContext ctx = TestContext()) {
  return zrv::testing::RunSync(server.HandleParsed(std::move(ctx), jsonrpc::Parse(message), {}));
}

}  // namespace zrv::mcp::testing
