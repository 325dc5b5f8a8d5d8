#include "mcp/sse/sse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ZRV_SANITIZER_REPORTS 1
#endif

#include "fixtures/http_client.h"
#include "mcp/http_harness.h"
#include "mcp/http_server.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using testing::Rpc;
using testing::ToolCall;
using testing::TransportHarness;
using zrv::testing::HttpClient;
using zrv::testing::kJSON;

class SSETest : public ::testing::Test {
 protected:
  TransportHarness h_{StartSSE};

  // Opens a stream on c and returns its session id, checking the head and the endpoint event.
  std::string OpenStream(HttpClient& c, std::string_view headers = {}) {
    EXPECT_TRUE(c.Request("GET", "/sse", headers));
    auto head = c.ReadHead();
    EXPECT_TRUE(head);
    if (!head) return {};
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(head->headers.Get("Connection"), "keep-alive");
    auto event = c.ReadEvent();
    constexpr std::string_view kPrefix = "event: endpoint\ndata: /message?sessionId=";
    EXPECT_TRUE(event && event->starts_with(kPrefix) && event->ends_with("\n\n"))
        << event.value_or("(none)");
    if (!event || event->size() < kPrefix.size() + 2) return {};
    std::string id = event->substr(kPrefix.size(), event->size() - kPrefix.size() - 2);
    EXPECT_TRUE(util::IsValidUUID(id) && id[14] == '4') << id;
    return id;
  }

  // POSTs one message for the session on c and returns the status.
  int Post(HttpClient& c, const std::string& id, const std::string& body,
           std::string_view headers = {}) {
    EXPECT_TRUE(c.Request("POST", "/message?sessionId=" + id,
                          std::string(kJSON) + std::string(headers), body));
    auto res = c.ReadResponse();
    return res ? res->status : 0;
  }
};

TEST_F(SSETest, StreamStartsWithEndpointAndCarriesAnswersAsMessageEvents) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(h_.WaitFor([&] { return h_.registered_ == std::vector<std::string>{id}; }));

  HttpClient poster(h_.port());
  EXPECT_EQ(Post(poster, id, Rpc(1, "initialize", R"({"protocolVersion":"2024-11-05"})")), 202);
  auto event = stream.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":"))
      << *event;
  EXPECT_NE(event->find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
  EXPECT_TRUE(event->ends_with("}\n\n"));

  // A notification is accepted and answers nothing; the next request's answer comes next.
  EXPECT_EQ(Post(poster, id, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202);
  EXPECT_EQ(Post(poster, id, Rpc(2, "ping")), 202);
  EXPECT_EQ(stream.ReadEvent(),
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
}

TEST_F(SSETest, EachPostCarriesItsOwnAuthorizationToTheTool) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream, "Authorization: Bearer from-get\r\n");
  HttpClient poster(h_.port());  // one kept-alive connection for all three
  const struct {
    std::string headers;
    std::string expected_text;
  } cases[] = {
      {"Authorization: Bearer one\r\n", "Bearer one"},
      {"", ""},  // the stream's GET header does not count
      {"authorization: Bearer two\r\n", "Bearer two"},
  };
  int call = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Post(poster, id, ToolCall(++call, "whoami"), c.headers), 202);
    auto event = stream.ReadEvent();
    ASSERT_TRUE(event);
    EXPECT_NE(event->find(R"("content":[{"type":"text","text":")" + c.expected_text + "\"}]"),
              std::string::npos)
        << *event;
  }
}

TEST_F(SSETest, MessageErrorsAreJsonRpcErrorsWith400) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  const struct {
    std::string target;
    std::string body;
    std::string answer;
  } cases[] = {
      {"/message", Rpc(1, "ping"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Missing sessionId"}})"},
      {"/message?sessionId=", Rpc(1, "ping"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Missing sessionId"}})"},
      {"/message?sessionId=0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c", Rpc(1, "ping"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid session ID"}})"},
      {"/message?sessionId=" + id, "{not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"/message?sessionId=" + id, std::string(40, '[') + std::string(40, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: nested too deeply: more than 32 levels"}})"},
  };
  HttpClient c(h_.port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.Request("POST", tc.target, kJSON, tc.body));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << tc.target;
    EXPECT_EQ(res->status, 400) << tc.target;
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res->body, tc.answer);
  }
}

