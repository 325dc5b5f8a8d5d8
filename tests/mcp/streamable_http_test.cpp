#include "mcp/streamable_http/streamable_http.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/http_client.h"
#include "mcp/http_harness.h"
#include "mcp/http_server.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

namespace asio = boost::asio;
using testing::Rpc;
using testing::ToolCall;
using testing::TransportHarness;
using zrv::testing::HttpClient;
using zrv::testing::HttpResponse;
using zrv::testing::kJSON;
using zrv::testing::kSession;

class StreamableHTTPTest : public ::testing::Test {
 protected:
  // Built anew for each test, so the lists of registered and unregistered sessions start empty.
  TransportHarness h_{StartStreamableHTTP};

  std::optional<HttpResponse> Post(HttpClient& c, const std::string& body,
                                   std::string_view headers) {
    // EXPECT rather than ASSERT, as ASSERT can only be used in functions that return void. Callers
    // must check the returned optional before they use it.
    EXPECT_TRUE(c.Request("POST", "/mcp", headers, body));
    return c.ReadResponse();
  }

  // Initializes a session and returns its id.
  std::string Initialize(HttpClient& c) {
    auto res = Post(c, Rpc(1, "initialize", R"({"protocolVersion":"2025-03-26"})"), kJSON);
    EXPECT_TRUE(res);
    // An empty id tells the caller that no answer came.
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(res->body.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)")) << res->body;
    return res->headers.Get("Mcp-Session-Id");
  }
};

TEST_F(StreamableHTTPTest, InitializeIssuesSessionIdAndRegistersIt) {
  HttpClient c(h_.port());
  std::string id = Initialize(c);
  // The prefix is 12 characters long, so the UUID starts at index 12. Its version digit is 14
  // further on, at 26, and is '4' for a random UUID. The index is read only once the checks before
  // it have passed.
  EXPECT_TRUE(id.starts_with("mcp-session-") && util::IsValidUUID(id.substr(12)) && id[26] == '4')
      << id;
  // Read without waiting: the session must be registered by the time its answer arrives.
  EXPECT_EQ(h_.Read(h_.registered_), std::vector<std::string>{id});

  // Each initialize opens a session of its own.
  std::string second = Initialize(c);
  EXPECT_NE(second, id);
  EXPECT_EQ(h_.Read(h_.registered_), (std::vector<std::string>{id, second}));
}

TEST_F(StreamableHTTPTest, RequestsAnswerInTheBodyAndCarryTheirAuthorization) {
  HttpClient c(h_.port());
  std::string session = "Mcp-Session-Id: " + Initialize(c) + "\r\n";
  std::string headers = std::string(kJSON) + session;

  auto res = Post(c, ToolCall(2, "whoami"), headers + "Authorization: Bearer abc\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      res->body,
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Bearer abc"}]}})");

  // The same connection and session, now without the header: the tool must see an empty value, not
  // the one from the request before.
  res = Post(c, ToolCall(3, "whoami"), headers);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"("text":"")"), std::string::npos) << res->body;

  // Notifications and client answers get 202 with no body.
  for (std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":7,"result":{}})"}) {
    res = Post(c, body, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->body, "");
  }
}

TEST_F(StreamableHTTPTest, ASessionIdNotIssuedHereIsAccepted) {
  HttpClient c(h_.port());
  auto res = Post(c, Rpc(1, "ping"), std::string(kJSON) + std::string(kSession));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(StreamableHTTPTest, BadRequestsGet400) {
  const struct {
    std::string headers, body;
    std::string content_type, answer;
  } cases[] = {
      {"", Rpc(1, "ping"), "text/plain; charset=utf-8",
       "Invalid content type: must be 'application/json'"},
      {"Content-Type: text/plain\r\n", Rpc(1, "ping"), "text/plain; charset=utf-8",
       "Invalid content type: must be 'application/json'"},
      {"Content-Type: application/json-seq\r\n", Rpc(1, "ping"), "text/plain; charset=utf-8",
       "Invalid content type: must be 'application/json'"},
      {std::string(kJSON), "{\"jsonrpc\":", "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request body is not valid json"}})"},
      // Valid JSON, nested deeper than a message may be.
      {std::string(kJSON), std::string(40, '[') + std::string(40, ']'), "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request body is nested too deeply: more than 32 levels"}})"},
      {std::string(kJSON), ToolCall(1, "whoami"), "text/plain; charset=utf-8",
       "Invalid session ID"},
      {std::string(kJSON) + "Mcp-Session-Id: mcp-session-1234\r\n", ToolCall(1, "whoami"),
       "text/plain; charset=utf-8", "Invalid session ID"},
      {std::string(kJSON) + "Mcp-Session-Id: 0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n",
       ToolCall(1, "whoami"), "text/plain; charset=utf-8", "Invalid session ID"},
  };
  HttpClient c(h_.port());
  for (const auto& tc : cases) {
    auto res = Post(c, tc.body, tc.headers);
    ASSERT_TRUE(res) << tc.headers << tc.body;
    EXPECT_EQ(res->status, 400) << tc.headers << tc.body;
    EXPECT_EQ(res->headers.Get("Content-Type"), tc.content_type);
    EXPECT_EQ(res->body, tc.answer);
  }
}

