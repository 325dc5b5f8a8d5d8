#include "util/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace zrv::util {
namespace {

TEST(ErrnoText, LowerCaseFirstLetterUnlessAbbreviation) {
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

TEST(WriteAll, WaitsOutAFullNonBlockingPipe) {
  Pipe p;
  ASSERT_GE(p.write, 0);
  ASSERT_EQ(::fcntl(p.write, F_SETFL, ::fcntl(p.write, F_GETFL) | O_NONBLOCK), 0);
  // Far more than a pipe holds, so the writer meets EAGAIN while the reader lags.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.read, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(p.write, data), 0);
  ::close(p.write);
  p.write = -1;
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(WriteAll, ReturnsTheErrnoOfAFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  Pipe p;
  ASSERT_GE(p.read, 0);
  ::close(p.read);
  p.read = -1;
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(p.write, "x"), EPIPE);
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(WriteAll(p.write, ""), 0);  // nothing to write: no write at all
}

// The loops a serve run starts follow the CPUs it may use, not the machine's count: a process
// confined by taskset or a container's cpuset would otherwise run a loop per CPU it cannot use.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = UsableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace zrv::util