// A run of closed streams gives memory back once, shortly after; the next run may again.
TEST_F(SSETest, RunsOfClosedStreamsGiveMemoryBack) {
  auto closeStreams = [&](int n) {
    std::vector<std::unique_ptr<HttpClient>> streams;
    for (int i = 0; i < n; ++i) {
      streams.push_back(std::make_unique<HttpClient>(h_.port()));
      ASSERT_FALSE(OpenStream(*streams.back()).empty());
    }
  };
  for (int run = 0; run < 2; ++run) {
    const size_t before = http::MemoryReturns();
    closeStreams(40);
    for (int i = 0; i < 500 && http::MemoryReturns() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(http::MemoryReturns(), before) << run;
  }
}

TEST_F(SSETest, ClientClosingTheStreamUnregistersItsSession) {
  std::string id;
  {
    HttpClient stream(h_.port());
    id = OpenStream(stream);
  }
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_ == std::vector<std::string>{id}; }));
  HttpClient poster(h_.port());
  ASSERT_TRUE(poster.Request("POST", "/message?sessionId=" + id, kJSON, Rpc(1, "ping")));
  auto res = poster.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Invalid session ID"), std::string::npos);
}

// Bytes a client sends on its open stream are read and dropped: the stream goes on carrying
// answers, more than one read's worth of them included. The end of the client's sending side, or
// a reset, ends the stream and its session.
TEST_F(SSETest, BytesOnAnOpenStreamAreDroppedAndItsEndClosesTheSession) {
  for (bool reset : {false, true}) {
    HttpClient stream(h_.port());
    std::string id = OpenStream(stream);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(stream.Send(std::string(1000, 'x') + "\r\n\r\nGET /sse HTTP/1.1\r\n\r\n"));
    HttpClient poster(h_.port());
    EXPECT_EQ(Post(poster, id, Rpc(1, "ping")), 202);
    EXPECT_EQ(stream.ReadEvent(),
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    ASSERT_TRUE(stream.Send("more"));
    EXPECT_EQ(Post(poster, id, Rpc(2, "ping")), 202);
    EXPECT_EQ(stream.ReadEvent(),
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
    if (reset) {
      stream.Reset();
    } else {
      stream.ShutdownWrite();
      EXPECT_TRUE(stream.WaitClosed());
    }
    EXPECT_TRUE(h_.WaitFor([&] {
      return std::find(h_.unregistered_.begin(), h_.unregistered_.end(), id) !=
             h_.unregistered_.end();
    })) << (reset ? "reset" : "half-close");
    EXPECT_EQ(Post(poster, id, Rpc(3, "ping")), 400);
  }
}

// What the process writes to standard error while it lives. A sanitizer's report still goes to
// the real standard error: a report that ends the process would otherwise vanish with the file.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    SetSanitizerReportFd(saved_);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    SetSanitizerReportFd(2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file_)));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static void SetSanitizerReportFd([[maybe_unused]] int fd) {
#ifdef ZRV_SANITIZER_REPORTS
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)));
#endif
  }

  std::FILE* file_;
  int saved_;
};

// Answers that arrive while their stream closes are dropped without a word: no queue is full.
TEST_F(SSETest, AnswersRacingAClosingStreamAreNotCalledAFullQueue) {
  constexpr int kPings = 400;
  StderrCapture log;
  std::string pings;
  for (int round = 0; round < 20; ++round) {
    HttpClient stream(h_.port());
    std::string id = OpenStream(stream);
    std::string post =
        "POST /message?sessionId=" + id +
        " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(Rpc(1, "ping").size()) + "\r\n\r\n" + Rpc(1, "ping");
    pings.clear();
    for (int i = 0; i < kPings; ++i) pings += post;
    HttpClient poster(h_.port());
    ASSERT_TRUE(poster.Send(post));
    ASSERT_TRUE(poster.ReadResponse());
    stream.Close();
    ASSERT_TRUE(poster.Send(pings));
    for (int i = 0; i < kPings; ++i) ASSERT_TRUE(poster.ReadResponse()) << round << " " << i;
  }
  EXPECT_EQ(log.Text().find("Event queue full"), std::string::npos) << log.Text();
}

