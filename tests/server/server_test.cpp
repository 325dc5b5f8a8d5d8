#include "server/server.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/config.h"
#include "fixtures/paths.h"
#include "fixtures/run_sync.h"
#include "server/tools.h"
#include "session/session.h"
#include "util/json_writer.h"

namespace zrv::server {
namespace {

// Boost.JSON compares objects without regard to member order, so order is checked by writing both
// sides out as text and comparing that.
std::string compact(const boost::json::value& v) {
  util::JsonWriter w;
  w.Value(v);
  return w.Take();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure("a");
    server = GetServer(registry);
  }

  // The settings the registry's next client is made from.
  void configure(std::string marker, std::string caCertPath = "") {
    // Starting from a fresh configuration keeps a failing certificate path from an earlier call
    // from leaking into the next one.
    settings = config::AppConfig{};
    settings.ZRVBaseURL = "http://127.0.0.1:9";
    settings.ZRVDefaultTimeout = std::chrono::seconds(5);
    settings.ZRVCACertPath = std::move(caCertPath);
    // A new header set is made each time instead of changing the current one, so whoever still
    // holds the earlier pointer keeps seeing the earlier marker.
    auto headers = std::make_shared<util::HeaderSet>();
    headers->Add("X-Marker", std::move(marker));
    settings.ZRVCustomHeaders = std::move(headers);
  }

  // Sends one request and returns the parsed answer.
  boost::json::object request(std::string method, std::string params = "{}") {
    // Method and params are pasted in unescaped, so params must itself be valid JSON text.
    raw = *testing::RunSync(server->HandleMessage(
        ctx, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
        {}));
    return boost::json::parse(raw).as_object();
  }

  config::AppConfig settings;
  // The lambda reads the settings through this at the time of the call, not when the registry is
  // made. That is what lets configure() affect later clients, and why the settings must outlive
  // the registry's use.
  std::shared_ptr<session::Registry> registry = std::make_shared<session::Registry>(
      [this] { return session::NewConfiguredClient(settings); });
  std::unique_ptr<mcp::MCPServer> server;
  mcp::RequestContext ctx{std::make_shared<mcp::ClientSession>(mcp::ClientSession{"server-test"})};
  std::string raw;
};

TEST_F(ServerTest, IdentityAndCapabilities) {
  auto answer = request("initialize", R"({"protocolVersion":"2025-03-26","capabilities":{},)"
                                      R"("clientInfo":{"name":"t","version":"1"}})");
  const auto& result = answer.at("result").as_object();
  EXPECT_EQ(result.at("serverInfo"), boost::json::parse(R"({"name":"Zorvane(R) MCP Server",)"
                                                        R"("version":"1.0.0"})"));
  EXPECT_EQ(result.at("capabilities"),
            boost::json::parse(R"({"logging":{},"prompts":{"listChanged":true},)"
                               R"("resources":{"subscribe":true,"listChanged":true},)"
                               R"("tools":{"listChanged":true}})"));
  // The member must be absent altogether, not present as an empty string.
  EXPECT_FALSE(result.contains("instructions"));
}

TEST_F(ServerTest, ListsTheTwentyToolsExactly) {
  AddTools(*server, registry);
  auto answer = request("tools/list");
  std::ifstream file(std::string(zrv::testing::SourceDir()) + "/tests/fixtures/tools_list.json");
  std::stringstream fixture;
  fixture << file.rdbuf();
  const std::string expected = compact(boost::json::parse(fixture.str()));
  // An empty text would be found in any answer, which would make the search in the raw bytes below
  // pass for nothing.
  ASSERT_FALSE(expected.empty());
  // Same members in the same order, and the same bytes on the wire (escapes included).
  EXPECT_EQ(compact(answer.at("result")), expected);
  EXPECT_NE(raw.find(expected), std::string::npos) << raw;
}

// Tools are keyed by name: the second round leaves 20 entries, not 40.
TEST_F(ServerTest, ALaterRegistrationReplacesTheTool) {
  AddTools(*server, registry);
  AddTools(*server, registry);
  EXPECT_EQ(request("tools/list").at("result").at("tools").as_array().size(), 20u);
}

// An exception leaving a handler becomes a JSON-RPC internal error, -32603, that names the tool,
// and does not escape from HandleMessage.
TEST_F(ServerTest, PanickingHandlerEndsOnlyThatCall) {
  server->AddTool(
      mcp::NewTool("boom", {}),
      [](mcp::RequestContext, mcp::CallToolRequest) -> boost::asio::awaitable<mcp::ToolOutcome> {
        throw std::runtime_error("boom");
        // Never reached, but the co_return makes this lambda a coroutine, so the exception is
        // raised when the call is awaited.
        co_return mcp::NewToolResultText("never");
      });
  auto answer = request("tools/call", R"({"name":"boom","arguments":{}})");
  ASSERT_TRUE(answer.contains("error")) << raw;
  EXPECT_EQ(answer.at("error").at("code"), -32603);
  EXPECT_EQ(answer.at("error").at("message"), "panic recovered in boom tool handler: boom");
}

TEST_F(ServerTest, HooksKeepTheRegistryInStep) {
  const mcp::ClientSession s{"hooked"};
  (void)server->RegisterSession(ctx, s);
  configure("b");
  EXPECT_EQ(registry->GetSession("hooked", "")->Headers.Get("X-Marker"), "a");
  server->UnregisterSession(ctx, s);
  EXPECT_EQ(registry->GetSession("hooked", "")->Headers.Get("X-Marker"), "b");
}

TEST_F(ServerTest, FailedRegistrationIsLoggedAndTheSessionGoesOn) {
  configure("a", "/nonexistent/ca.pem");
  ::testing::internal::CaptureStderr();
  (void)server->RegisterSession(ctx, mcp::ClientSession{"unlucky"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed to register session unlucky: failed to create MCP client: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.back(), '\n');
  // Once the settings work again, the session's first call builds its client.
  configure("b");
  auto client = registry->GetSession("unlucky", "");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Headers.Get("X-Marker"), "b");
}

}  // namespace
}  // namespace zrv::server