TEST_F(StreamableHTTPTest, ContentTypeParametersAndCaseAreAccepted) {
  HttpClient c(h_.port());
  for (std::string_view type :
       {"application/json; charset=utf-8", "Application/JSON", "application/json;charset=UTF-8"}) {
    auto res = Post(c, Rpc(1, "ping"),
                    "Content-Type: " + std::string(type) + "\r\n" + std::string(kSession));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << type;
  }
}

TEST_F(StreamableHTTPTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  HttpClient c(h_.port());
  std::string body = Rpc(1, "ping");
  ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n" +
                     std::string(kJSON) + std::string(kSession) +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = c.ReadHead();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A head is parsed from what one read brought when it is whole there, and read on when it is not.
TEST_F(StreamableHTTPTest, HeadsInPiecesAndPipelinedRequestsAreReadWhole) {
  HttpClient c(h_.port());
  const std::string body = Rpc(1, "ping");
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + std::string(kJSON) +
                              std::string(kSession) +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t cut : {size_t{5}, request.find("\r\n\r\n") + 2, request.find("\r\n\r\n") + 4}) {
    ASSERT_TRUE(c.Send(request.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.Send(request.substr(cut)));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << cut;
    EXPECT_EQ(res->status, 200) << cut;
  }
  ASSERT_TRUE(c.Send(request + request + request));
  for (int i = 0; i < 3; ++i) {
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
    EXPECT_EQ(res->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
}

TEST_F(StreamableHTTPTest, ClientResettingTheConnectionCancelsTheCall) {
  HttpClient c(h_.port());
  ASSERT_TRUE(
      c.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession), ToolCall(1, "block")));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.block_started_; }));
  c.Reset();
  EXPECT_TRUE(h_.WaitFor([&] { return h_.block_cancelled_; }));
}

// A client that gives up on its request (a timeout, an abort, a plain close) shuts down its
// side: that cancels the call as a reset does, and the connection closes without an answer.
TEST_F(StreamableHTTPTest, HalfClosingTheConnectionCancelsTheCall) {
  HttpClient c(h_.port());
  ASSERT_TRUE(
      c.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession), ToolCall(1, "block")));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.block_started_; }));
  c.ShutdownWrite();
  EXPECT_TRUE(h_.WaitFor([&] { return h_.block_cancelled_; }));
  EXPECT_FALSE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(h_.WaitFor([&] { return h_.server().CancellableCallsInFlight() == 0; }));
}