// A client that never reads its stream cannot make the server hold its answers: once they pass
// the stream's byte bound the stream is closed and its session ends.
TEST_F(SSETest, AStreamWhoseClientDoesNotReadIsClosed) {
  StderrCapture log;
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  HttpClient poster(h_.port());
  for (int i = 0; i < 40; ++i) {
    int status = Post(poster, id, ToolCall(i, "big"));
    if (status == 400) break;  // the stream and its session are gone already
    ASSERT_EQ(status, 202);
  }
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_ == std::vector<std::string>{id}; }));
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_NE(log.Text().find("Event queue full for session " + id), std::string::npos) << log.Text();
}

// A client that reads its stream gets every answer, however many are ready at once: an answer
// that finds the queue full waits for room instead of being dropped. Here seven large answers
// fill the connection while the client has not read yet, and many small ones pile up behind.
TEST(SSEEventQueue, EveryAnswerReachesAReadingClient) {
  constexpr int kBig = 7;
  constexpr int kCalls = 250;
  TransportHarness h(StartSSE, "127.0.0.1:0", {}, {.perSession = 512, .total = 1024});
  StderrCapture log;
  HttpClient stream(h.port());
  ASSERT_TRUE(stream.Request("GET", "/sse"));
  ASSERT_TRUE(stream.ReadHead());
  auto endpoint = stream.ReadEvent();
  ASSERT_TRUE(endpoint);
  const std::string id = endpoint->substr(endpoint->find('=') + 1, 36);
  std::string posts;
  for (int i = 0; i < kCalls; ++i) {
    const std::string body = ToolCall(i, i < kBig ? "big" : "whoami");
    posts += "POST /message?sessionId=" + id +
             " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  HttpClient poster(h.port());
  ASSERT_TRUE(poster.Send(posts));
  for (int i = 0; i < kCalls; ++i) {
    auto res = poster.ReadResponse();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the calls end meanwhile
  std::vector<bool> answered(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto event = stream.ReadEvent();
    ASSERT_TRUE(event) << "answers received: " << i;
    auto at = event->find("\"id\":");
    ASSERT_NE(at, std::string::npos) << event->substr(0, 200);
    answered[std::stoul(event->substr(at + 5))] = true;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCalls);
  EXPECT_EQ(log.Text().find("Event queue full"), std::string::npos) << log.Text();
}

// Tool calls in flight are capped per session and in the process; a call past a cap is answered
// at once with a JSON-RPC error, and the calls under way go on.
TEST(SSECallLimits, CallsPastACapAreRefusedAtOnce) {
  TransportHarness h(StartSSE, "127.0.0.1:0", {},
                     {.perSession = 1, .total = 2, .perCredential = 2});
  auto open = [&](HttpClient& c) {
    EXPECT_TRUE(c.Request("GET", "/sse"));
    EXPECT_TRUE(c.ReadHead());
    auto event = c.ReadEvent();
    return event ? event->substr(event->find('=') + 1, 36) : std::string();
  };
  auto post = [&](const std::string& id, int rpc_id) {
    HttpClient c(h.port());
    EXPECT_TRUE(c.Request("POST", "/message?sessionId=" + id, kJSON, ToolCall(rpc_id, "block")));
    auto res = c.ReadResponse();
    return res ? res->status : 0;
  };
  HttpClient a(h.port()), b(h.port()), c(h.port());
  std::string ida = open(a), idb = open(b), idc = open(c);

  ASSERT_EQ(post(ida, 1), 202);
  ASSERT_TRUE(h.WaitFor([&] { return h.block_started_; }));
  ASSERT_EQ(post(ida, 2), 202);
  auto event = a.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Too many tool calls in )"
            R"(flight for this session"}})"
            "\n\n");

  ASSERT_EQ(post(idb, 3), 202);
  ASSERT_EQ(post(idc, 4), 202);
  event = c.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Too many tool calls in )"
            R"(flight"}})"
            "\n\n");
}

