#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zrv::util {

// A random version-4 UUID in its 36-character form, from the cryptographic random source; an
// internal error when that source fails, since ids must not be guessable.
std::expected<std::string, Error> NewUUIDv4();

// True for a UUID in its 36-character hex-and-dash form (any version).
bool IsValidUUID(std::string_view text);

}  // namespace zrv::util
