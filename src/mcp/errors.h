#pragma once

// Where an error becomes what a client sees. Read errors.cpp top to bottom for the whole road:
// a platform answer becomes an error with a kind, and the kind decides the form on each wire.

#include <string>
#include <variant>

#include "api/error.h"
#include "mcp/types.h"
#include "util/error.h"

namespace zrv::mcp {

// A JSON-RPC error object's code and message.
struct RpcError {
  int code = 0;
  std::string message;
};

// The platform client's error as the one error type: same text, and the kind its cause carries.
util::Error FromAPIError(const api::APIError& err);

// A failed tool call: an error result holding the bare text, or, for a fault of this process, a
// JSON-RPC internal error.
std::variant<CallToolResult, RpcError> RenderToolFailure(const util::Error& err);

}  // namespace zrv::mcp