// One credential cannot take every call slot, whatever sessions it spreads its calls over: past
// its share it leaves a share free, so a client with another credential is still served.
TEST(SSECallLimits, OneCredentialLeavesAShareForOthers) {
  TransportHarness h(StartSSE, "127.0.0.1:0", {},
                     {.perSession = 64, .total = 8, .perCredential = 2});
  auto open = [&](HttpClient& c) {
    EXPECT_TRUE(c.Request("GET", "/sse"));
    EXPECT_TRUE(c.ReadHead());
    auto event = c.ReadEvent();
    return event ? event->substr(event->find('=') + 1, 36) : std::string();
  };
  // Each call on a session of its own, as an attacker picking session ids would.
  auto call = [&](HttpClient& stream, std::string_view credential, int rpc_id) {
    const std::string id = open(stream);
    HttpClient c(h.port());
    EXPECT_TRUE(c.Request("POST", "/message?sessionId=" + id,
                          std::string(kJSON) + "Authorization: " + std::string(credential) + "\r\n",
                          ToolCall(rpc_id, "block")));
    auto res = c.ReadResponse();
    EXPECT_TRUE(res && res->status == 202);
  };
  auto refused = [](HttpClient& stream) {
    auto event = stream.ReadEvent(std::chrono::milliseconds(150));
    if (!event) return std::string("(running)");
    return event->substr(event->find("\"message\":") + 10);
  };
  std::vector<std::unique_ptr<HttpClient>> streams;
  auto stream = [&] { return streams.emplace_back(std::make_unique<HttpClient>(h.port())).get(); };
  for (int i = 0; i < 6; ++i) {
    HttpClient* s = stream();
    call(*s, "Bearer a", i);
    EXPECT_EQ(refused(*s), "(running)") << i;
  }
  HttpClient* seventh = stream();
  call(*seventh, "Bearer a", 6);
  EXPECT_EQ(refused(*seventh), R"("Too many tool calls in flight for this credential"}})"
                               "\n\n");
  for (int i = 0; i < 2; ++i) {
    HttpClient* s = stream();
    call(*s, "Bearer b", 10 + i);
    EXPECT_EQ(refused(*s), "(running)") << i;
  }
  HttpClient* full = stream();
  call(*full, "Bearer c", 20);
  EXPECT_EQ(refused(*full), R"("Too many tool calls in flight"}})"
                            "\n\n");
}

// The POSTed calls in flight hold their messages; past a process-wide budget of bytes (64 MiB, of
// which a credential alone may hold all but a quarter's share) a call is refused with 503 before
// anything of it is kept: here at the head of the twelfth, as eleven calls of 4 MiB and the next
// one's body would pass 48 MiB.
TEST_F(SSETest, MessagesInFlightHaveAByteBudget) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  std::string big =
      Rpc(1, "tools/call",
          R"({"name":"block","arguments":{"pad":")" + std::string((4 << 20) - 200, ' ') + R"("}})");
  HttpClient poster(h_.port());
  int accepted = 0;
  for (; accepted < 20; ++accepted) {
    ASSERT_TRUE(poster.Request("POST", "/message?sessionId=" + id, kJSON, big));
    auto res = poster.ReadResponse();
    ASSERT_TRUE(res);
    if (res->status == 202) continue;
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res->body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server busy: too )"
              R"(many messages in flight"}})");
    break;
  }
  EXPECT_EQ(accepted, 11);
}

// Only JSON is taken as a message, so that no page can post one without asking first.
TEST_F(SSETest, MessagesMustSayTheyAreJSON) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  HttpClient c(h_.port());
  for (std::string_view headers : {"", "Content-Type: text/plain\r\n",
                                   "Content-Type: application/x-www-form-urlencoded\r\n"}) {
    ASSERT_TRUE(c.Request("POST", "/message?sessionId=" + id, headers, Rpc(1, "ping")));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << headers;
    EXPECT_EQ(res->body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid content )"
              R"(type: must be 'application/json'"}})");
  }
  ASSERT_TRUE(c.Request("POST", "/message?sessionId=" + id,
                        "Content-Type: Application/JSON; charset=utf-8\r\n", Rpc(2, "ping")));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
}

