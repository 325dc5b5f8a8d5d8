#pragma once

// Where an error becomes what a client sees. Read errors.cpp top to bottom for the whole road:
// a tool's failure (a platform answer among them, made an error by zrv/utils.cpp), a message the
// dispatcher refuses, or a request a transport refuses, becomes an error with a kind, and the
// kind decides the form on each wire: a tool result, a JSON-RPC error, an HTTP refusal.

#include <string>
#include <string_view>
#include <variant>

#include "mcp/jsonrpc.h"
#include "mcp/types.h"
#include "util/error.h"

namespace zrv::mcp {

// A JSON-RPC error object's code and message.
struct RpcError {
  int code = 0;
  std::string message;
  std::string data;  // the error's data member as JSON text; empty: none
};

// A request that an HTTP transport refuses before its message reaches the dispatcher: the error
// (its kind, and the text the client reads), the HTTP status that answers it, and whether the
// body is that text or a JSON-RPC error holding it. Made only by the functions below, so that
// every status and text of a refusal is written in errors.cpp.
struct Refusal {
  enum class Form { kText, kJsonRpc };

  util::Error error;
  int status = 0;
  Form form = Form::kText;
  std::string_view allow;  // the methods a 405 names in its Allow header
  int rpcCode = 0;         // the JSON-RPC form's code; 0: the one the kind gives
};

// Refusals of both HTTP transports.
Refusal MalformedRequest();  // the request cannot be read as HTTP
Refusal BodyTooLarge();
Refusal HeaderTooLarge();
Refusal PathNotFound();
// `allow` lists the methods the endpoint takes ("GET", "GET, POST, DELETE"); it must outlive
// the refusal, a literal as a rule.
Refusal MethodNotAllowed(std::string_view allow);
// The SSE transport's refusals of a POSTed message.
Refusal MissingSSESessionID();
Refusal UnknownSSESession();
Refusal SSEMessageNotJSON();
// JSON, but nested deeper than a message may be (jsonrpc::kMaxDepth).
Refusal SSEMessageTooDeep();
// A session hook failed as an SSE stream opened.
Refusal SessionRegistrationFailed(const util::Error& err);
// The streamable HTTP transport's refusals.
Refusal NotJSONContentType();
Refusal BodyNotJSON();
Refusal BodyTooDeep();
Refusal InvalidSessionID();
Refusal InternalServerError();
// A request a page in a browser may have sent from elsewhere: a Host or an Origin not allowed.
Refusal HostNotAllowed();
Refusal OriginNotAllowed();
// A message POSTed to the SSE message endpoint without a JSON content type.
Refusal SSEMessageNotJSONContentType();
// Too many POSTed messages are held by calls in flight: 503, as a JSON-RPC error.
Refusal MessagesOverBudget();
// An MCP-Protocol-Version header naming no version this server speaks: 400, as a JSON-RPC error.
Refusal UnsupportedProtocolVersionHeader(std::string_view value);

// A message the dispatcher cannot serve, answered with a JSON-RPC error (RenderRpcError).
RpcError ParseError();      // not JSON
RpcError TooDeep();         // JSON nested deeper than jsonrpc::kMaxDepth
RpcError InvalidRequest();  // JSON, but no valid message
RpcError MethodNotFound(std::string_view method);
// A params member that is absent or of the wrong type: "Invalid params: <what>".
RpcError InvalidParams(std::string_view what);
RpcError InvalidLoggingLevel(std::string_view level);
RpcError ResourceNotFound(std::string_view uri);
RpcError PromptNotFound(std::string_view name);
RpcError ToolNotFound(std::string_view name);
// A list request's cursor that this server never gave out.
RpcError InvalidCursor();

// The faults of a request of the 2026-07-28 era (mcp/modern.h).
RpcError HeaderMismatch(std::string_view what);               // -32020
RpcError UnsupportedProtocolVersion(std::string_view asked);  // -32022, with the supported list
RpcError ModernResourceNotFound(std::string_view uri);        // -32602 in this era, with the uri

// A tool call refused at once because too many are in flight: in its session, or in the process.
RpcError TooManyCallsInSession();
RpcError TooManyCalls();
// The caller's credential holds its share of the process's calls while others want some.
RpcError TooManyCallsForCredential();

// A fault of this process that escaped the dispatcher while it served a request (out of memory,
// as a rule): the same answer on every transport, without the fault's own text.
RpcError DispatchFault();

// The JSON-RPC answer to the request `id` that carries the error.
std::string RenderRpcError(const jsonrpc::Id& id, const RpcError& err);

// A failed tool call: an error result holding the bare text, or, for a fault of this process, a
// JSON-RPC internal error.
std::variant<CallToolResult, RpcError> RenderToolFailure(const util::Error& err);

// A refusal as HTTP writes it.
struct HttpRefusal {
  int status = 0;
  std::string_view contentType;
  std::string body;
  std::string_view allow;  // empty: no Allow header
};

HttpRefusal RenderHttpRefusal(const Refusal& refusal);

}  // namespace zrv::mcp
