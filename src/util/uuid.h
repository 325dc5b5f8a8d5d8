#pragma once

#include <string>
#include <string_view>

namespace zrv::util {

// A random version-4 UUID in its 36-character form, from the cryptographic random source.
std::string NewUUIDv4();

// True for a UUID in its 36-character hex-and-dash form (any version).
bool IsValidUUID(std::string_view text);

}  // namespace zrv::util