// What a client sends while its tool call runs is the start of its next requests: kept while the
// call runs (beyond a bound it waits unread in the socket), and served after it, in order.
TEST_F(StreamableHTTPTest, RequestsSentDuringACallAreServedAfterIt) {
  auto request = [](const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + std::string(kJSON) +
           std::string(kSession) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  for (int pings : {1, 500}) {  // a few bytes, and some 100 KB
    HttpClient c(h_.port());
    ASSERT_TRUE(c.Send(request(ToolCall(1, "pause"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string more;
    for (int i = 0; i < pings; ++i) more += request(Rpc(2 + i, "ping"));
    ASSERT_TRUE(c.Send(more));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})");
    for (int i = 0; i < pings; ++i) {
      res = c.ReadResponse();
      ASSERT_TRUE(res) << pings << " " << i;
      ASSERT_EQ(res->body,
                R"({"jsonrpc":"2.0","id":)" + std::to_string(2 + i) + R"(,"result":{}})");
    }
  }
}

TEST_F(StreamableHTTPTest, GetStreamRegistersASessionNotOpenForItsLifetime) {
  std::string id(kSession.substr(16, kSession.size() - 18));
  {
    HttpClient stream(h_.port());
    ASSERT_TRUE(stream.Request("GET", "/mcp", kSession));
    auto head = stream.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->headers.Get("Cache-Control"), "no-cache");
    EXPECT_TRUE(h_.WaitFor([&] { return h_.registered_ == std::vector<std::string>{id}; }));
    EXPECT_TRUE(h_.Read(h_.unregistered_).empty());
  }
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_ == std::vector<std::string>{id}; }));

  // A stream for a session opened by initialize neither registers nor unregisters it; DELETE
  // ends the session.
  HttpClient c(h_.port());
  std::string session = "Mcp-Session-Id: " + Initialize(c) + "\r\n";
  {
    HttpClient stream(h_.port());
    ASSERT_TRUE(stream.Request("GET", "/mcp", session));
    auto head = stream.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
  }
  ASSERT_TRUE(c.Request("DELETE", "/mcp", session));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(h_.Read(h_.registered_).size(), 2u);
  // At once, or at the end of the stream when the server has not seen it end yet.
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_.size() == 2u; }));

  // Without a well-formed id neither GET nor DELETE is served.
  for (std::string_view method : {"GET", "DELETE"}) {
    ASSERT_TRUE(c.Request(method, "/mcp", "Mcp-Session-Id: nope\r\n"));
    res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << method;
    EXPECT_EQ(res->body, "Invalid session ID");
  }
}

// DELETE releases the session; a request naming it later is served as one naming an id never
// issued here: a stream on it registers it for as long as the stream lasts.
TEST_F(StreamableHTTPTest, DeleteReleasesTheSession) {
  HttpClient c(h_.port());
  std::string id = Initialize(c);
  std::string session = "Mcp-Session-Id: " + id + "\r\n";
  ASSERT_TRUE(c.Request("DELETE", "/mcp", session));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // No stream is open on this session, so it is already released when the DELETE is answered and
  // no wait is needed.
  EXPECT_EQ(h_.Read(h_.unregistered_), std::vector<std::string>{id});

  res = Post(c, Rpc(2, "ping"), std::string(kJSON) + session);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  {
    HttpClient stream(h_.port());
    ASSERT_TRUE(stream.Request("GET", "/mcp", session));
    ASSERT_TRUE(stream.ReadHead());
    // The id appears twice: once from initialize and once from this stream, which found the
    // session no longer open.
    EXPECT_TRUE(h_.WaitFor([&] { return h_.registered_ == std::vector<std::string>{id, id}; }));
  }
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_ == std::vector<std::string>{id, id}; }));
}

// The sessions the transport remembers are bounded: past the cap the least recently used is
// released, and so is one left unused for the idle timeout.
TEST(StreamableHTTPSessions, AreReleasedPastTheCapAndWhenIdle) {
  // Each case leaves one limit out of play: an hour's timeout cannot pass during the test, and a
  // cap of 100 is not reached by three sessions.
  const struct {
    const char* what;
    HTTPOptions options;
  } cases[] = {
      {"cap", {.sessionIdleTimeout = std::chrono::hours(1), .maxSessions = 2}},
      {"idle", {.sessionIdleTimeout = std::chrono::seconds(0), .maxSessions = 100}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TransportHarness h(StartStreamableHTTP, "127.0.0.1:0", tc.options);
    HttpClient c(h.port());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Request("POST", "/mcp", kJSON, Rpc(1, "initialize")));
      auto res = c.ReadResponse();
      ASSERT_TRUE(res);
      ids.push_back(res->headers.Get("Mcp-Session-Id"));
      if (i == 1) {
        // Using the first session keeps it over the second.
        ASSERT_TRUE(c.Request("POST", "/mcp",
                              std::string(kJSON) + "Mcp-Session-Id: " + ids[0] + "\r\n",
                              Rpc(2, "ping")));
        ASSERT_TRUE(c.ReadResponse());
      }
    }
    auto released = h.Read(h.unregistered_);
    // With a cap of 2, the ping makes the first session the more recent, so the third initialize
    // pushes out the second, ids[1]. With a timeout of zero the first two have both expired by
    // then, and only the session just opened is still held.
    if (std::string_view(tc.what) == "cap") {
      EXPECT_EQ(released, std::vector<std::string>{ids[1]});
    } else {
      EXPECT_EQ(released, (std::vector<std::string>{ids[0], ids[1]}));
    }
  }
}

