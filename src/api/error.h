#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace zrv::api {

// The error of the platform client and its operations.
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

}  // namespace zrv::api
