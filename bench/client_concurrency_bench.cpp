// One client with 1,000 requests in flight at once against the in-process fake platform:
// requests per second, the process's peak thread count and its peak resident memory.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_BENCH=ON
//   cmake --build build-bench --target client_concurrency_bench
//   build-bench/client_concurrency_bench

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <string>

#include "api/client.h"
#include "sim/fake_platform.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A field of /proc/self/status, in its own unit (kB for memory).
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void BM_RequestsInFlight(benchmark::State& state, bool tls) {
  const int inFlight = static_cast<int>(state.range(0));
  zrv::sim::FakePlatform platform({.tls = tls, .threads = 1, .record = false});
  platform.Route("GET", "/api/v1/nodes/node-1",
                 {200, R"({"id":"node-1","name":"n1","cluster_id":"cls-1","cpus":64,)"
                       R"("memory_gb":512,"status":"online"})"});
  auto client = zrv::api::NewClient(platform.BaseURL(), false, 30s,
                                    tls ? zrv::sim::FakePlatform::CAFile() : "", nullptr);
  if (!client) {
    state.SkipWithError(client.error().Error().c_str());
    return;
  }

  long peakThreads = 0;
  int64_t failures = 0;
  auto round = [&] {
    asio::io_context ioc(1);
    int pending = inFlight;
    for (int i = 0; i < inFlight; ++i) {
      asio::co_spawn(
          ioc, client->Send("GET", "/v1/nodes/node-1", {}, std::nullopt),
          [&](std::exception_ptr, std::expected<zrv::api::JsonAnswer, zrv::api::APIError> r) {
            if (!r || !r->value) ++failures;
            --pending;
          });
    }
    // Samples the thread count while the requests are in flight.
    asio::steady_timer sampler(ioc);
    std::function<void()> sample = [&] {
      peakThreads = std::max(peakThreads, ProcStatus("Threads"));
      if (pending == 0) return;
      sampler.expires_after(2ms);
      sampler.async_wait([&](auto) { sample(); });
    };
    sample();
    ioc.run();
  };
  // The first round opens the connections (and TLS sessions); the measured rounds reuse them,
  // as a session's requests do.
  round();
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * inFlight);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["peak_threads"] = static_cast<double>(peakThreads);
  state.counters["peak_rss_MiB"] = static_cast<double>(ProcStatus("VmHWM")) / 1024.0;
  state.counters["connections"] = static_cast<double>(platform.Connections());
}

BENCHMARK_CAPTURE(BM_RequestsInFlight, plain, false)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestsInFlight, tls, true)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
