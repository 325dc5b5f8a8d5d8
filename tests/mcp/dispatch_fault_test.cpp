// A fault that escapes the dispatcher, on each HTTP transport: the request gets the JSON-RPC
// internal error, a notification nothing, the log one line each, and the connection and stream
// serve on. (stdio_test.cpp shows the same on stdio.)

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/http_client.h"
#include "mcp/faulty_dispatcher.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"
#include "mcp/streamable_http/streamable_http.h"

namespace zrv::mcp {
namespace {

using testing::FaultAnswer;
using testing::FaultingRequest;
using testing::FaultingToolCall;
using testing::FaultyDispatcher;
using testing::TransportHarness;
using zrv::testing::HttpClient;
using zrv::testing::kJSON;

// One session of a transport, its messages sent on one kept connection.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends one message; gives the answer that came for it, or "" when the transport said at once
  // that none comes (a notification).
  virtual std::string Exchange(const std::string& message) = 0;
};

class SSEWire : public Wire {
 public:
  explicit SSEWire(uint16_t port) : stream_(port), poster_(port) {
    EXPECT_TRUE(stream_.Request("GET", "/sse"));
    EXPECT_TRUE(stream_.ReadHead());
    auto endpoint = stream_.ReadEvent();
    EXPECT_TRUE(endpoint);
    if (!endpoint) return;
    target_ = endpoint->substr(endpoint->find("/message"));
    target_.resize(target_.find('\n'));
  }

  std::string Exchange(const std::string& message) override {
    EXPECT_TRUE(poster_.Request("POST", target_, kJSON, message));
    auto res = poster_.ReadResponse();
    EXPECT_TRUE(res && res->status == 202) << (res ? res->status : 0);
    if (message.find(R"("id")") == std::string::npos) return "";
    auto event = stream_.ReadEvent();
    constexpr std::string_view kPrefix = "event: message\ndata: ";
    if (!event || !event->starts_with(kPrefix)) return "(no event)";
    return event->substr(kPrefix.size(), event->size() - kPrefix.size() - 2);
  }

 private:
  HttpClient stream_, poster_;
  std::string target_;
};

class StreamableWire : public Wire {
 public:
  explicit StreamableWire(uint16_t port) : c_(port) {}

  std::string Exchange(const std::string& message) override {
    EXPECT_TRUE(c_.Request(
        "POST", "/mcp",
        std::string(kJSON) + "Mcp-Session-Id: mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n",
        message));
    auto res = c_.ReadResponse();
    if (!res) return "(no answer)";
    if (res->status == 202) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

 private:
  HttpClient c_;
};

TEST(DispatchFault, EndsAlikeOnEveryHTTPTransport) {
  const struct {
    const char* transport;
    std::function<std::shared_ptr<HTTPTransport>(Dispatcher&, boost::asio::any_io_executor,
                                                 std::string, TransportDone, HTTPOptions)>
        start;
    std::function<std::unique_ptr<Wire>(uint16_t)> wire;
  } cases[] = {
      {"sse", StartSSE, [](uint16_t port) { return std::make_unique<SSEWire>(port); }},
      {"http", StartStreamableHTTP,
       [](uint16_t port) { return std::make_unique<StreamableWire>(port); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    FaultyDispatcher faulty;  // outlives the harness and the transport in it
    ::testing::internal::CaptureStderr();
    std::string log;
    {
      TransportHarness h([&](MCPServer& server, boost::asio::any_io_executor ex, std::string addr,
                             TransportDone done, HTTPOptions options) {
        faulty.inner = &server;
        return c.start(faulty, std::move(ex), std::move(addr), std::move(done), std::move(options));
      });
      auto wire = c.wire(h.port());
      EXPECT_EQ(wire->Exchange(FaultingRequest(7)), FaultAnswer(7));
      EXPECT_EQ(wire->Exchange(FaultingToolCall(8)), FaultAnswer(8));
      EXPECT_EQ(wire->Exchange(testing::kFaultingNotification), "");
      // The same connection and stream serve on; nothing came for the notification.
      EXPECT_EQ(wire->Exchange(testing::Rpc(9, "ping")), R"({"jsonrpc":"2.0","id":9,"result":{}})");
      EXPECT_EQ(wire->Exchange(testing::ToolCall(10, "whoami")),
                R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":""}]}})");
    }
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::FaultLines(log, c.transport), 3) << log;
  }
}

}  // namespace
}  // namespace zrv::mcp
