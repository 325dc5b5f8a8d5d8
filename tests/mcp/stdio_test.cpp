/*
 * Tests the stdio transport end to end: real pipes stand in for the client, and the expected
 * answers are compared byte for byte. A harness runs ServeStdio on its own thread, feeds it
 * through one pipe and collects what it writes to the other from a second thread. Ending the input
 * makes the transport return, and only after that are its output lines and its result read. A
 * gated tool holds calls in flight, so that concurrency, queueing and loop placement can be
 * counted before the calls are let go.
 */
#include "mcp/stdio/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "mcp/faulty_dispatcher.h"

namespace zrv::mcp::stdio {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""s;

std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string Pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}
std::string Call(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"}}";
}

// A loop on two threads, and ServeStdio running over two pipes on a thread of its own, as the
// serve run drives it.
struct HarnessSetup {
  StdioOptions options;
  bool drop_output = false;        // the client closed its end of our output
  bool nonblocking_input = false;  // another process made our input non-blocking
};

class StdioHarness {
 public:
  // Both pipes, the loop and the threads are up when this returns. The server is held by reference
  // and must outlive the harness.
  explicit StdioHarness(Dispatcher& server, HarnessSetup setup = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    if (setup.nonblocking_input) fcntl(in[0], F_SETFL, O_NONBLOCK);
    input_ = in[1];
    if (setup.drop_output) {
      // With the only read end gone, the transport's writes fail with a broken pipe.
      close(out[0]);
    } else {
      // Drains the output while the transport runs. Five answers of 20000 characters are more than
      // a pipe usually holds, so without a reader the transport would block on its write and
      // Finish would never return.
      collector_ = std::thread([this, fd = out[0]] {
        char buf[65536];
        // Ends when read gives 0, which happens once the serve thread has closed the write end.
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          std::lock_guard lock(output_mu_);
          output_.append(buf, n);
          output_grew_.notify_all();
        }
        close(fd);
      });
    }
    for (int i = 0; i < 2; ++i) loop_threads_.emplace_back([this] { io_.run(); });
    // The descriptors and options are copied into the thread, as the arrays and the setup are gone
    // when the constructor returns.
    serve_ = std::thread([this, &server, options = setup.options, in_fd = in[0], out_fd = out[1]] {
      result_ = ServeStdio(server, io_.get_executor(), in_fd, out_fd, options);
      close(in_fd);
      // Gives the collector its end of file; without this close it would never end.
      close(out_fd);
    });
  }

  ~StdioHarness() {
    // A test that left early through an ASSERT has not called Finish, and destroying a thread that
    // is still joinable would terminate the process.
    if (input_ >= 0) Finish();
    // The guard keeps run() from returning while the loop is idle, so it must go before the joins.
    work_.reset();
    for (auto& t : loop_threads_) t.join();
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write to a full pipe may take only part of the bytes, so the rest is sent in the next
      // round.
      ssize_t n = write(input_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(n);
    }
  }
  void SendLine(std::string_view line) { Send(std::string(line) + "\n"); }

  // Searches all output since the start, so text that came before the call counts too. Gives false
  // after 20 seconds.
  bool WaitForOutput(std::string_view text) {
    std::unique_lock lock(output_mu_);
    return output_grew_.wait_for(lock, 20s,
                                 [&] { return output_.find(text) != std::string::npos; });
  }

  // Ends the input, waits for the transport, and gives its output lines.
  std::vector<std::string> Finish() {
    close(input_);
    // Marks the input as closed, so that the destructor does not finish a second time.
    input_ = -1;
    // The serve thread goes first, as it closes the descriptor whose end the collector waits for.
    // After both joins output_ has no other user and is read without the lock.
    serve_.join();
    if (collector_.joinable()) collector_.join();
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\nb\n" this gives "a" and "b" and leaves start at 4, the size. For "a\nb" it stops at
    // 2 of 3, which the check below reports as a torn line.
    for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(output_.substr(start, nl - start));
    }
    EXPECT_EQ(start, output_.size()) << "output ends inside a line";
    return lines;
  }

  // Read it only after Finish: the serve thread writes it without a lock, and until then it holds
  // its default, which looks like success.
  const std::expected<void, util::Error>& result() const { return result_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> loop_threads_;
  int input_ = -1;
  std::mutex output_mu_;
  std::condition_variable output_grew_;
  std::string output_;
  std::thread collector_;
  std::thread serve_;
  std::expected<void, util::Error> result_;
};

