#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fixtures/http_client.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"

namespace zrv::mcp {
namespace {

using testing::TransportHarness;
using zrv::testing::HttpClient;

// The kernel's timer on the server's side of the one established connection to `port`, as
// /proc/net/tcp shows it: its kind (2 is the keep-alive timer) and the seconds until it fires.
struct SocketTimer {
  int kind = -1;
  double seconds = 0;
};

std::optional<SocketTimer> ServerSideTimer(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    unsigned local_port = 0;
    if (std::sscanf(local.c_str(), "%*x:%x", &local_port) != 1 || local_port != port) continue;
    if (state != "01") continue;  // established, not the listener
    int kind = 0;
    unsigned long ticks = 0;
    if (std::sscanf(timer.c_str(), "%x:%lx", &kind, &ticks) != 2) return std::nullopt;
    return SocketTimer{kind,
                       static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
  }
  return std::nullopt;
}

// An event stream whose client vanished without a FIN sends nothing and receives nothing; only
// keep-alive probes find out that it is gone. So every accepted connection has them armed, and
// after far less idle time than the system's two hours.
TEST(HttpServer, AcceptedConnectionsProbeTheirPeer) {
  TransportHarness h(StartSSE);
  HttpClient stream(h.port());
  ASSERT_TRUE(stream.Request("GET", "/sse"));
  ASSERT_TRUE(stream.ReadHead());
  ASSERT_TRUE(h.WaitFor([&] { return h.registered_.size() == 1; }));

  auto timer = ServerSideTimer(h.port());
  if (!timer) GTEST_SKIP() << "no /proc/net/tcp entry for the connection";
  EXPECT_EQ(timer->kind, 2) << "no keep-alive timer on the accepted socket";
  EXPECT_GT(timer->seconds, 0);
  EXPECT_LE(timer->seconds, 60);
}

}  // namespace
}  // namespace zrv::mcp
