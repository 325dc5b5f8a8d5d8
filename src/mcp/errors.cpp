#include "mcp/errors.h"

#include "mcp/jsonrpc.h"

namespace zrv::mcp {

// 1. The platform answer. The client turns every exchange into a value or an APIError, whose text
//    is fixed: the cause's text when it has one, else its message. Every error the client makes
//    itself has a cause with the kind: a transfer fault is kPlatformUnreachable, a failure
//    status whose body is not the platform's error record kPlatformRefused, an answer that does
//    not decode kBadAnswer, an operation's refusal of its own values (status 400) or a setting
//    that cannot be used kInvalidArgument. An error without a cause is the platform's own error
//    record ({"code", "message"}): a refusal too, whatever code it carries.
util::Error FromAPIError(const api::APIError& err) {
  if (err.Err) return util::Error(err.Err->kind(), err.Error());
  return util::Error(util::ErrorKind::kPlatformRefused, err.Error());
}

// 2. A tool call's failure. Ordinary faults (arguments, session, platform) end the call with an
//    error result holding the bare text, so the assistant reads it; only a fault of this process
//    fails the request itself, with -32603 and the same text.
std::variant<CallToolResult, RpcError> RenderToolFailure(const util::Error& err) {
  if (err.kind() == util::ErrorKind::kInternal) {
    return RpcError{jsonrpc::kInternalError, err.text()};
  }
  return NewToolResultError(err.text());
}

}  // namespace zrv::mcp
