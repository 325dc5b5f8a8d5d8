#pragma once

// The MCP server core: identity, capabilities, tool registry, session hooks, middleware and the
// JSON-RPC dispatcher that every transport feeds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "mcp/types.h"
#include "util/error.h"
#include "util/header_set.h"

namespace zrv::mcp {

using ToolHandlerMiddleware = std::function<ToolHandler(ToolHandler)>;
using SessionHook = std::function<void(const RequestContext&, const ClientSession&)>;

// Caps on the tool calls in flight: per session and in the process. A call past either is
// answered at once with a JSON-RPC error.
struct CallLimits {
  size_t perSession = 64;
  size_t total = 2048;
};

struct ServerOptions {
  bool toolsListChanged = false;
  bool resourcesSubscribe = false;
  bool resourcesListChanged = false;
  bool promptsListChanged = false;
  bool logging = false;
  std::vector<ToolHandlerMiddleware> toolHandlerMiddleware;
  SessionHook onRegisterSession;
  SessionHook onUnregisterSession;
  CallLimits callLimits;
};

// Turns an exception escaping a tool handler, also one thrown while its coroutine runs, into the
// error "panic recovered in <tool> tool handler: <what>"; the server, the session and other calls
// carry on.
ToolHandlerMiddleware WithRecovery();

// The server's answer to one message: the JSON-RPC response text, and whether it carries a result
// (a tool call that failed as a tool still does) rather than an error.
struct Answer {
  std::string json;
  bool isResult = false;
};

class MCPServer {
 public:
  MCPServer(std::string name, std::string version, ServerOptions options);
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // Registers a tool; a later registration under the same name replaces the earlier one.
  void AddTool(Tool tool, ToolHandler handler);

  // Serves one JSON-RPC message (already known to be JSON text or not) in the given context with
  // the carrying request's headers. Returns the answer's JSON text, or nothing for a
  // notification or an answer from the client.
  boost::asio::awaitable<std::optional<std::string>> HandleMessage(RequestContext ctx,
                                                                   std::string message,
                                                                   util::HeaderSet header);
  // The same for a message that jsonrpc::Parse has already sorted, so that a transport that
  // needs to look at it first parses it once. A tools/call request runs its tool on the
  // coroutine's executor; every other message is answered by HandleNow.
  boost::asio::awaitable<std::optional<Answer>> HandleParsed(RequestContext ctx,
                                                             jsonrpc::Message message,
                                                             util::HeaderSet header);
  // Answers a message that waits on nothing, on the calling thread: every message but a
  // tools/call request (message.IsToolCall()), which only HandleParsed serves.
  std::optional<Answer> HandleNow(const jsonrpc::Message& message) const;

  // Runs the session hooks. A register hook that throws fails the registration with its text
  // (kInternal); an unregister hook is trusted not to.
  std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                   const ClientSession& session);
  void UnregisterSession(const RequestContext& ctx, const ClientSession& session);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrv::mcp
