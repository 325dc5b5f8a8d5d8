#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fixtures/run_sync.h"
#include "sim/fake_platform.h"

namespace zrv::session {
namespace {

using std::chrono::seconds;

std::string marker(const api::Client& c) { return c.Headers.Get("X-Marker"); }

// A registry whose clients come from settings the test changes as it goes, pointed at an address
// nothing is asked of: these tests look only at the clients the registry hands out. They share
// one transport, except where the settings name a CA file, whose transport cannot be built.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { configure("a"); }

  void configure(std::string marker, std::string caCertPath = "") {
    settings = config::AppConfig{};
    settings.ZRVBaseURL = "http://127.0.0.1:9";
    settings.ZRVDefaultTimeout = seconds(5);
    settings.ZRVCACertPath = std::move(caCertPath);
    auto headers = std::make_shared<util::HeaderSet>();
    headers->Add("authorization", "configured-token");
    headers->Add("x-marker", std::move(marker));
    settings.ZRVCustomHeaders = std::move(headers);
    transport = settings.ZRVCACertPath.empty() ? shared : NewConfiguredTransport(settings);
  }

  std::expected<void, util::Error> RegisterSession(const std::string& id) {
    return registry.RegisterSession(id);
  }
  void UnregisterSession(const std::string& id) { registry.UnregisterSession(id); }
  std::expected<api::Client, util::Error> GetSession(const std::string& id,
                                                     const std::string& authorization) {
    return registry.GetSession(id, authorization);
  }

  using Built = std::expected<std::shared_ptr<const api::Transport>, api::APIError>;
  const Built shared = api::NewTransport(false, seconds(5), "");
  config::AppConfig settings;
  Built transport;
  Registry registry{[this]() -> std::expected<api::Client, api::APIError> {
    if (!transport) return std::unexpected(transport.error());
    return NewConfiguredClient(settings, *transport);
  }};
};

TEST_F(SessionTest, EmptyIdIsRefused) {
  auto registered = RegisterSession("");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text(), "session id is required");
  EXPECT_EQ(registered.error().kind(), util::ErrorKind::kNoSession);
  EXPECT_EQ(registered.error().cause(), nullptr);
  auto client = GetSession("", "token");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "session id is required");
  EXPECT_EQ(client.error().kind(), util::ErrorKind::kNoSession);
  UnregisterSession("");  // no effect, no failure
  UnregisterSession("not-there");
}