// A tool whose calls wait, without holding a loop thread, until the test opens the gate.
class GatedTool {
 public:
  // Nothing is ever sent on the channel, so a receive completes only when the channel is closed.
  explicit GatedTool(asio::any_io_executor ex) : gate_(ex) {}

  ToolHandler Handler() {
    // The handler keeps a bare pointer to this object, which must outlive the calls.
    return [this](RequestContext ctx, CallToolRequest req) -> asio::awaitable<ToolOutcome> {
      {
        // The lock is confined to this block, because after the co_await the call may resume on
        // another thread, and a mutex must be released by the thread that took it.
        std::lock_guard lock(mu_);
        ++entered_;
        max_running_ = std::max(max_running_, ++running_);
        // Once false it stays false, so one bad call among many is enough to show.
        seen_ok_ = seen_ok_ && req.header.empty() && ctx.session && ctx.session->id == "stdio";
        // Taken before the first wait, so it names the thread the call was started on.
        threads_.insert(std::this_thread::get_id());
      }
      changed_.notify_all();
      // Closing the gate completes the receive with an error; as_tuple returns that error as a
      // value instead of throwing it.
      co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      // A long text, so that concurrent answers would tear if lines were not kept whole.
      co_return NewToolResultText(std::string(20000, 'x'));
    };
  }

  // Counts calls that ever entered, not those still running.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  // Releases the waiting calls and lets later ones straight through, as a closed channel stays
  // closed.
  void Open() { gate_.close(); }

  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  bool seen_ok() {
    std::lock_guard lock(mu_);
    return seen_ok_;
  }
  // The threads the calls ran on.
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0, running_ = 0, max_running_ = 0;
  bool seen_ok_ = true;
  std::set<std::thread::id> threads_;
};

TEST(Stdio, AnswersLinesInOrderAndEndsCleanlyAtEndOfInput) {
  std::vector<std::string> hooks;
  ServerOptions options;
  options.onRegisterSession = [&](const RequestContext& ctx, const ClientSession& s) {
    hooks.push_back("+" + s.id + (ctx.session ? "/" + ctx.session->id : ""));
  };
  options.onUnregisterSession = [&](const RequestContext&, const ClientSession& s) {
    hooks.push_back("-" + s.id);
  };
  MCPServer server("s", "1", options);
  StdioHarness h(server);
  h.SendLine(Ping(1));
  h.SendLine("");
  h.SendLine("not json");
  h.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.Send(Ping(2) + "\r\n" + Ping(3) + "\n" + Ping(4).substr(0, 10));
  h.Send(Ping(4).substr(10) + "\n");
  h.Send(Ping(5));  // no line break: never served
  auto lines = h.Finish();

  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // The empty line and the one that is not JSON each get a parse error, the notification gets
  // nothing, the carriage return after the second ping is tolerated, and the fourth ping is joined
  // from two writes.
  EXPECT_EQ(lines, (std::vector<std::string>{Pong(1), parse_error, parse_error, Pong(2), Pong(3),
                                             Pong(4)}));
  EXPECT_TRUE(h.result().has_value());
  EXPECT_EQ(hooks, (std::vector<std::string>{"+stdio/stdio", "-stdio"}));
}

TEST(Stdio, WaitsOnInputThatIsNotReadyYet) {
  MCPServer server("s", "1", {});
  StdioHarness h(server, {.nonblocking_input = true});
  // Without the pause the line could already be there at the first read, and the case of an empty
  // non-blocking pipe would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader finds nothing yet
  h.SendLine(Ping(1));
  auto lines = h.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{Pong(1)}));
  EXPECT_TRUE(h.result().has_value());
}

TEST(Stdio, RunsFiveToolCallsAtOnceAndKeepsLinesWhole) {
  MCPServer server("s", "1", {});
  StdioHarness h(server);
  GatedTool tool(h.executor());
  server.AddTool(NewTool("wait", {}), tool.Handler());

  for (int id = 1; id <= 5; ++id) h.SendLine(Call(id, "wait"));
  // Kept in a variable and asserted only after Open and Finish: leaving the test here would keep
  // the gate shut with calls still waiting behind it.
  bool entered = tool.WaitEntered(5);
  // Other messages are served while the workers are busy.
  h.SendLine(Ping(99));
  bool served = h.WaitForOutput(Pong(99));
  tool.Open();
  auto lines = h.Finish();

  ASSERT_TRUE(entered);
  ASSERT_TRUE(served);
  EXPECT_EQ(tool.max_running(), 5);
  EXPECT_TRUE(tool.seen_ok()) << "a call saw headers or a session other than stdio";
  ASSERT_EQ(lines.size(), 6u);
  // The gate was still shut when this answer came, so it must precede the five calls.
  EXPECT_EQ(lines[0], Pong(99));
  // The calls may finish in any order, so their ids are compared as a set.
  std::set<int64_t> ids;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto answer = boost::json::parse(lines[i]);
    ids.insert(answer.at("id").as_int64());
    EXPECT_EQ(answer.at("result").at("content").at(0).at("text").as_string().size(), 20000u);
  }
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4, 5}));
}