// Streams held open past the cap cost the other clients nothing: a request's eviction looks at
// no more entries than it releases (and one more), however many streams are open; and the
// sessions still go past the cap and when idle, a session with an open stream last of all.
TEST(StreamableHTTPSessions, OpenStreamsPastTheCapAddNoWorkPerRequest) {
  TransportHarness h(StartStreamableHTTP, "127.0.0.1:0",
                     {.sessionIdleTimeout = std::chrono::hours(1), .maxSessions = 4});
  std::vector<std::unique_ptr<HttpClient>> streams;
  for (int i = 0; i < 40; ++i) {
    auto id = util::NewUUIDv4();
    ASSERT_TRUE(id);
    streams.push_back(std::make_unique<HttpClient>(h.port()));
    ASSERT_TRUE(
        streams.back()->Request("GET", "/mcp", "Mcp-Session-Id: mcp-session-" + *id + "\r\n"));
    ASSERT_TRUE(streams.back()->ReadHead());
  }
  HttpClient c(h.port());
  ASSERT_TRUE(c.Request("POST", "/mcp", kJSON, Rpc(1, "initialize")));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  const std::string session =
      std::string(kJSON) + "Mcp-Session-Id: " + res->headers.Get("Mcp-Session-Id") + "\r\n";
  const size_t before = SessionEvictionLooks();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(c.Request("POST", "/mcp", session, Rpc(2, "ping")));
    res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_LE(SessionEvictionLooks() - before, 100u);
  // Nothing was released meanwhile: every other entry holds a stream.
  EXPECT_TRUE(h.Read(h.unregistered_).empty());
  // Once the streams end, their sessions go with them.
  streams.clear();
  EXPECT_TRUE(h.WaitFor([&] { return h.unregistered_.size() == 40u; }));
}

// Requests in flight hold their bytes against the process's budget, as on SSE: calls with large
// arguments, each on a connection of its own, are refused with 503 at once past it, before their
// bodies are read; a client with another credential still has its share.
TEST_F(StreamableHTTPTest, RequestsInFlightHaveAByteBudget) {
  const std::string big =
      ToolCall(1, "block", R"({"pad":")" + std::string((4 << 20) - 200, ' ') + R"("})");
  std::vector<std::unique_ptr<HttpClient>> calls;
  // The head first: a refusal comes at once, before the body is sent; else the body follows, and
  // the call runs.
  auto post = [&](std::string_view credential) -> std::optional<HttpResponse> {
    auto& c = *calls.emplace_back(std::make_unique<HttpClient>(h_.port()));
    EXPECT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + std::string(kJSON) +
                       std::string(kSession) + "Authorization: " + std::string(credential) +
                       "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
    if (auto res = c.ReadResponse(std::chrono::milliseconds(100))) return res;
    EXPECT_TRUE(c.Send(big));
    return c.ReadResponse(std::chrono::milliseconds(100));
  };
  int running = 0;
  for (; running < 20; ++running) {
    auto res = post("Bearer a");
    if (!res) continue;  // the call runs: no answer yet
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server busy: too )"
              R"(many messages in flight"}})");
    break;
  }
  EXPECT_EQ(running, 11);
  EXPECT_FALSE(post("Bearer b"));  // runs
}