TEST_F(SessionTest, AuthorizationOfTheCallReplacesOrRemovesTheConfiguredOne) {
  ASSERT_TRUE(RegisterSession("s1"));

  auto withToken = GetSession("s1", "Bearer caller");
  ASSERT_TRUE(withToken);
  ASSERT_NE(withToken->Headers.Values("Authorization"), nullptr);
  EXPECT_EQ(*withToken->Headers.Values("Authorization"), std::vector<std::string>{"Bearer caller"});
  EXPECT_EQ(marker(*withToken), "a");

  auto without = GetSession("s1", "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Headers.Values("Authorization"), nullptr);
  EXPECT_EQ(marker(*without), "a");  // other configured headers stay

  // The earlier call client kept its own copy.
  EXPECT_EQ(withToken->Headers.Get("Authorization"), "Bearer caller");
  EXPECT_EQ(withToken->HTTP, without->HTTP);
  EXPECT_EQ(withToken->BaseURL, without->BaseURL);
  EXPECT_EQ(withToken->APIPrefix, "/api");
}

TEST_F(SessionTest, ReRegisterReplacesTheEntryAndUnregisterDropsIt) {
  ASSERT_TRUE(RegisterSession("s1"));
  auto first = GetSession("s1", "t");
  ASSERT_TRUE(first);

  configure("b");
  auto kept = GetSession("s1", "t");
  ASSERT_TRUE(kept);
  EXPECT_EQ(marker(*kept), "a");  // the entry outlives configuration changes
  EXPECT_EQ(kept->HTTP, first->HTTP);

  ASSERT_TRUE(RegisterSession("s1"));
  auto replaced = GetSession("s1", "t");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(marker(*replaced), "b");
  EXPECT_EQ(replaced->HTTP, first->HTTP);  // one transport for every client of these settings

  configure("c");
  UnregisterSession("s1");
  auto rebuilt = GetSession("s1", "t");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(marker(*rebuilt), "c");
}

TEST_F(SessionTest, UnknownIdGetsAStoredEntry) {
  auto first = GetSession("never-registered", "");
  ASSERT_TRUE(first);
  configure("b");
  auto second = GetSession("never-registered", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(marker(*second), "a");
  EXPECT_EQ(second->HTTP, first->HTTP);

  auto other = GetSession("s2", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->HTTP, first->HTTP);  // sessions share the transport, not the headers
  EXPECT_EQ(marker(*other), "b");
}

TEST_F(SessionTest, FailingClientCreationStoresNothing) {
  configure("a", "/nonexistent/ca.pem");
  auto registered = RegisterSession("failing");
  ASSERT_FALSE(registered);
  const std::string text = registered.error().text();
  EXPECT_EQ(text.rfind("failed to create MCP client: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("failed to create MCP client: ").size());
  ASSERT_NE(registered.error().cause(), nullptr);
  EXPECT_EQ("failed to create MCP client: " + registered.error().cause()->text(), text);
  // The settings are at fault, and the error says so.
  EXPECT_EQ(registered.error().kind(), util::ErrorKind::kInvalidArgument);

  auto got = GetSession("failing", "t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), text);

  // Nothing half-made was left behind: once the settings work, the session works.
  configure("b");
  auto client = GetSession("failing", "t");
  ASSERT_TRUE(client);
  EXPECT_EQ(marker(*client), "b");
}

TEST_F(SessionTest, ExistingSessionsKeepWorkingWhenNewClientsCannotBeBuilt) {
  ASSERT_TRUE(RegisterSession("s1"));
  configure("b", "/nonexistent/ca.pem");
  EXPECT_TRUE(GetSession("s1", "t"));
  EXPECT_FALSE(GetSession("s2", "t"));
}

TEST(SessionTimeoutTest, ZeroOrNegativeMeansTenSeconds) {
  EXPECT_EQ(detail::clientTimeout(std::chrono::nanoseconds(0)), seconds(10));
  EXPECT_EQ(detail::clientTimeout(std::chrono::nanoseconds(-1)), seconds(10));
  EXPECT_EQ(detail::clientTimeout(seconds(3)), seconds(3));
}

TEST(RegistryTest, BuiltFromTheConfigurationItsSessionsUseItsSettings) {
  config::AppConfig cfg;
  cfg.ZRVBaseURL = "http://platform.example:8443/";
  auto headers = std::make_shared<util::HeaderSet>();
  headers->Add("x-marker", "configured");
  cfg.ZRVCustomHeaders = headers;
  auto transport = NewConfiguredTransport(cfg);
  ASSERT_TRUE(transport) << transport.error().Error();
  Registry registry(cfg, *transport);
  auto client = registry.GetSession("s", "Bearer t");
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->HTTP, *transport);  // the one handed in, not one of its own
  EXPECT_EQ(client->BaseURL, "http://platform.example:8443");
  EXPECT_EQ(marker(*client), "configured");
  EXPECT_EQ(client->Headers.Get("Authorization"), "Bearer t");
}

TEST_F(SessionTest, ConcurrentCallsOfOneSessionEachCarryTheirOwnAuthorization) {
  ASSERT_TRUE(RegisterSession("s1"));
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &mismatches] {
      const std::string token = "token-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        if (i % 50 == 0) UnregisterSession("s2");  // churn the map meanwhile
        auto client = GetSession(i % 2 ? "s1" : "s2", token);
        if (!client || client->Headers.Get("Authorization") != token) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Sessions come and go by the thousand (any well-formed id names one); the platform connections
// they use must not grow with them.
TEST(RegistryTest, FreshSessionIdsShareOnePlatformConnectionPool) {
  sim::FakePlatform platform;
  platform.Default({200, "{}"});
  config::AppConfig cfg;
  cfg.ZRVBaseURL = platform.BaseURL();
  auto transport = NewConfiguredTransport(cfg);
  ASSERT_TRUE(transport) << transport.error().Error();
  Registry registry(cfg, *transport, {.maxSessions = 100});
  int answered = 0, refused = 0;
  // One serving loop, as in the server: the pool lives in it.
  testing::RunToEnd(
      [](Registry& registry, int& answered, int& refused) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
          auto client = registry.GetSession("fresh-" + std::to_string(i), "Bearer t");
          if (!client) {
            ++refused;
            continue;
          }
          auto r = co_await client->Send("GET", "/v1/x", {}, std::nullopt);
          if (r) ++answered;
        }
      }(registry, answered, refused));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(answered, 1000);
  EXPECT_EQ(platform.Connections(), 1u);
  EXPECT_EQ(registry.Size(), 100u);
}

// A registry whose clients are numbered as they are built, so that a fresh entry shows.
class BoundedRegistryTest : public ::testing::Test {
 protected:
  void make(Registry::Options options) {
    options.now = [this] { return now; };
    registry = std::make_unique<Registry>(
        [this]() -> std::expected<api::Client, api::APIError> {
          api::Client c;
          c.Headers.Set("X-Marker", std::to_string(++built));
          return c;
        },
        std::move(options));
  }
  // The number of the client that the session's calls get now.
  std::string use(const std::string& id) {
    auto client = registry->GetSession(id, "t");
    return client ? marker(*client) : "error: " + client.error().text();
  }

  int built = 0;
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<Registry> registry;
};

TEST_F(BoundedRegistryTest, PastTheCapTheLeastRecentlyUsedIsEvicted) {
  make({.maxSessions = 3});
  EXPECT_EQ(use("a"), "1");
  EXPECT_EQ(use("b"), "2");
  EXPECT_EQ(use("c"), "3");
  EXPECT_EQ(use("a"), "1");  // order now a, c, b
  EXPECT_EQ(use("d"), "4");  // evicts b
  EXPECT_EQ(registry->Size(), 3u);
  ASSERT_TRUE(registry->RegisterSession("c"));  // replaced, and most recent: c, d, a
  EXPECT_EQ(use("b"), "6");                     // unknown again: a fresh entry, evicting a
  EXPECT_EQ(use("c"), "5");
  EXPECT_EQ(use("d"), "4");
  EXPECT_EQ(use("a"), "7");
  EXPECT_EQ(registry->Size(), 3u);
  registry->UnregisterSession("a");
  EXPECT_EQ(registry->Size(), 2u);
}

TEST_F(BoundedRegistryTest, IdleEntriesAreReleasedByLaterCalls) {
  make({.idleTimeout = seconds(10)});
  EXPECT_EQ(use("a"), "1");
  now += seconds(6);
  EXPECT_EQ(use("b"), "2");
  now += seconds(3);
  EXPECT_EQ(use("a"), "1");  // used 9 s after: kept, and its idle time starts again
  now += seconds(8);
  EXPECT_EQ(use("c"), "3");  // b, 11 s idle, goes; a, 8 s idle, stays
  EXPECT_EQ(registry->Size(), 2u);
  EXPECT_EQ(use("a"), "1");
  EXPECT_EQ(use("b"), "4");
  now += seconds(10);
  ASSERT_TRUE(registry->RegisterSession("d"));
  EXPECT_EQ(registry->Size(), 1u);
}

}  // namespace
}  // namespace zrv::session