TEST(Stdio, DealsItsWorkersOverTheLoopsItIsGiven) {
  // Two loops of one thread each, as the serve run has one per core.
  asio::io_context first, second;
  // Made before the threads start, or run() could return at once for want of work.
  auto first_work = asio::make_work_guard(first), second_work = asio::make_work_guard(second);
  std::thread::id first_id, second_id;
  std::thread first_thread([&] {
    first_id = std::this_thread::get_id();
    first.run();
  });
  std::thread second_thread([&] {
    second_id = std::this_thread::get_id();
    second.run();
  });

  MCPServer server("s", "1", {});
  HarnessSetup setup;
  setup.options.workerLoops = {first.get_executor(), second.get_executor()};
  std::vector<std::string> lines;
  GatedTool tool(first.get_executor());
  {
    // The harness ends inside this block, while both loops still run; their guards are released
    // only afterwards.
    StdioHarness h(server, setup);
    server.AddTool(NewTool("wait", {}), tool.Handler());
    for (int id = 1; id <= 5; ++id) h.SendLine(Call(id, "wait"));
    EXPECT_TRUE(tool.WaitEntered(5));
    tool.Open();
    lines = h.Finish();
  }
  first_work.reset();
  second_work.reset();
  first_thread.join();
  second_thread.join();

  EXPECT_EQ(tool.max_running(), 5);
  // Each loop has one thread, so a thread id names a loop. Equality also shows that no call
  // started on the harness's own loop.
  EXPECT_EQ(tool.threads(), (std::set<std::thread::id>{first_id, second_id}));
  EXPECT_EQ(lines.size(), 5u);
}

TEST(Stdio, ServesACallOnTheReaderWhenTheQueueIsFull) {
  MCPServer server("s", "1", {});
  StdioHarness h(server);
  GatedTool tool(h.executor());
  server.AddTool(NewTool("wait", {}), tool.Handler());

  ::testing::internal::CaptureStderr();
  // Five calls for the workers, 100 for the queue and one too many: 106 in all.
  constexpr int kCalls = 5 + 100 + 1;
  std::string burst;
  for (int id = 1; id <= kCalls; ++id) burst += Call(id, "wait") + "\n";
  h.Send(burst);
  // Five on the workers and one that the reader serves itself, as the full queue takes no more.
  bool entered = tool.WaitEntered(6);
  tool.Open();
  auto lines = h.Finish();
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(entered);
  EXPECT_EQ(tool.max_running(), 6);
  EXPECT_NE(log.find("Tool call queue full, processing synchronously\n"), std::string::npos);
  EXPECT_EQ(lines.size(), size_t{kCalls});
}

TEST(Stdio, SkipsOverlongLinesWithoutHoldingThem) {
  MCPServer server("s", "1", {});
  StdioHarness h(server, {.options = {.max_line = 1024}});
  std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":""}})";
  // The text has 60 characters, so 964 are added, just before the closing quote and the two
  // braces, which makes 1024.
  padded.insert(padded.size() - 3, 1024 - padded.size(), 'p');  // exactly the limit
  h.SendLine(padded);
  h.SendLine(std::string(5000, '{'));
  // Well-formed but far over the limit: it gets the parse error with a null id, not an answer to
  // id 2.
  h.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" +
             std::string(300000, 'y') + "\"}}");
  h.SendLine(Ping(3));
  h.Send(std::string(100000, 'z'));  // endless last line, never served
  auto lines = h.Finish();

  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  EXPECT_EQ(lines, (std::vector<std::string>{Pong(1), parse_error, parse_error, Pong(3)}));
}

