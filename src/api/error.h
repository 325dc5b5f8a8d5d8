#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace zrv::api {

// The error of the platform client and its operations. Its texts are fixed; the kind of the
// fault is its cause's (see ArgumentError), and mcp/errors.h turns it into the process's error.
struct APIError {
  std::optional<util::Error> Err;  // the underlying cause, if any
  int64_t Status = 0;              // HTTP status, the platform's own code, 400/500, or 0
  std::string Message;

  // The cause's text when there is a cause, otherwise Message.
  std::string Error() const { return Err ? Err->text() : Message; }
  const util::Error* Unwrap() const { return Err ? &*Err : nullptr; }
};

inline APIError NewAPIError(int64_t status, std::string message) {
  return APIError{std::nullopt, status, std::move(message)};
}

inline APIError WrapAPIError(util::Error cause, int64_t status, std::string message) {
  return APIError{std::move(cause), status, std::move(message)};
}

// An operation's refusal of its own values, before anything is sent: status 400, the message, and
// a kInvalidArgument cause of the same text. Every error this client makes has a cause with its
// kind; an APIError without a cause is the platform's own error body.
inline APIError ArgumentError(std::string message) {
  util::Error cause(util::ErrorKind::kInvalidArgument, message);
  return WrapAPIError(std::move(cause), 400, std::move(message));
}

// A request body that could not be encoded: a fault of this process (status 500).
inline APIError EncodingError() {
  util::Error cause(util::ErrorKind::kInternal, "failed to encode request payload");
  return WrapAPIError(std::move(cause), 500, "failed to encode request payload");
}

}  // namespace zrv::api
