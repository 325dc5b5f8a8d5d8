#include "mcp/errors.h"

#include "mcp/jsonrpc.h"
#include "mcp/modern.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace zrv::mcp {

using util::ErrorKind;

// 1. A tool's failure arrives as an error with its kind: its arguments, its session, or the
//    platform (whose APIError tools::FromAPIError turns into one, zrv/utils.cpp), or a fault of
//    this process (kInternal). Section 3 renders it.

// 2. A request that never reaches the dispatcher. The HTTP transports refuse what they cannot
//    serve: a request they cannot read, a path or method that is not an endpoint, a message
//    without a session they know, a body that is not JSON. Each refusal is an error with a kind
//    and the text the client reads, answered with its own status. The SSE message endpoint,
//    and both endpoints for a body that is not JSON, answer with a JSON-RPC error (id null);
//    everything else is answered in plain text.
namespace {

Refusal Refuse(ErrorKind kind, std::string text, int status,
               Refusal::Form form = Refusal::Form::kText) {
  return Refusal{util::Error(kind, std::move(text)), status, form, {}};
}

}  // namespace

// A request that cannot be read ends its connection after the refusal.
Refusal MalformedRequest() { return Refuse(ErrorKind::kInvalidArgument, "Bad request", 400); }
Refusal BodyTooLarge() { return Refuse(ErrorKind::kLimit, "Request body too large", 413); }
Refusal HeaderTooLarge() {
  return Refuse(ErrorKind::kLimit, "Request header fields too large", 431);
}

Refusal PathNotFound() { return Refuse(ErrorKind::kInvalidArgument, "Not found", 404); }
Refusal MethodNotAllowed(std::string_view allow) {
  Refusal r = Refuse(ErrorKind::kInvalidArgument, "Method not allowed", 405);
  r.allow = allow;
  return r;
}

Refusal MissingSSESessionID() {
  return Refuse(ErrorKind::kNoSession, "Missing sessionId", 400, Refusal::Form::kJsonRpc);
}
Refusal UnknownSSESession() {
  return Refuse(ErrorKind::kNoSession, "Invalid session ID", 400, Refusal::Form::kJsonRpc);
}
Refusal SSEMessageNotJSON() {
  return Refuse(ErrorKind::kInvalidArgument, "Parse error", 400, Refusal::Form::kJsonRpc);
}
Refusal SSEMessageTooDeep() {
  return Refuse(ErrorKind::kInvalidArgument, TooDeep().message, 400, Refusal::Form::kJsonRpc);
}
Refusal SessionRegistrationFailed(const util::Error& err) {
  return Refuse(ErrorKind::kInternal, "Session registration failed: " + err.text(), 500);
}

Refusal NotJSONContentType() {
  return Refuse(ErrorKind::kInvalidArgument, "Invalid content type: must be 'application/json'",
                400);
}
Refusal BodyNotJSON() {
  return Refuse(ErrorKind::kInvalidArgument, "request body is not valid json", 400,
                Refusal::Form::kJsonRpc);
}
Refusal BodyTooDeep() {
  return Refuse(ErrorKind::kInvalidArgument,
                "request body is nested too deeply: more than " +
                    std::to_string(jsonrpc::kMaxDepth) + " levels",
                400, Refusal::Form::kJsonRpc);
}
Refusal InvalidSessionID() { return Refuse(ErrorKind::kNoSession, "Invalid session ID", 400); }
// Serving the message failed in this process (out of memory, as a rule).
Refusal InternalServerError() { return Refuse(ErrorKind::kInternal, "Internal server error", 500); }
Refusal HostNotAllowed() { return Refuse(ErrorKind::kInvalidArgument, "Invalid Host header", 403); }
Refusal OriginNotAllowed() {
  return Refuse(ErrorKind::kInvalidArgument, "Invalid Origin header", 403);
}
Refusal SSEMessageNotJSONContentType() {
  return Refuse(ErrorKind::kInvalidArgument, "Invalid content type: must be 'application/json'",
                400, Refusal::Form::kJsonRpc);
}
Refusal MessagesOverBudget() {
  return Refuse(ErrorKind::kLimit, "Server busy: too many messages in flight", 503,
                Refusal::Form::kJsonRpc);
}
// From 2025-06-18 on a client names its version in every request after `initialize`; a value
// that names none of ours is refused (an absent header means 2025-03-26).
Refusal UnsupportedProtocolVersionHeader(std::string_view value) {
  std::string text = util::Concat(
      {"Bad Request: Unsupported protocol version: ", value, " (supported versions: "});
  bool first = true;
  for (auto v : modern::kSupportedVersions) {
    if (!first) text.append(", ");
    first = false;
    text.append(v);
  }
  text.push_back(')');
  Refusal r = Refuse(ErrorKind::kInvalidArgument, std::move(text), 400, Refusal::Form::kJsonRpc);
  r.rpcCode = jsonrpc::kInvalidRequest;
  return r;
}