// Connections that served their calls and closed give memory back once, shortly after the run.
TEST_F(StreamableHTTPTest, RunsOfClosedConnectionsGiveMemoryBack) {
  // The second run shows that memory is given back after each run of connections, not just once in
  // the life of the process.
  for (int run = 0; run < 2; ++run) {
    const size_t before = http::MemoryReturns();
    for (int i = 0; i < 40; ++i) {
      // A new client each time round, so that 40 connections are opened and closed.
      HttpClient c(h_.port());
      ASSERT_FALSE(Initialize(c).empty());
    }
    // Polls for at most 500 times 10 ms, about five seconds, and stops as soon as the count moves.
    for (int i = 0; i < 500 && http::MemoryReturns() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(http::MemoryReturns(), before) << run;
  }
}

TEST_F(StreamableHTTPTest, WrongPathsMethodsAndSizes) {
  // A known path with an unsupported method gives 405, an unknown path 404. "/mcp/x" shows that
  // the path is matched as a whole and not by its prefix.
  const struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"PUT", "/mcp", 405}, {"PATCH", "/mcp", 405},  {"POST", "/", 404},
      {"GET", "/sse", 404}, {"POST", "/mcp/x", 404},
  };
  HttpClient c(h_.port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.Request(tc.method, tc.target, kJSON));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << tc.method << " " << tc.target;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.target;
  }

  // Sent chunked, without a Content-Length, so the server can learn the size only by counting what
  // arrives.
  HttpClient big(h_.port());
  ASSERT_TRUE(
      big.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"));
  // Four chunks of 1 MiB fill the limit; one byte more is too much.
  std::string mib(1 << 20, ' ');
  // Chunk sizes are in hex: 100000 is 1048576 bytes, the length of the string. Four make 4194304.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(big.Send("100000\r\n" + mib + "\r\n"));
  ASSERT_TRUE(big.Send("1\r\n \r\n0\r\n\r\n"));
  auto res = big.ReadResponse();
  ASSERT_TRUE(res);
  // The body is all spaces and no valid JSON, so a 413 instead of a 400 shows that the size is
  // what refused it.
  EXPECT_EQ(res->status, 413);

  // The value alone is 16384 bytes, so with the request line and the header name the head is
  // longer than 16 KiB.
  HttpClient huge_head(h_.port());
  ASSERT_TRUE(
      huge_head.Send("GET /mcp HTTP/1.1\r\nX-Big: " + std::string(16 << 10, 'a') + "\r\n\r\n"));
  res = huge_head.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
}

}  // namespace
}  // namespace zrv::mcp

namespace zrv::mcp {
namespace {

// From 2025-06-18 a client names its version in a header on every request after initialize: a
// value that names no version this server speaks is refused with 400 and a JSON-RPC error; an
// absent header means 2025-03-26.
TEST_F(StreamableHTTPTest, TheVersionHeaderIsChecked) {
  const std::string refused_prefix =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: Unsupported protocol version: )";
  const std::string supported =
      " (supported versions: 2026-07-28, 2025-06-18, 2025-03-26, 2024-11-05)\"}}";
  struct Case {
    std::string header;
    int status;
  } cases[] = {{"", 200},      {"2025-06-18", 200}, {"2025-03-26", 200}, {"2024-11-05", 200},
               {"bogus", 400}, {"1900-01-01", 400}, {"2025-11-25", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpClient client(h_.port());
    std::string headers = std::string(kJSON) + std::string(kSession);
    if (!c.header.empty()) headers += "MCP-Protocol-Version: " + c.header + "\r\n";
    auto res = Post(client, Rpc(1, "ping"), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(res->body, refused_prefix + c.header + supported);
      // GET and DELETE are checked the same way.
      for (const char* method : {"GET", "DELETE"}) {
        ASSERT_TRUE(client.Request(
            method, "/mcp", std::string(kSession) + "MCP-Protocol-Version: " + c.header + "\r\n"));
        auto other = client.ReadResponse();
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 400) << method;
      }
    }
  }
  // initialize names its version in its body, whatever the header says.
  HttpClient client(h_.port());
  auto init = Post(client, Rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})"),
                   std::string(kJSON) + "MCP-Protocol-Version: bogus\r\n");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
}

// Batches are for 2025-03-26, whose clients send no version header; with one naming a later
// version they are refused as before, with one -32600.
TEST_F(StreamableHTTPTest, BatchesAreServedForTheirRevisionOnly) {
  HttpClient c(h_.port());
  const std::string headers = std::string(kJSON) + std::string(kSession);
  auto res = Post(c,
                  "[" + Rpc(1, "ping") + "," + ToolCall(2, "whoami") +
                      R"(,{"jsonrpc":"2.0","method":"notifications/initialized"}])",
                  headers + "Authorization: Bearer b\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Bearer b"}]}}])");
  res = Post(c, "[" + Rpc(3, "ping") + "]", headers + "MCP-Protocol-Version: 2025-03-26\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"([{"jsonrpc":"2.0","id":3,"result":{}}])");
  res = Post(c, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "");
  res = Post(c, "[" + Rpc(1, "ping") + "]", headers + "MCP-Protocol-Version: 2025-06-18\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  // A batch still needs its session.
  res = Post(c, "[" + Rpc(1, "ping") + "]", kJSON);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "Invalid session ID");
}

