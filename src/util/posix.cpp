#include "util/posix.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zrv::util {

std::string StrError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text, maybe not buf
}

std::string ErrnoText(int err) {
  std::string text = StrError(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] >= 'a'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // An fd someone else made non-blocking: wait until it takes more.
        pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

unsigned UsableCpus() {
  cpu_set_t set;
  // Fails only on machines with more CPUs than a cpu_set_t holds (1,024).
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zrv::util
