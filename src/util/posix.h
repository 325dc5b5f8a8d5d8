#pragma once

// Small wrappers over the C library's error texts, file descriptors and the CPUs we may use.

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

// The CPUs this process may run on: its affinity mask (taskset, a container's cpuset), or the
// machine's count where the mask cannot be read. At least 1.
unsigned UsableCpus();

}  // namespace zrv::util