TEST_F(StreamableHTTPTest, ACancellationReachesACallOfItsSessionOnAnotherConnection) {
  HttpClient caller(h_.port());
  ASSERT_TRUE(caller.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession),
                             ToolCall(5, "block")));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.block_started_; }));
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})";
  // Another session's cancellation does not reach it.
  HttpClient other(h_.port());
  auto res = Post(
      other, cancel,
      std::string(kJSON) + "Mcp-Session-Id: mcp-session-11111111-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_FALSE(h_.WaitFor([&] { return h_.block_cancelled_; }, std::chrono::milliseconds(100)));
  res = Post(other, cancel, std::string(kJSON) + std::string(kSession));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_TRUE(h_.WaitFor([&] { return h_.block_cancelled_; }));
  // The cancelled call's POST is answered as a notification is, and its connection goes on.
  auto answer = caller.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "");
  auto ping = Post(caller, Rpc(6, "ping"), std::string(kJSON) + std::string(kSession));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"jsonrpc":"2.0","id":6,"result":{}})");
}

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

std::string ModernRpc(int id, std::string_view method, std::string_view params = "") {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                     std::string(method) + R"(","params":{)";
  if (!params.empty()) body.append(params).append(",");
  return body.append(kModernMeta).append("}}");
}

std::string ModernHeaders(std::string_view method, std::string_view name = "") {
  std::string h = std::string(kJSON) +
                  "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) + "\r\n";
  if (!name.empty()) h += "Mcp-Name: " + std::string(name) + "\r\n";
  return h;
}

// A request of the 2026-07-28 era needs no session and opens none; its faults get the era's
// errors and statuses; GET and DELETE, which it has no use for, get 405.
TEST_F(StreamableHTTPTest, ModernRequestsAreServedWithoutSessions) {
  HttpClient c(h_.port());
  auto res = Post(c, ModernRpc(1, "server/discover"), ModernHeaders("server/discover"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28",)"))
      << res->body;
  EXPECT_EQ(res->headers.Get("Mcp-Session-Id"), "");

  // A session id sent along is ignored, and not echoed.
  res = Post(c, ModernRpc(2, "tools/call", R"("name":"whoami","arguments":{})"),
             ModernHeaders("tools/call", "whoami") + std::string(kSession) +
                 "Authorization: Bearer modern\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Mcp-Session-Id"), "");
  EXPECT_TRUE(res->body.starts_with(
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Bearer modern"}],"resultType":"complete",)"))
      << res->body;
  EXPECT_TRUE(h_.Read(h_.registered_).empty());

  struct Case {
    std::string body;
    std::string headers;
    int status;
    std::string code;
  } cases[] = {
      {ModernRpc(3, "ping"), ModernHeaders("ping"), 404, "-32601"},
      {ModernRpc(3, "tools/list"), ModernHeaders("tools/call"), 400, "-32020"},
      {ModernRpc(3, "tools/call", R"("name":"whoami")"), ModernHeaders("tools/call"), 400,
       "-32020"},
      {ModernRpc(3, "tools/call", R"("name":"whoami")"), ModernHeaders("tools/call", "block"), 400,
       "-32020"},
      {ModernRpc(3, "tools/list"),
       std::string(kJSON) + "MCP-Protocol-Version: 2025-06-18\r\nMcp-Method: tools/list\r\n", 400,
       "-32020"},
      {Rpc(3, "tools/list"), ModernHeaders("tools/list"), 400, "-32602"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       std::string(kJSON) + "MCP-Protocol-Version: 2099-01-01\r\nMcp-Method: tools/list\r\n", 400,
       "-32022"},
      {ModernRpc(3, "tools/call", R"("name":"nope")"), ModernHeaders("tools/call", "nope"), 200,
       "-32602"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body + " / " + k.headers);
    res = Post(c, k.body, k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_NE(res->body.find(R"("id":3,"error":{"code":)" + k.code), std::string::npos)
        << res->body;
  }
  EXPECT_FALSE(h_.Read(h_.block_started_));  // no refused request reached a tool

  res = Post(c, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})",
             std::string(kJSON) + "MCP-Protocol-Version: 2026-07-28\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  for (const char* method : {"GET", "DELETE"}) {
    ASSERT_TRUE(c.Request(method, "/mcp", "MCP-Protocol-Version: 2026-07-28\r\n"));
    auto refused = c.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405) << method;
    EXPECT_EQ(refused->headers.Get("Allow"), "POST") << method;
  }
}

}  // namespace
}  // namespace zrv::mcp
