#pragma once

#include <string_view>

namespace zrv::util {

// Writes one line to standard error: the local time as "YYYY/MM/DD HH:MM:SS ", the message and a
// line break, in a single write so that lines of concurrent callers never interleave.
void Log(std::string_view message);

}  // namespace zrv::util
