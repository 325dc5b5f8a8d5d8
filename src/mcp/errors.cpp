#include "mcp/errors.h"

#include "mcp/jsonrpc.h"

namespace zrv::mcp {

// 1. The platform answer. The client turns every exchange into a value or an APIError, whose text
//    is fixed: the cause's text when it has one, else its message. The cause carries the kind:
//    a transfer fault is kPlatformUnreachable, a failure status kPlatformRefused, an answer that
//    does not decode kBadAnswer. An error without a cause is an operation's own check of its
//    values before anything is sent (status 400), or a fault in building the request.
util::Error FromAPIError(const api::APIError& err) {
  if (err.Err) return util::Error(err.Err->kind(), err.Error());
  return util::Error(
      err.Status == 400 ? util::ErrorKind::kInvalidArgument : util::ErrorKind::kInternal,
      err.Error());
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
