// What the metrics cost a tool call, and why the series updated on every call are kept per
// thread: prometheus-cpp's histogram takes a mutex on every observation, and its counter updates
// one atomic, so threads that count the same series share the cache line. Run pinned to several
// CPUs (taskset -c 6-14); ->Threads(n) counts from n threads at once.
//
//   metrics_bench --benchmark_filter=.

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "obs/metrics.h"

namespace {

const prometheus::Histogram::BucketBoundaries kBounds = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,
                                                         2,    5,    10,   30,  60,  120, 300};

struct Library {
  prometheus::Registry registry;
  prometheus::Histogram& operation = prometheus::BuildHistogram()
                                         .Name("op_seconds")
                                         .Register(registry)
                                         .Add({{"tool", "get_organization_by_id"}}, kBounds);
  prometheus::Histogram& platform = prometheus::BuildHistogram()
                                        .Name("platform_seconds")
                                        .Register(registry)
                                        .Add({{"operation", "GetOrganizationById"}}, kBounds);
  prometheus::Counter& requests = prometheus::BuildCounter()
                                      .Name("platform_total")
                                      .Register(registry)
                                      .Add({{"operation", "GetOrganizationById"}});
  prometheus::Counter& http =
      prometheus::BuildCounter().Name("http_total").Register(registry).Add({{"code", "200"}});
};

Library& TheLibrary() {
  static auto* library = new Library();
  return *library;
}

// The four updates of one https tool call, on prometheus-cpp's series (looked up once).
void BM_PrometheusCppPerCall(benchmark::State& state) {
  Library& lib = TheLibrary();
  for (auto _ : state) {
    lib.operation.Observe(0.0004);
    lib.requests.Increment();
    lib.platform.Observe(0.0002);
    lib.http.Increment();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrometheusCppPerCall)->Threads(1)->Threads(4)->Threads(9)->UseRealTime();

// The same four updates as zrv-mcp makes them: per-thread series found by their labels.
void BM_ShardedPerCall(benchmark::State& state) {
  zrv::obs::EnableMetrics();
  zrv::obs::NoteTool("get_organization_by_id");
  const auto tool = zrv::obs::ToolLabel("get_organization_by_id");
  for (auto _ : state) {
    zrv::obs::OperationEnded("tools/call", tool, "", "http", "2025-06-18", 0.0004);
    zrv::obs::PlatformRequest("GetOrganizationById", 200, 0.0002);
    zrv::obs::HTTPRequest("http", 200);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShardedPerCall)->Threads(1)->Threads(4)->Threads(9)->UseRealTime();

// One scrape's text with the series of twenty tools, three transports and a few operations.
void BM_Exposition(benchmark::State& state) {
  zrv::obs::EnableMetrics();
  for (auto _ : state) benchmark::DoNotOptimize(zrv::obs::Exposition());
}
BENCHMARK(BM_Exposition);

}  // namespace

BENCHMARK_MAIN();
