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

// Caps on the tool calls in flight: per session and in the process, and the share of the
// process's calls one credential may hold while others want some (mcp/fair_share.h; 0: a quarter
// of total, at least one). A call past any is answered at once with a JSON-RPC error.
struct CallLimits {
  size_t perSession = 64;
  size_t total = 2048;
  size_t perCredential = 0;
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

// What the transports feed: the JSON-RPC dispatcher and its session hooks. MCPServer is the one
// the process serves with; a test may put another in its place.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // Serves one JSON-RPC message that jsonrpc::Parse has already sorted, with the carrying
  // request's headers. Nothing comes back for a notification or an answer from the client.
  virtual boost::asio::awaitable<std::optional<Answer>> HandleParsed(RequestContext ctx,
                                                                     jsonrpc::Message message,
                                                                     util::HeaderSet header) = 0;
  // Answers a message that waits on nothing (every message but a tools/call request), on the
  // calling thread.
  virtual std::optional<Answer> HandleNow(const jsonrpc::Message& message) const = 0;

  virtual std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                           const ClientSession& session) = 0;
  virtual void UnregisterSession(const RequestContext& ctx, const ClientSession& session) = 0;
};

// A transport serves every message through these two. A fault (an exception) that escapes the
// dispatcher ends the same way on every transport: one log line "<transport>: message handling
// failed: <what>", and for a request the JSON-RPC internal error (DispatchFault, mcp/errors.h) as
// its answer; the connection or stream it came on carries on.
boost::asio::awaitable<std::optional<Answer>> Dispatch(Dispatcher& dispatcher,
                                                       std::string_view transport,
                                                       RequestContext ctx, jsonrpc::Message message,
                                                       util::HeaderSet header);
std::optional<Answer> DispatchNow(const Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message);

class MCPServer : public Dispatcher {
 public:
  MCPServer(std::string name, std::string version, ServerOptions options);
  ~MCPServer() override;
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
                                                             util::HeaderSet header) override;
  // Answers a message that waits on nothing, on the calling thread: every message but a
  // tools/call request (message.IsToolCall()), which only HandleParsed serves.
  std::optional<Answer> HandleNow(const jsonrpc::Message& message) const override;

  // Runs the session hooks. A register hook that throws fails the registration with its text
  // (kInternal); an unregister hook is trusted not to.
  std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                   const ClientSession& session) override;
  void UnregisterSession(const RequestContext& ctx, const ClientSession& session) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrv::mcp
