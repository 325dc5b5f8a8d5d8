// Load figures for the HTTP transports, served in-process on two loop threads:
//
//   http_bench --sse-streams=1000    RSS of the process before and after opening that many SSE
//                                    streams (each past its endpoint event), and per stream
//   http_bench [benchmark flags]     streamable-HTTP tools/call round trips with 1, 16 and 64
//                                    clients, each on its own kept-alive connection
//   http_bench --serve=127.0.0.1:2223
//                                    serves streamable HTTP with the test tools until killed, for
//                                    wrk: TOOL=whoami wrk -t2 -c64 -d10s -s bench/tools_call.lua
//                                    http://127.0.0.1:2223/mcp
//
// Build with -DZRV_BENCH=ON in a Release tree. bench/tools_call.lua drives the built zrv-mcp the
// same way.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/http_client.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"
#include "mcp/streamable_http/streamable_http.h"

namespace {

using zrv::mcp::testing::ToolCall;
using zrv::mcp::testing::TransportHarness;
using zrv::testing::HttpClient;

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int MeasureSSEStreams(int n) {
  RaiseFileLimit();
  TransportHarness h(zrv::mcp::StartSSE);
  {
    // Warm the loop and the allocator with one stream, so the figure is about streams only.
    HttpClient warm(h.port());
    warm.Request("GET", "/sse");
    warm.ReadHead();
    warm.ReadEvent();
  }
  std::vector<std::unique_ptr<HttpClient>> clients;
  clients.reserve(n);
  long before = RssKiB();
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<HttpClient>(h.port());
    if (!c->connected() || !c->Request("GET", "/sse") || !c->ReadHead() || !c->ReadEvent()) {
      std::fprintf(stderr, "stream %d failed to open\n", i);
      return 1;
    }
    clients.push_back(std::move(c));
  }
  long after = RssKiB();
  std::printf("SSE streams open: %d\nRSS before: %ld KiB\nRSS after:  %ld KiB\n", n, before, after);
  std::printf("per stream: %.2f KiB (server and client side of each connection together)\n",
              static_cast<double>(after - before) / n);
  return 0;
}

TransportHarness& StreamableServer() {
  static TransportHarness h(zrv::mcp::StartStreamableHTTP);
  return h;
}

void BM_StreamableToolCall(benchmark::State& state) {
  HttpClient c(StreamableServer().port());
  const std::string body = ToolCall(1, "whoami");
  const std::string headers =
      "Content-Type: application/json\r\n"
      "Mcp-Session-Id: mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n"
      "Authorization: Bearer bench\r\n";
  for (auto _ : state) {
    if (!c.Request("POST", "/mcp", headers, body)) {
      state.SkipWithError("send failed");
      break;
    }
    auto res = c.ReadResponse();
    if (!res || res->status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamableToolCall)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--serve=", 8) == 0) {
      RaiseFileLimit();
      TransportHarness h(zrv::mcp::StartStreamableHTTP, argv[i] + 8);
      std::printf("serving streamable HTTP on port %u\n", h.port());
      std::fflush(stdout);
      pause();
      return 0;
    }
    if (std::strncmp(argv[i], "--sse-streams=", 14) == 0) {
      return MeasureSSEStreams(std::atoi(argv[i] + 14));
    }
  }
  RaiseFileLimit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
