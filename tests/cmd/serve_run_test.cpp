// The serve run started and stopped inside the test, on ephemeral ports with stdio off, so that
// the sanitizers see every thread and object it makes: LeakSanitizer checks at the exit of this
// program that nothing was left behind, also when the run ends with a stream open and a tool
// call waiting on the platform.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "api/transport.h"
#include "cmd/serve.h"
#include "fixtures/http_client.h"
#include "fixtures/mcp_messages.h"
#include "session/session.h"
#include "sim/fake_platform.h"

namespace zrv::cmd {
namespace {

using namespace std::chrono_literals;
using sim::FakePlatform;
using testing::HttpClient;
using testing::kJSON;
using testing::kSession;
using testing::ToolCall;

constexpr char kOrg[] =
    R"({"organization":{"id":"org-1","name":"Acme","creation":"2024-01-01","description":""},)"
    R"("datacenters":[],"clusters":null,"nodes":[]})";

// The exchanges of the transport it wraps, counted.
class CountingTransport : public api::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<const api::Transport> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::expected<api::HttpResponse, util::Error>> Do(
      api::HttpRequest request) const override {
    ++exchanges;
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto exchange = inner_->Do(std::move(request));
    co_return co_await std::move(exchange);
  }

  mutable std::atomic<int> exchanges = 0;

 private:
  std::shared_ptr<const api::Transport> inner_;
};

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.Route("GET", "/api/v1/organizations/org-1", {200, kOrg});
    // Answers long after the test has ended the run.
    platform_.Route("GET", "/api/v1/organizations", {.status = 200, .body = "[]", .delay = 30s});
    cfg_.SSEAddr = "127.0.0.1:0";
    cfg_.HTTPAddr = "127.0.0.1:0";
    cfg_.DisableStdio = true;
    cfg_.ZRVBaseURL = platform_.BaseURL();
    cfg_.ZRVDefaultTimeout = 10s;
    auto transport = session::NewConfiguredTransport(cfg_);
    ASSERT_TRUE(transport) << transport.error().Error();
    transport_ = std::make_shared<CountingTransport>(std::move(*transport));
  }

  // Waits until the platform has received n requests.
  bool PlatformReceived(size_t n) {
    for (int i = 0; i < 500 && platform_.RequestCount() < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return platform_.RequestCount() >= n;
  }

  FakePlatform platform_;
  config::AppConfig cfg_;
  std::shared_ptr<CountingTransport> transport_;
};

TEST_F(ServingTest, ServesCallsOverTheTransportHandedInAndStopsWithACallUnderWay) {
  std::optional<std::expected<void, util::Error>> result;
  {
    Serving serving(cfg_, transport_);
    ASSERT_NE(serving.SSEPort(), 0);
    ASSERT_NE(serving.HTTPPort(), 0);

    HttpClient c(serving.HTTPPort());
    ASSERT_TRUE(c.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession),
                          ToolCall(1, "get_organization_by_id", R"({"organization_id":"org-1"})")));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(boost::json::parse(res->body).at("result").at("structuredContent"),
              boost::json::parse(kOrg));

    // An open event stream, and a call on it that waits for the platform.
    HttpClient stream(serving.SSEPort());
    ASSERT_TRUE(stream.Request("GET", "/sse"));
    ASSERT_TRUE(stream.ReadHead());
    auto endpoint = stream.ReadEvent();
    ASSERT_TRUE(endpoint);
    auto target = endpoint->substr(endpoint->find("/message"));
    target.resize(target.find('\n'));
    HttpClient poster(serving.SSEPort());
    ASSERT_TRUE(poster.Request("POST", target, kJSON, ToolCall(2, "list_organizations", "{}")));
    auto accepted = poster.ReadResponse();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 202);
    ASSERT_TRUE(PlatformReceived(2));
    // Both sessions' calls went through the one transport the run was handed.
    EXPECT_EQ(transport_->exchanges.load(), 2);

    std::thread stopper([&] { serving.Stop(); });
    result = serving.Wait();
    stopper.join();
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
}

TEST_F(ServingTest, ASignalEndsTheRunAfterItsGraceAndLaterOnesChangeNothing) {
  ::testing::internal::CaptureStderr();
  std::optional<std::expected<void, util::Error>> result;
  {
    Serving serving(cfg_, transport_);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    result = serving.Wait();
    // The transports served through the grace second; a signal now is taken and dropped.
    HttpClient c(serving.HTTPPort());
    EXPECT_TRUE(c.connected());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_NE(log.find(" shutdown signal received: terminated\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("interrupt"), std::string::npos) << log;
}

TEST_F(ServingTest, ATransportThatCannotListenEndsTheRunWithItsError) {
  Serving first(cfg_, transport_);
  cfg_.SSEAddr = "";
  cfg_.HTTPAddr = "127.0.0.1:" + std::to_string(first.HTTPPort());
  ::testing::internal::CaptureStderr();
  std::optional<std::expected<void, util::Error>> result;
  {
    Serving second(cfg_, transport_);
    result = second.Wait();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(),
            "listen tcp " + cfg_.HTTPAddr + ": bind: address already in use");
  EXPECT_NE(log.find(" SSE server disabled (empty address)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Serving HTTP at " + cfg_.HTTPAddr + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Stdio server disabled\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zrv::cmd
