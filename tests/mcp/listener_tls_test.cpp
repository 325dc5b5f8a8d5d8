// TLS on the HTTP listeners: the certificate checks at start, and both transports served as
// HTTPS with the same answers, the same Host rules and the same session hooks as over plain HTTP;
// a client that does not speak TLS costs its own connection only.

#include "mcp/listener_tls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "fixtures/http_client.h"
#include "fixtures/tls_client.h"
#include "mcp/http_harness.h"
#include "mcp/sse/sse.h"
#include "mcp/streamable_http/streamable_http.h"

namespace zrv::mcp {
namespace {

using testing::Rpc;
using testing::ToolCall;
using testing::TransportHarness;
using zrv::testing::HttpClient;
using zrv::testing::kSession;
using zrv::testing::PostRequest;
using zrv::testing::ThrowAwayCerts;
using zrv::testing::TlsClient;

// A pair that fails to load records a failure but still returns, with options.tls left unset,
// because ASSERT cannot be used in a function that returns a value. The error text is read only
// when the check fails.
HTTPOptions WithTLS(const ThrowAwayCerts& certs) {
  HTTPOptions options;
  auto tls = LoadListenerTLS(certs.cert, certs.key);
  EXPECT_TRUE(tls) << tls.error().text();
  if (tls) options.tls = *tls;
  return options;
}

TEST(ListenerTLSLoadTest, EveryFaultNamesItsSetting) {
  ThrowAwayCerts certs;
  ASSERT_TRUE(certs.ok);
  const std::string notPem = certs.dir + "/not.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a load opens it.
  std::ofstream(notPem) << "not a PEM file\n";
  // starts is compared as a prefix, so a row can stop before the detail that follows its colon.
  const struct {
    std::string cert, key, starts;
  } cases[] = {
      {certs.dir + "/missing.pem", certs.key,
       "LISTEN_TLS_CERT cannot be read: open " + certs.dir +
           "/missing.pem: no such file or directory"},
      {certs.cert, certs.dir + "/missing.pem", "LISTEN_TLS_KEY cannot be read: open "},
      {notPem, certs.key, "LISTEN_TLS_CERT holds no usable certificate: "},
      {certs.cert, notPem, "LISTEN_TLS_KEY holds no usable private key: "},
      // The CA's certificate with the server's key: a pair that does not belong together.
      {certs.ca, certs.key, "LISTEN_TLS_KEY does not match the certificate of LISTEN_TLS_CERT"},
  };
  for (const auto& c : cases) {
    auto tls = LoadListenerTLS(c.cert, c.key);
    ASSERT_FALSE(tls) << c.starts;
    EXPECT_TRUE(tls.error().text().starts_with(c.starts)) << tls.error().text();
  }
  // The same two files load together, so the refusals above come from the file that was swapped
  // in.
  EXPECT_TRUE(LoadListenerTLS(certs.cert, certs.key));
}

// certs_ is declared before h_ because members are initialized in declaration order and WithTLS
// reads the certificate paths while h_ is being built. gtest makes a new fixture for each test, so
// no port or hook record is shared between tests.
class StreamableHTTPSTest : public ::testing::Test {
 protected:
  ThrowAwayCerts certs_;
  TransportHarness h_{StartStreamableHTTP, "127.0.0.1:0", WithTLS(certs_)};
};

TEST_F(StreamableHTTPSTest, ServesTheSameAnswersOverTLSAndKeepsTheConnection) {
  ASSERT_TRUE(certs_.ok);
  TlsClient c(h_.port(), certs_.ca);
  ASSERT_TRUE(c.connected()) << c.error();
  EXPECT_TRUE(c.Protocol() == "TLSv1.3" || c.Protocol() == "TLSv1.2") << c.Protocol();
  ASSERT_TRUE(
      c.Send(PostRequest("/mcp", Rpc(1, "initialize", R"({"protocolVersion":"2025-03-26"})"))));
  auto init = c.ReadResponse();
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->starts_with("HTTP/1.1 200 OK\r\n")) << *init;
  EXPECT_NE(init->find("Mcp-Session-Id: mcp-session-"), std::string::npos) << *init;
  // The predicate runs with the harness lock already held, so it reads registered_ directly; going
  // through Read there would lock the same mutex twice.
  EXPECT_TRUE(h_.WaitFor([&] { return h_.registered_.size() == 1; }));
  // Several requests on the one kept connection; the Authorization reaches the tool as sent.
  for (int i = 2; i < 5; ++i) {
    // Ids run 2, 3, 4, as initialize took 1. Each answer is read before the next request goes out,
    // so a connection closed after one answer would fail the next round.
    ASSERT_TRUE(c.Send(PostRequest("/mcp", ToolCall(i, "whoami"),
                                   std::string(kSession) + "Authorization: Bearer t\r\n")));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_NE(res->find(R"("text":"Bearer t")"), std::string::npos) << *res;
  }
  // A big answer crosses the relay whole.
  ASSERT_TRUE(c.Send(PostRequest("/mcp", ToolCall(9, "big"), kSession)));
  auto big = c.ReadResponse(std::chrono::seconds(20));
  ASSERT_TRUE(big);
  // The tool's text alone is 1 << 20 = 1048576 bytes, so the head and the JSON around it must push
  // a whole answer above that.
  EXPECT_GT(big->size(), size_t{1} << 20);
}

TEST_F(StreamableHTTPSTest, ADNSRebindingHostIsRefusedAsOverPlainHTTP) {
  ASSERT_TRUE(certs_.ok);
  TlsClient c(h_.port(), certs_.ca);
  ASSERT_TRUE(c.connected()) << c.error();
  std::string req = PostRequest("/mcp", ToolCall(1, "whoami"), kSession);
  req.replace(req.find("Host: 127.0.0.1"), 15, "Host: evil.example");
  ASSERT_TRUE(c.Send(req));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->starts_with("HTTP/1.1 403 ")) << *res;
}

