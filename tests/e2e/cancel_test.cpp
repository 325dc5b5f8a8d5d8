// Cancellation against the platform simulator with a slow platform: however a client gives up a
// tool call (notifications/cancelled on stdio, SSE or streamable HTTP, or closing its streamable
// HTTP connection), the platform exchange behind the call ends at once and the call gets no
// answer. The simulator's own count of open connections shows the exchange end.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/mcp_messages.h"
#include "fixtures/paths.h"
#include "fixtures/process.h"

namespace zrv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The platform answers after this; every cancellation must end its exchange far sooner.
constexpr int kLatencyMs = 3000;
// What a test asserts: generous slack over the 100 ms the exchange is to end in, still far below
// the latency.
constexpr auto kBound = 1000ms;

constexpr std::string_view kModernCallHeaders =
    "Content-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
    "Mcp-Method: tools/call\r\nMcp-Name: get_node_by_id\r\n";
constexpr std::string_view kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

std::string Call(std::string_view id, bool modern = false) {
  std::string m = R"({"jsonrpc":"2.0","id":)";
  m.append(id).append(
      R"(,"method":"tools/call","params":{"name":"get_node_by_id","arguments":{"node_id":"node-1"})");
  if (modern) m.append(",").append(kMeta);
  return m + "}}";
}

