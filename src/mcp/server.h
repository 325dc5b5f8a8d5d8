#pragma once

// The MCP server core: identity, capabilities, tool registry, session hooks, middleware and the
// JSON-RPC dispatcher that every transport feeds.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

// Tool names, in byte order.
using ToolNames = std::set<std::string, std::less<>>;
// The tools that a request's headers leave on offer, or null when they narrow nothing. A tool
// left out is unknown to that request's tools/list and tools/call.
using ToolNarrowing = std::function<std::shared_ptr<const ToolNames>(const util::HeaderSet&)>;

// One tools/call of a tool that the audit covers, as it ended.
struct AuditedCall {
  enum class Outcome { kOk, kFailed, kRefused };  // refused: before the tool reached the platform
  const RequestContext& ctx;
  std::string_view tool;
  const boost::json::value& arguments;  // as the client sent them (null when none)
  std::string_view authorization;       // of the carrying request; empty when none
  Outcome outcome;
  std::string_view error;  // the failure's or the refusal's text
};
struct ToolCallAudit {
  std::function<bool(std::string_view tool)> covers;
  std::function<void(const AuditedCall&)> record;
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
  ToolNarrowing narrowTools;  // none: headers narrow nothing
  ToolCallAudit audit;        // none: no call is recorded
  // Whether a tool call's W3C trace context reaches its handler (CallToolRequest::traceparent).
  bool propagateTraceContext = false;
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
  bool toolError = false;  // a tool's error result (isResult holds)
  int64_t errorCode = 0;   // the JSON-RPC error's code when !isResult
  // The HTTP status a request of the 2026-07-28 era is refused with (400, 404); 0: the
  // transport's usual status.
  int httpStatus = 0;
};

// The protocol version as the server knows it (a view of its own list), or empty.
std::string_view KnownProtocolVersion(std::string_view version);
// The version an initialize request settles on.
std::string_view NegotiatedProtocolVersion(const jsonrpc::Message& initialize);

// A session's protocol version as its transport remembers it: set by the initialize that settles
// it, read from any thread. Empty until then.
class ProtocolVersionSlot {
 public:
  void Settle(const jsonrpc::Message& initialize);
  std::string_view Get() const;

 private:
  std::atomic<int> index_{-1};  // into the server's list of versions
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
  // The same with the carrying request's headers, which may narrow the tools listed.
  virtual std::optional<Answer> HandleNow(const jsonrpc::Message& message,
                                          const util::HeaderSet& /*header*/) const {
    return HandleNow(message);
  }

  virtual std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                           const ClientSession& session) = 0;
  virtual void UnregisterSession(const RequestContext& ctx, const ClientSession& session) = 0;

  // The client's `notifications/cancelled` for its request `id`, in the session of ctx: a tool
  // call of that session still in flight under that id ends at once and is not answered.
  virtual void CancelRequest(const RequestContext& /*ctx*/, const boost::json::value& /*id*/) {}
};

// A transport serves every message through these two. A fault (an exception) that escapes the
// dispatcher ends the same way on every transport: one log line "<transport>: message handling
// failed: <what>", and for a request the JSON-RPC internal error (DispatchFault, mcp/errors.h) as
// its answer; the connection or stream it came on carries on.
boost::asio::awaitable<std::optional<Answer>> Dispatch(Dispatcher& dispatcher,
                                                       std::string_view transport,
                                                       RequestContext ctx, jsonrpc::Message message,
                                                       util::HeaderSet header);
// `ctx` is the message's session, whose `notifications/cancelled` reach the calls of that
// session (Dispatcher::CancelRequest), with its protocol version for the metrics; `header` (for
// tools/list) holds the headers that may narrow the tools a request is offered.
std::optional<Answer> DispatchNow(Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message, const RequestContext& ctx = {});
std::optional<Answer> DispatchNow(Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message, const util::HeaderSet& header,
                                  const RequestContext& ctx = {});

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
  std::optional<Answer> HandleNow(const jsonrpc::Message& message,
                                  const util::HeaderSet& header) const override;

  // Runs the session hooks. A register hook that throws fails the registration with its text
  // (kInternal); an unregister hook is trusted not to.
  std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                   const ClientSession& session) override;
  void UnregisterSession(const RequestContext& ctx, const ClientSession& session) override;
  void CancelRequest(const RequestContext& ctx, const boost::json::value& id) override;

  // Tool calls in flight that a cancellation can reach; for tests.
  size_t CancellableCallsInFlight() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrv::mcp