TEST_F(StreamableHTTPSTest, PlainHTTPOrAGarbledHandshakeCostsThatConnectionOnly) {
  ASSERT_TRUE(certs_.ok);
  // Opened before the bad clients and used after them, kept shows that an established connection
  // survives; fresh, further down, shows that new ones are still taken.
  TlsClient kept(h_.port(), certs_.ca);
  ASSERT_TRUE(kept.connected()) << kept.error();

  HttpClient plain(h_.port());
  ASSERT_TRUE(
      plain.Request("POST", "/mcp", "Content-Type: application/json\r\n", ToolCall(1, "whoami")));
  EXPECT_TRUE(plain.WaitClosed());
  HttpClient garbage(h_.port());
  // The length is given because the fourth byte is zero: built from the bare literal, the string
  // would end after three bytes instead of ten.
  ASSERT_TRUE(garbage.Send(std::string("\x16\x03\x01\x00\x05hello", 10)));
  EXPECT_TRUE(garbage.WaitClosed());
  // A client that connects and says nothing holds only its own connection meanwhile.
  HttpClient silent(h_.port());
  ASSERT_TRUE(silent.connected());

  ASSERT_TRUE(kept.Send(PostRequest("/mcp", ToolCall(2, "whoami"), kSession)));
  EXPECT_TRUE(kept.ReadResponse());
  TlsClient fresh(h_.port(), certs_.ca);
  ASSERT_TRUE(fresh.connected()) << fresh.error();
  ASSERT_TRUE(fresh.Send(PostRequest("/mcp", ToolCall(3, "whoami"), kSession)));
  EXPECT_TRUE(fresh.ReadResponse());
}

TEST_F(StreamableHTTPSTest, AClientResettingTheConnectionCancelsTheCall) {
  ASSERT_TRUE(certs_.ok);
  TlsClient c(h_.port(), certs_.ca);
  ASSERT_TRUE(c.connected()) << c.error();
  ASSERT_TRUE(c.Send(PostRequest("/mcp", ToolCall(1, "block"), kSession)));
  // Without this wait the reset could arrive before the tool has begun, and there would be no call
  // to cancel.
  ASSERT_TRUE(h_.WaitFor([&] { return h_.block_started_; }));
  c.Reset();
  // The tool's own timer runs 30 seconds while this wait gives up after 5, and the flag is set
  // just for an aborted timer, so a call that merely ran out cannot pass.
  EXPECT_TRUE(h_.WaitFor([&] { return h_.block_cancelled_; }));
}

TEST_F(StreamableHTTPSTest, AClientThatLeavesMidCallEndsItsConnection) {
  ASSERT_TRUE(certs_.ok);
  {
    TlsClient c(h_.port(), certs_.ca);
    ASSERT_TRUE(c.connected()) << c.error();
    ASSERT_TRUE(c.Send(PostRequest("/mcp", ToolCall(1, "pause"), kSession)));
  }
  // The server carries on; the call's answer had nowhere to go.
  TlsClient next(h_.port(), certs_.ca);
  ASSERT_TRUE(next.connected()) << next.error();
  ASSERT_TRUE(next.Send(PostRequest("/mcp", ToolCall(2, "whoami"), kSession)));
  EXPECT_TRUE(next.ReadResponse());
}

// The member order matters here too: h_ is built from certs_.
class SSEHTTPSTest : public ::testing::Test {
 protected:
  ThrowAwayCerts certs_;
  TransportHarness h_{StartSSE, "127.0.0.1:0", WithTLS(certs_)};
};

TEST_F(SSEHTTPSTest, TheStreamCarriesAnswersAndItsEndUnregistersTheSession) {
  ASSERT_TRUE(certs_.ok);
  std::string target;
  {
    TlsClient stream(h_.port(), certs_.ca);
    ASSERT_TRUE(stream.connected()) << stream.error();
    ASSERT_TRUE(stream.Send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto head = stream.ReadUntil("sessionId=");
    ASSERT_TRUE(head);
    // An HTTP head ends in \r\n\r\n, which contains no \n\n, so this waits for the blank line that
    // ends the first event.
    auto got = stream.ReadUntil("\n\n");
    ASSERT_TRUE(got);
    auto at = got->find("/message?sessionId=");
    // Cuts the path at its line end: "/message?sessionId=abc\n" gives "/message?sessionId=abc".
    target = got->substr(at, got->find('\n', at) - at);

    // The first connection is taken up by the event stream, so the call is posted on a second one:
    // the POST gets a 202, and the tool's answer comes out on stream.
    TlsClient poster(h_.port(), certs_.ca);
    ASSERT_TRUE(poster.connected()) << poster.error();
    ASSERT_TRUE(
        poster.Send(PostRequest(target, ToolCall(5, "whoami"), "Authorization: Bearer s\r\n")));
    auto accepted = poster.ReadResponse();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->starts_with("HTTP/1.1 202 ")) << *accepted;
    auto answer = stream.ReadUntil(R"("text":"Bearer s")");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,"),
              std::string::npos)
        << *answer;
    EXPECT_TRUE(h_.WaitFor([&] { return h_.registered_.size() == 1; }));
  }
  // The client's going away reached the stream through the relay.
  EXPECT_TRUE(h_.WaitFor([&] { return h_.unregistered_.size() == 1; }));
}

}  // namespace
}  // namespace zrv::mcp