std::string Cancelled(std::string_view id) {
  return std::string(
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
         std::string(id) + "}}";
}

uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions so;
    so.args = {"--addr",     "127.0.0.1:0", "--admin", "--latency-ms", std::to_string(kLatencyMs),
               "--stdin-eof"};
    so.env = {{"SIM_TOKEN", std::nullopt}};
    sim_ = Process::Start(SimPath(), so);
    ASSERT_TRUE(sim_.running()) << sim_.error();
    auto line = sim_.ReadLine(Process::Stream::kOut);
    ASSERT_TRUE(line);
    const auto at = line->find("listening on http://");
    ASSERT_NE(at, std::string::npos) << *line;
    url_ = line->substr(at + 13);
    sim_port_ = PortOf(url_);

    ProcessOptions o;
    sse_port_ = FreePort();
    http_port_ = FreePort();
    o.args = {"serve",
              "--base-url",
              url_,
              "--sse-addr",
              "127.0.0.1:" + std::to_string(sse_port_),
              "--http-addr",
              "127.0.0.1:" + std::to_string(http_port_)};
    for (const char* v : {"SSE_ADDR", "HTTP_ADDR", "DISABLE_STDIO", "BASE_URL", "TIMEOUT"}) {
      o.env.emplace_back(v, std::nullopt);
    }
    mcp_ = Process::Start(BinaryPath(), o);
    ASSERT_TRUE(mcp_.running()) << mcp_.error();
    for (int i = 0; i < 3;) {
      auto log = mcp_.ReadLine(Process::Stream::kErr);
      ASSERT_TRUE(log);
      if (log->find("Serving ") != std::string::npos) ++i;
    }
    for (uint16_t port : {sse_port_, http_port_}) {
      std::unique_ptr<HttpClient> c;
      for (int i = 0; i < 100 && !(c && c->connected()); ++i) {
        if (c) std::this_thread::sleep_for(50ms);
        c = std::make_unique<HttpClient>(port);
      }
      ASSERT_TRUE(c->connected()) << port;
    }
  }

  void TearDown() override {
    mcp_.CloseStdin();
    mcp_.Signal(SIGTERM);
    mcp_.Wait();
    sim_.CloseStdin();
    sim_.Wait();
  }

  // What the platform counts now: its open connections besides the one asking, which stays open
  // between questions (a closed one may still be counted a moment after it closed), and the
  // requests it has received, this question included.
  struct PlatformStats {
    int connections = -1;
    int64_t requests = -1;
  };
  PlatformStats Stats() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!stats_ || !stats_->connected()) stats_ = std::make_unique<HttpClient>(sim_port_);
      if (stats_->Request("GET", "/_sim/stats")) {
        if (auto res = stats_->ReadResponse(); res && res->status == 200) {
          const auto stats = boost::json::parse(res->body);
          return {static_cast<int>(stats.at("connections").to_number<int64_t>()) - 1,
                  stats.at("requests").to_number<int64_t>()};
        }
      }
      stats_.reset();
    }
    return {};
  }

  // Waits until at most n connections are open.
  bool WaitConnectionsAtMost(int n, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (const int open = Stats().connections; open >= 0 && open <= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until the platform has received one request since `before`, besides the questions
  // asked meanwhile; then the connections open, or -1 when none came in time.
  int WaitRequest(const PlatformStats& before, std::chrono::milliseconds timeout = 5s) {
    const auto until = Clock::now() + timeout;
    for (int64_t asked = 1; Clock::now() < until; ++asked) {
      const PlatformStats now = Stats();
      if (now.requests - before.requests - asked >= 1) return now.connections;
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }

  // Starts a call through `start`, cancels it through `cancel` once its platform request has
  // reached the platform, and returns how long the exchange took to end after that: until its
  // connection, new or one kept from an earlier call, is closed. (Cancelled before any request
  // went out, a connection still being opened may rightly be kept for a later call.)
  std::chrono::milliseconds Measure(const std::function<void()>& start,
                                    const std::function<void()>& cancel) {
    const PlatformStats before = Stats();
    start();
    const int during = WaitRequest(before);
    EXPECT_GT(during, 0) << "the call's platform request never came";
    const auto t0 = Clock::now();
    cancel();
    const bool closed = WaitConnectionsAtMost(during - 1, kBound);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    std::printf("platform exchange ended %lld ms after the cancellation\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(closed) << "the platform exchange outlived its call";
    EXPECT_LT(took, kBound);
    return took;
  }

  Process sim_;
  Process mcp_;
  std::unique_ptr<HttpClient> stats_;
  std::string url_;
  uint16_t sim_port_ = 0;
  uint16_t sse_port_ = 0;
  uint16_t http_port_ = 0;
};

TEST_F(CancelTest, StdioCancellationInBothEras) {
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "2026-07-28" : "handshake era");
    const std::string id = modern ? R"("m-1")" : "41";
    Measure([&] { ASSERT_TRUE(mcp_.Write(Call(id, modern) + "\n")); },
            [&] { ASSERT_TRUE(mcp_.Write(Cancelled(id) + "\n")); });
    // The call got no answer: the next line is the ping's.
    ASSERT_TRUE(mcp_.Write(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
                           "\n"));
    EXPECT_EQ(mcp_.ReadLine(Process::Stream::kOut),
              R"({"jsonrpc":"2.0","id":"after","result":{}})");
  }
}

TEST_F(CancelTest, SSECancellation) {
  HttpClient stream(sse_port_);
  ASSERT_TRUE(stream.Request("GET", "/sse"));
  ASSERT_TRUE(stream.ReadHead());
  auto endpoint = stream.ReadEvent();
  ASSERT_TRUE(endpoint);
  auto at = endpoint->find("/message?sessionId=");
  ASSERT_NE(at, std::string::npos);
  const std::string target = endpoint->substr(at, endpoint->find('\n', at) - at);
  auto post = [&](const std::string& body) {
    HttpClient c(sse_port_);
    ASSERT_TRUE(c.Request("POST", target, std::string(kJSON), body));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
  };
  Measure([&] { post(Call("5")); }, [&] { post(Cancelled("5")); });
  post(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  auto next = stream.ReadEvent();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next,
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"after\",\"result\":{}}\n\n");
}

TEST_F(CancelTest, StreamableHTTPClientThatLeavesOrCancels) {
  enum class How { kClose, kHalfClose, kReset, kNotification };
  struct Case {
    const char* name;
    How how;
    bool modern;
  } cases[] = {
      {"close", How::kClose, false},       {"half-close", How::kHalfClose, false},
      {"reset", How::kReset, false},       {"notifications/cancelled", How::kNotification, false},
      {"modern close", How::kClose, true}, {"modern reset", How::kReset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<HttpClient>(http_port_);
    const std::string headers =
        std::string(c.modern ? kModernCallHeaders : kJSON) + std::string(c.modern ? "" : kSession);
    Measure([&] { ASSERT_TRUE(client->Request("POST", "/mcp", headers, Call("9", c.modern))); },
            [&] {
              switch (c.how) {
                case How::kClose:
                  client->Close();
                  break;
                case How::kHalfClose:
                  client->ShutdownWrite();
                  break;
                case How::kReset:
                  client->Reset();
                  break;
                case How::kNotification: {
                  HttpClient other(http_port_);
                  ASSERT_TRUE(other.Request(
                      "POST", "/mcp", std::string(kJSON) + std::string(kSession), Cancelled("9")));
                  auto res = other.ReadResponse();
                  ASSERT_TRUE(res);
                  EXPECT_EQ(res->status, 202);
                  break;
                }
              }
            });
    if (c.how == How::kHalfClose) {
      EXPECT_FALSE(client->ReadResponse(200ms));  // no answer, and the connection ends
      EXPECT_TRUE(client->WaitClosed());
    } else if (c.how == How::kNotification) {
      // The cancelled call's POST is answered as a notification is: accepted, with nothing.
      auto res = client->ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 202);
      EXPECT_EQ(res->body, "");
    }
  }
}

}  // namespace
}  // namespace zrv::testing
