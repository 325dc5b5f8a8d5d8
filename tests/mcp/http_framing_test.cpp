// Request framing on both HTTP transports: what a client may send around and inside a body, and
// how a request whose framing is in doubt is refused.

#include <gtest/gtest.h>

#include <string>

#include "fixtures/http_client.h"
#include "mcp/errors.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"
#include "mcp/streamable_http/streamable_http.h"

namespace zrv::mcp {
namespace {

using testing::StartFn;
using testing::TransportHarness;
using zrv::testing::HttpClient;

struct Port {
  const char* name;
  StartFn start;
  const char* post_target;
  const char* stream_head;  // opens an event stream, less the request line's version
  const char* first_event;  // what the stream starts with
};

class HttpFramingTest : public ::testing::TestWithParam<Port> {
 protected:
  TransportHarness h_{GetParam().start};

  std::string PostHead(std::string_view version = "1.1") const {
    return "POST " + std::string(GetParam().post_target) + " HTTP/" + std::string(version) +
           "\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  }
};

// Chunk framing is not body data, yet a client must not be able to make the server hold or read
// it without end: a size line, its extensions and the trailers count against the head limit, and
// all of the framing against the body limit.
TEST_P(HttpFramingTest, ChunkFramingCountsAgainstTheLimits) {
  const std::string endless(64 << 10, '0');
  const std::string ext(4000, 'a');
  std::string many_chunks;
  for (size_t sent = 0; sent < (4u << 20) + (16 << 10); sent += ext.size()) {
    many_chunks += "1;e=" + ext + "\r\nx\r\n";
  }
  const struct {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"endless size line", endless, 431},
      {"endless extension", "1;e=" + std::string(64 << 10, 'a'), 431},
      {"endless trailer", "0\r\nX-Trailer: " + std::string(64 << 10, 'a'), 431},
      {"endless trailer section",
       "0\r\n" +
           [] {
             std::string fields;
             while (fields.size() < (64 << 10)) fields += "X-T: a\r\n";
             return fields;
           }(),
       431},
      {"framing past the body limit", many_chunks + "0\r\n\r\n", 413},
  };
  for (const auto& tc : cases) {
    HttpClient c(h_.port());
    ASSERT_TRUE(c.Send(PostHead() + "Transfer-Encoding: chunked\r\n\r\n" + tc.body)) << tc.what;
    auto res = c.ReadResponse();
    EXPECT_TRUE(res) << tc.what;
    if (!res) continue;
    EXPECT_EQ(res->status, tc.status) << tc.what;
    EXPECT_EQ(res->headers.Get("Connection"), "close") << tc.what;
    EXPECT_TRUE(c.WaitClosed()) << tc.what;
  }
}

// A body whose length the server cannot know for sure is refused, and the connection closed, so
// that no part of it is ever read as a request of its own.
TEST_P(HttpFramingTest, TransferCodingsOtherThanChunkedLastAreRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    std::string version, coding, body;
  } cases[] = {
      {"1.1", "gzip", smuggled},
      {"1.1", "identity", smuggled},
      {"1.1", "xchunked", smuggled},
      {"1.1", "chunked, identity", smuggled},
      {"1.1", "gzip\r\nTransfer-Encoding: identity", smuggled},
      {"1.0", "chunked\r\nConnection: keep-alive",
       std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    HttpClient c(h_.port());
    ASSERT_TRUE(
        c.Send(PostHead(tc.version) + "Transfer-Encoding: " + tc.coding + "\r\n\r\n" + tc.body));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << tc.coding;
    EXPECT_EQ(res->status, 400) << tc.coding;
    EXPECT_EQ(res->body, RenderHttpRefusal(MalformedRequest()).body) << tc.coding;
    EXPECT_TRUE(c.WaitClosed()) << tc.coding;
  }
}

// A chunked body with extensions and trailers of ordinary size is read as before.
TEST_P(HttpFramingTest, OrdinaryChunkFramingIsRead) {
  HttpClient c(h_.port());
  ASSERT_TRUE(c.Send(PostHead() +
                     "Transfer-Encoding: chunked\r\n\r\n1;name=value\r\n{\r\n0\r\nX-T: 1\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 413);
  EXPECT_NE(res->status, 431);
  EXPECT_NE(res->headers.Get("Connection"), "close");
}

// HTTP/1.0 has no chunked coding: its event streams come as they are, without a length, and
// their end is the connection's; HTTP/1.1 streams stay chunked.
TEST_P(HttpFramingTest, EventStreamsSuitTheClientsVersion) {
  const std::string session =
      "Mcp-Session-Id: mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n";
  for (std::string_view version : {"1.0", "1.1"}) {
    HttpClient c(h_.port());
    ASSERT_TRUE(c.Send(std::string(GetParam().stream_head) + " HTTP/" + std::string(version) +
                       "\r\nHost: localhost\r\nConnection: keep-alive\r\n" + session + "\r\n"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head) << version;
    EXPECT_EQ(head->status, 200) << version;
    EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->headers.Get("Content-Length"), "") << version;
    if (version == "1.0") {
      EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "");
      EXPECT_EQ(head->headers.Get("Connection"), "");
    } else {
      EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
      EXPECT_EQ(head->headers.Get("Connection"), "keep-alive");
    }
    if (*GetParam().first_event != 0) {
      auto event = c.ReadEvent();
      ASSERT_TRUE(event) << version;
      EXPECT_TRUE(event->starts_with(GetParam().first_event)) << *event;
    }
  }
}

// A server on a loopback address serves only requests that name it by a loopback name or an
// allowed host, and only pages from loopback or allowed origins: a page that a browser loaded from
// elsewhere cannot reach it through a name that the page's server resolves to loopback.
TEST_P(HttpFramingTest, LoopbackServesOnlyItsOwnNamesAndOrigins) {
  HTTPOptions options;
  options.allowedHosts = {"mcp.example.com", "proxy.example.com:8443"};
  options.allowedOrigins = {"https://app.example.com"};
  TransportHarness h(GetParam().start, "127.0.0.1:0", options);
  const struct {
    std::string head;  // after the request line
    int status;        // 404: served (the path is nowhere)
  } cases[] = {
      {"Host: localhost\r\n", 404},
      {"Host: LocalHost:2223\r\n", 404},
      {"Host: 127.0.0.1:9\r\n", 404},
      {"Host: [::1]:9\r\n", 404},
      {"Host: mcp.example.com:443\r\n", 404},
      {"Host: proxy.example.com:8443\r\n", 404},
      {"Host: proxy.example.com\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: localhost\r\nOrigin: http://localhost:5173\r\n", 404},
      {"Host: localhost\r\nOrigin: https://app.example.com\r\n", 404},
      {"Host: localhost\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: localhost\r\nOrigin: http://localhost.evil.example\r\n", 403},
      {"Host: localhost\r\nOrigin: null\r\n", 403},
      {"", 400},
      // Two Host fields: which one names the server is ambiguous (RFC 9112, 3.2).
      {"Host: localhost\r\nHost: localhost\r\n", 400},
      {"Host: localhost\r\nHost: evil.example\r\n", 400},
  };
  for (const auto& tc : cases) {
    HttpClient c(h.port());
    ASSERT_TRUE(c.Send("GET /nowhere HTTP/1.1\r\n" + tc.head + "\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << tc.head;
    EXPECT_EQ(res->status, tc.status) << tc.head;
    if (tc.status == 403) {
      EXPECT_EQ(res->body, tc.head.find("Origin") == std::string::npos ? "Invalid Host header"
                                                                       : "Invalid Origin header");
    }
  }
  // HTTP/1.0 has no Host to insist on.
  HttpClient old(h.port());
  ASSERT_TRUE(old.Send("GET /nowhere HTTP/1.0\r\n\r\n"));
  auto res = old.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

INSTANTIATE_TEST_SUITE_P(BothPorts, HttpFramingTest,
                         ::testing::Values(Port{"SSE", StartSSE, "/message?sessionId=none",
                                                "GET /sse", "event: endpoint\n"},
                                           Port{"StreamableHTTP", StartStreamableHTTP, "/mcp",
                                                "GET /mcp", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrv::mcp