TEST_F(SSETest, WrongPathsAndMethods) {
  // A client stuck in the middle of its head holds nobody else up.
  HttpClient slow(h_.port());
  ASSERT_TRUE(slow.Send("GET /sse HTTP/1.1\r\nHost: x\r\n"));

  const struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"POST", "/sse", 405}, {"DELETE", "/sse", 405}, {"GET", "/message", 405},
      {"GET", "/", 404},     {"POST", "/mcp", 404},   {"GET", "/sse/extra", 404},
  };
  HttpClient c(h_.port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.Request(tc.method, tc.target));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << tc.method << " " << tc.target;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.target;
  }
}

TEST_F(SSETest, OversizedBodyGets413) {
  HttpClient stream(h_.port());
  std::string id = OpenStream(stream);
  HttpClient c(h_.port());
  ASSERT_TRUE(c.Send("POST /message?sessionId=" + id +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n{\"jsonrpc\":"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_TRUE(c.WaitClosed());

  // A body of exactly the limit is read (and, not being JSON, refused as such).
  HttpClient big(h_.port());
  ASSERT_TRUE(big.Request("POST", "/message?sessionId=" + id, kJSON, std::string(4 << 20, ' ')));
  res = big.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(SSEListenTest, AddressInUseAndBadAddressesReachDone) {
  TransportHarness first(StartSSE, ":0");
  ASSERT_NE(first.port(), 0);
  std::string port = std::to_string(first.port());
  const struct {
    std::string addr, error;
  } cases[] = {
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"2222", "listen tcp 2222: address 2222: missing port in address"},
  };
  for (const auto& tc : cases) {
    TransportHarness second(StartSSE, tc.addr);
    EXPECT_TRUE(second.WaitFor([&] { return second.ended_; })) << tc.addr;
    EXPECT_EQ(second.Read(second.end_error_), tc.error);
    EXPECT_EQ(second.port(), 0);
  }
  // Closing ends a serving transport without error.
  first.transport().Close();
  EXPECT_TRUE(first.WaitFor([&] { return first.ended_; }));
  EXPECT_EQ(first.Read(first.end_error_), "");
}

TEST(SSEListenTest, ServesOnIPv6Loopback) {
  TransportHarness h(StartSSE, "[::1]:0");
  if (h.port() == 0) GTEST_SKIP() << "no IPv6 here: " << h.Read(h.end_error_);
  EXPECT_FALSE(h.Read(h.ended_));
}

}  // namespace
}  // namespace zrv::mcp

namespace zrv::mcp {
namespace {

TEST_F(SSETest, CancellationAndBatchesOfASession) {
  HttpClient stream(h_.port());
  const std::string id = OpenStream(stream);
  HttpClient c(h_.port());
  // A batch before the session negotiated 2025-03-26 is refused as before.
  const std::string batch = "[" + Rpc(1, "ping") + "," + ToolCall(2, "whoami") + "]";
  EXPECT_EQ(Post(c, id, batch), 202);
  auto event = stream.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"
            "\n\n");
  EXPECT_EQ(Post(c, id, Rpc(3, "initialize", R"({"protocolVersion":"2025-03-26"})")), 202);
  ASSERT_TRUE(stream.ReadEvent());
  EXPECT_EQ(Post(c, id, batch, "Authorization: Bearer s\r\n"), 202);
  event = stream.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      *event,
      "event: message\ndata: "
      R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Bearer s"}]}}])"
      "\n\n");

  // SSE is of the handshake era alone: a message that names 2026-07-28 is served as before.
  EXPECT_EQ(
      Post(
          c, id,
          R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"),
      202);
  event = stream.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n");

  // A call cancelled by its session ends at once, and its answer never comes.
  EXPECT_EQ(Post(c, id, ToolCall(4, "block")), 202);
  ASSERT_TRUE(h_.WaitFor([&] { return h_.block_started_; }));
  EXPECT_EQ(
      Post(c, id,
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})"),
      202);
  EXPECT_TRUE(h_.WaitFor([&] { return h_.block_cancelled_; }));
  EXPECT_EQ(Post(c, id, Rpc(5, "ping")), 202);
  event = stream.ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n");
}

}  // namespace
}  // namespace zrv::mcp
