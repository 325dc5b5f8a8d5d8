#pragma once

// Small wrappers over the C library's error texts and file descriptors.

#include <string>
#include <string_view>

namespace zrv::util {

// The C library's text for an errno value, as it writes it: "No such file or directory".
std::string StrError(int err);

// The same text as error messages here carry it after a colon: the first letter in lower case
// unless the text starts with an abbreviation ("no such file or directory", "RFS specific
// error").
std::string ErrnoText(int err);

// Writes all of data to fd, retrying after interruptions and waiting while a non-blocking fd takes
// no more. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace zrv::util