// 3a. A message the dispatcher cannot serve: one that is not JSON or no JSON-RPC message, a
//     method it does not have, params it cannot use, or a resource, prompt or tool it does not
//     know. Each is a JSON-RPC error with the code the protocol gives it.
RpcError ParseError() { return RpcError{jsonrpc::kParseError, "Parse error"}; }
RpcError TooDeep() {
  return RpcError{jsonrpc::kParseError, "Parse error: nested too deeply: more than " +
                                            std::to_string(jsonrpc::kMaxDepth) + " levels"};
}
RpcError InvalidRequest() { return RpcError{jsonrpc::kInvalidRequest, "Invalid Request"}; }
RpcError MethodNotFound(std::string_view method) {
  return RpcError{jsonrpc::kMethodNotFound, util::Concat({"Method ", method, " not found"})};
}
RpcError InvalidParams(std::string_view what) {
  return RpcError{jsonrpc::kInvalidParams, util::Concat({"Invalid params: ", what})};
}
RpcError InvalidLoggingLevel(std::string_view level) {
  return RpcError{jsonrpc::kInvalidParams, util::Concat({"Invalid logging level '", level, "'"})};
}
RpcError ResourceNotFound(std::string_view uri) {
  return RpcError{jsonrpc::kResourceNotFound, util::Concat({"resource '", uri, "' not found"})};
}
RpcError PromptNotFound(std::string_view name) {
  return RpcError{jsonrpc::kInvalidParams, util::Concat({"prompt '", name, "' not found"})};
}
RpcError ToolNotFound(std::string_view name) {
  return RpcError{jsonrpc::kInvalidParams,
                  util::Concat({"tool '", name, "' not found: tool not found"})};
}
// No list is paged, so no cursor was ever given out.
RpcError InvalidCursor() {
  return RpcError{jsonrpc::kInvalidParams, "Invalid params: invalid cursor"};
}

// 3a'. A request of the 2026-07-28 era whose headers, version or `_meta` the server cannot take.
//      The unsupported version names the versions the client may retry with.
RpcError HeaderMismatch(std::string_view what) {
  return RpcError{jsonrpc::kHeaderMismatch, util::Concat({"Header mismatch: ", what})};
}
RpcError UnsupportedProtocolVersion(std::string_view asked) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("supported");
  w.BeginArray();
  for (auto v : modern::kSupportedVersions) w.String(v);
  w.EndArray();
  w.Key("requested");
  w.String(asked);
  w.EndObject();
  return RpcError{jsonrpc::kUnsupportedProtocolVersion, "Unsupported protocol version", w.Take()};
}
RpcError ModernResourceNotFound(std::string_view uri) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("uri");
  w.String(uri);
  w.EndObject();
  return RpcError{jsonrpc::kInvalidParams, util::Concat({"resource '", uri, "' not found"}),
                  w.Take()};
}

// 3b. A tool call past a cap on the calls in flight is refused before its tool runs, with the
//     JSON-RPC server error -32000: the request was sound, the server will not take it now.
RpcError TooManyCallsInSession() {
  return RpcError{jsonrpc::kServerBusy, "Too many tool calls in flight for this session"};
}
RpcError TooManyCalls() { return RpcError{jsonrpc::kServerBusy, "Too many tool calls in flight"}; }
RpcError TooManyCallsForCredential() {
  return RpcError{jsonrpc::kServerBusy, "Too many tool calls in flight for this credential"};
}

// 3c. A fault that escaped the dispatcher (every transport catches it and logs it) fails the
//     request with -32603; what the fault says stays in the log.
RpcError DispatchFault() { return RpcError{jsonrpc::kInternalError, "Internal error"}; }

std::string RenderRpcError(const jsonrpc::Id& id, const RpcError& err) {
  if (!err.data.empty()) return jsonrpc::ErrorAnswer(id, err.code, err.message, err.data);
  return jsonrpc::ErrorAnswer(id, err.code, err.message);
}

// 3d. A tool call's failure. Ordinary faults (arguments, session, platform) end the call with an
//    error result holding the bare text, so the assistant reads it; only a fault of this process
//    fails the request itself, with -32603 and the same text.
std::variant<CallToolResult, RpcError> RenderToolFailure(const util::Error& err) {
  if (err.kind() == util::ErrorKind::kInternal) {
    return RpcError{jsonrpc::kInternalError, err.text()};
  }
  return NewToolResultError(err.text());
}

// 4. A refusal on the wire: its status, and its text as a plain-text body or inside a JSON-RPC
//    error whose code follows the kind: a session fault is invalid params (-32602), a body that
//    is not JSON a parse error (-32700).
namespace {

int RefusalRpcCode(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNoSession:
      return jsonrpc::kInvalidParams;
    case ErrorKind::kInvalidArgument:
      return jsonrpc::kParseError;
    case ErrorKind::kLimit:
      return jsonrpc::kServerBusy;
    default:
      return jsonrpc::kInternalError;
  }
}

}  // namespace

HttpRefusal RenderHttpRefusal(const Refusal& refusal) {
  const util::Error& err = refusal.error;
  if (refusal.form == Refusal::Form::kJsonRpc) {
    const int code = refusal.rpcCode != 0 ? refusal.rpcCode : RefusalRpcCode(err.kind());
    return HttpRefusal{refusal.status, "application/json",
                       jsonrpc::ErrorAnswer(nullptr, code, err.text()), refusal.allow};
  }
  return HttpRefusal{refusal.status, "text/plain; charset=utf-8", err.text(), refusal.allow};
}

}  // namespace zrv::mcp
