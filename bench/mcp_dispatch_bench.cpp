// Cost of serving MCP messages: the dispatcher alone, and the stdio transport end to end over
// pipes (reader, workers on a two-thread loop, writer; or, as the serve run deals them, on two
// loops of one thread each).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRV_BENCH=ON
//   cmake --build build-bench --target mcp_dispatch_bench && build-bench/mcp_dispatch_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "mcp/server.h"
#include "mcp/stdio/stdio.h"

namespace {

namespace asio = boost::asio;
using namespace zrv::mcp;

// The handler returns a constant without suspending, so the timings hold the server's own work and
// next to none of a tool's. The names run from tool_0 to tool_19, and the calls registered below
// rely on tool_7 being among them.
std::unique_ptr<MCPServer> MakeServer() {
  ServerOptions o;
  o.toolsListChanged = true;
  o.logging = true;
  o.toolHandlerMiddleware = {WithRecovery()};
  auto server = std::make_unique<MCPServer>("bench", "1.0.0", o);
  for (int i = 0; i < 20; ++i) {
    server->AddTool(NewTool("tool_" + std::to_string(i),
                            {WithDescription("A tool that answers at once."),
                             WithToolAnnotation({.Title = "Tool", .ReadOnlyHint = true}),
                             WithString("node_id", {Required(), Description("The node id")})}),
                    [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      co_return NewToolResultJSONText(R"({"id":"node-1","name":"n1","cpus":64})");
                    });
  }
  return server;
}

// Each iteration spawns one coroutine on a loop that the benchmark thread itself runs, so no
// thread switch is counted. The lambda may capture by reference because the loop is run until the
// coroutine ends, within the same iteration.
void Dispatch(benchmark::State& state, std::string message) {
  auto server = MakeServer();
  asio::io_context io;
  RequestContext ctx{std::make_shared<const ClientSession>(ClientSession{"bench"})};
  size_t bytes = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto answer = co_await server->HandleMessage(ctx, message, {});
          // The answer is dereferenced untested, so message has to be one that gets an answer; the
          // registered ones all carry an id.
          bytes += answer->size();
        },
        asio::detached);
    io.run();
    // Once run() has returned for lack of work the loop counts as stopped, and without restart()
    // the next iteration's run() would return at once.
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes) / state.iterations();
}

BENCHMARK_CAPTURE(Dispatch, ping, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
BENCHMARK_CAPTURE(Dispatch, tools_list, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
BENCHMARK_CAPTURE(Dispatch, tools_call,
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                  R"("params":{"name":"tool_7","arguments":{"node_id":"node-1"}}})");

// Messages per second through ServeStdio: a batch of lines in, every answer line out.
void StdioOn(benchmark::State& state, std::string message, bool loops) {
  auto server = MakeServer();
  asio::io_context io;
  asio::io_context first(1), second(1);
  // The guards keep run() from returning while a loop has nothing to do, before the first batch
  // and between batches.
  auto work = asio::make_work_guard(io);
  auto first_work = asio::make_work_guard(first), second_work = asio::make_work_guard(second);
  std::thread loop1([&] { io.run(); }), loop2([&] { io.run(); });
  std::thread loop3([&] { first.run(); }), loop4([&] { second.run(); });
  stdio::StdioOptions options;
  // With loops false the option keeps its default and the two threads on io do the work; all four
  // threads are started either way, the spare ones idle.
  if (loops) options.workerLoops = {first.get_executor(), second.get_executor()};
  constexpr int kBatch = 2000;
  std::string input;
  for (int i = 0; i < kBatch; ++i) input += message + "\n";

  for (auto _ : state) {
    // New pipes for every batch, since end of file is signalled by closing a write end.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    // The feeder needs its own thread because a pipe holds only so much: 2000 ping lines of 41
    // bytes make 82,000 bytes, above Linux's default of 65,536, so writing them before serving
    // would block for good.
    std::thread feeder([&] {
      for (size_t off = 0; off < input.size();) {
        ssize_t n = write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Gives the server end of file after the last line; nothing else here tells it that the
      // input is over.
      close(in[1]);
    });
    // Empties the output pipe all along, so that a full pipe does not stall the server's writes.
    std::thread drain([&] {
      char buf[65536];
      while (read(out[0], buf, sizeof buf) > 0) {
      }
    });
    auto result = stdio::ServeStdio(*server, io.get_executor(), in[0], out[1], options);
    // Has to come before drain.join(): read() returns 0 only once the write end is closed. in[0]
    // stays open until the feeder is joined, so that it does not write to a pipe without a reader.
    close(out[1]);
    feeder.join();
    drain.join();
    close(in[0]);
    close(out[0]);
    if (!result) state.SkipWithError("stdio failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The guards go before the joins, otherwise run() would not return and the joins would hang.
  work.reset();
  first_work.reset();
  second_work.reset();
  loop1.join();
  loop2.join();
  loop3.join();
  loop4.join();
}

void Stdio(benchmark::State& state, std::string message) { StdioOn(state, message, false); }
void StdioOnLoops(benchmark::State& state, std::string message) { StdioOn(state, message, true); }

// Real time, because the work happens mostly on other threads, whose CPU time the benchmark
// thread's clock leaves out.
BENCHMARK_CAPTURE(Stdio, ping, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Stdio, tools_call,
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                  R"("params":{"name":"tool_7","arguments":{"node_id":"node-1"}}})")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(StdioOnLoops, tools_call,
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                  R"("params":{"name":"tool_7","arguments":{"node_id":"node-1"}}})")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peak memory while a client sends one endless line: the reader skips it instead of holding it.
void StdioOverlongLine(benchmark::State& state) {
  auto server = MakeServer();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const size_t line_mib = static_cast<size_t>(state.range(0));
  // One MiB without a newline; the feeder sends it line_mib times, so an argument of 256 makes a
  // single line of 256 MiB.
  const std::string chunk(1 << 20, 'x');
  long peak_growth_kib = 0;

  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::thread feeder([&] {
      for (size_t i = 0; i < line_mib; ++i) {
        for (size_t off = 0; off < chunk.size();) {
          ssize_t n = write(in[1], chunk.data() + off, chunk.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
      // The newline ends the long line, and the ping after it is an ordinary message that follows
      // the skipped one.
      std::string tail = "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
      if (write(in[1], tail.data(), tail.size()) < 0) std::abort();
      close(in[1]);
    });
    std::thread drain([&] {
      char buf[4096];
      while (read(out[0], buf, sizeof buf) > 0) {
      }
    });
    auto result = stdio::ServeStdio(*server, io.get_executor(), in[0], out[1]);
    close(out[1]);
    feeder.join();
    drain.join();
    close(in[0]);
    close(out[0]);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the process's high-water mark, in KiB on Linux, and never falls. Growth
    // therefore shows only above the peak reached earlier, by other benchmarks in the same run
    // too.
    peak_growth_kib = std::max(peak_growth_kib, after.ru_maxrss - before.ru_maxrss);
    if (!result) state.SkipWithError("stdio failed");
  }
  state.SetBytesProcessed(state.iterations() * line_mib * chunk.size());
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024;
  work.reset();
  loop.join();
}

// One iteration is enough: a second would start from the peak the first had already raised.
BENCHMARK(StdioOverlongLine)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