// A fault that escapes the dispatcher ends as on the HTTP transports (dispatch_fault_test.cpp):
// a request, served on the reader or by a worker, gets the JSON-RPC internal error, a
// notification nothing, the log one line each, and the session serves on.
TEST(Stdio, AFaultThatEscapesTheDispatcherFailsOnlyItsRequest) {
  MCPServer server("s", "1", {});
  mcp::testing::FaultyDispatcher faulty;
  faulty.inner = &server;
  ::testing::internal::CaptureStderr();
  std::vector<std::string> lines;
  {
    StdioHarness h(faulty);
    h.SendLine(mcp::testing::FaultingRequest(7));
    h.SendLine(mcp::testing::kFaultingNotification);
    h.SendLine(mcp::testing::FaultingToolCall(8));
    // Waits for the worker's answer before sending the ping, so that the order of the lines is
    // fixed.
    ASSERT_TRUE(h.WaitForOutput(mcp::testing::FaultAnswer(8)));
    h.SendLine(Ping(9));
    lines = h.Finish();
    EXPECT_TRUE(h.result().has_value());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, (std::vector<std::string>{mcp::testing::FaultAnswer(7),
                                             mcp::testing::FaultAnswer(8), Pong(9)}));
  // Three faults, one line each: request 7, the notification and tool call 8.
  EXPECT_EQ(mcp::testing::FaultLines(log, "stdio"), 3) << log;
}

TEST(Stdio, ReportsAReadErrorAndSurvivesAClosedOutput) {
  MCPServer server("s", "1", {});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  ::testing::internal::CaptureStderr();
  // Reading from descriptor -1 fails at once, so the call returns on this thread with the error.
  auto result = ServeStdio(server, io.get_executor(), -1, -1);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Bad file descriptor");
  EXPECT_NE(log.find("Error reading input: Bad file descriptor\n"), std::string::npos);
  work.reset();
  loop.join();

  // The client stopped reading: answers are dropped, the process lives on.
  ::testing::internal::CaptureStderr();
  {
    StdioHarness h(server, {.drop_output = true});
    h.SendLine(Ping(1));
    h.SendLine(Ping(2));
    h.Finish();
    // A failed write is logged but does not turn the result into an error, unlike the failed read
    // above.
    EXPECT_TRUE(h.result().has_value());
  }
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error writing output: Broken pipe\n"), std::string::npos);
}

}  // namespace
}  // namespace zrv::mcp::stdio

namespace zrv::mcp::stdio {
namespace {

// A session that negotiated 2025-03-26 may send batches, answered as one line; any other, and one
// that has not negotiated yet, gets the one -32600 as before. 2026-07-28 requests need no
// initialize.
TEST(Stdio, BatchesForTheirRevisionAndModernRequestsBeside) {
  MCPServer server("s", "1", {});
  server.AddTool(NewTool("echo", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   co_return NewToolResultText("echoed");
                 });
  // Two requests and a notification, so the answer has two entries.
  const std::string batch = "[" + Ping(1) + "," + Call(2, "echo") +
                            R"(,{"jsonrpc":"2.0","method":"notifications/initialized"}])";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  const std::string answered =
      R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echoed"}]}}])";
  auto initialize = [](int id, std::string_view version) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
           "\"}}";
  };
  StdioHarness h(server);
  h.SendLine(batch);
  ASSERT_TRUE(h.WaitForOutput(refused));
  h.SendLine(initialize(10, "2025-03-26"));
  h.SendLine(batch);
  // Waits so that the next initialize cannot change the session's version while this batch is
  // being served.
  ASSERT_TRUE(h.WaitForOutput(answered));
  // A batch of notifications alone gets no line at all, which the count of six below confirms.
  h.SendLine(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  // A second initialize replaces the negotiated version, so the batch that was just answered is
  // now refused.
  h.SendLine(initialize(11, "2025-06-18"));
  h.SendLine(batch);
  h.SendLine(
      R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  auto lines = h.Finish();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], refused);
  EXPECT_TRUE(
      lines[1].starts_with(R"({"jsonrpc":"2.0","id":10,"result":{"protocolVersion":"2025-03-26")"));
  EXPECT_EQ(lines[2], answered);
  EXPECT_TRUE(
      lines[3].starts_with(R"({"jsonrpc":"2.0","id":11,"result":{"protocolVersion":"2025-06-18")"));
  EXPECT_EQ(lines[4], refused);
  EXPECT_TRUE(lines[5].starts_with(R"({"jsonrpc":"2.0","id":"d","result":{"supportedVersions":)"))
      << lines[5];
}

}  // namespace
}  // namespace zrv::mcp::stdio
