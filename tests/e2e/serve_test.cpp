// The built binary serving over each transport against the fake platform: the calls a client
// makes, the Authorization the platform sees, the HTTP answers, the log lines, signals and exit
// statuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/paths.h"
#include "fixtures/process.h"
#include "sim/fake_platform.h"
#include "util/json_writer.h"

namespace zrv::testing {
namespace {

using namespace std::chrono_literals;
using sim::FakePlatform;

// Starts the binary on free local ports or on its standard streams, sends it hand-written JSON-RPC
// and checks both sides: what the client gets back and what the fake platform received. The
// fixture sets up one organization route, which the tool calls fetch. ExpectLog consumes standard
// error as it goes, so expectations must follow the order of the log, and the text that Wait
// returns holds only what was not yet read. Most runs end with a signal or closed input and status
// 0, the faulty ones with status 1.
constexpr char kOrg[] =
    R"({"organization":{"id":"org-1","name":"Acme","creation":"2024-01-01","description":"<main>"},)"
    R"("datacenters":[],"clusters":null,"nodes":[]})";
constexpr char kOrgOut[] =
    R"({"organization":{"id":"org-1","name":"Acme","creation":"2024-01-01","description":"\u003cmain\u003e"},)"
    R"("datacenters":[],"clusters":null,"nodes":[]})";

// A connection to the binary's listener, which binds just after logging its address.
std::unique_ptr<HttpClient> Connect(uint16_t port) {
  // Up to 100 tries with 50 ms after each failure, so about 5 seconds before it gives up with
  // null, which callers must check. A failed client is dropped and a new one made, since the
  // constructor does the connecting.
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<HttpClient>(port);
    if (c->connected()) return c;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Serves both as the flag's value and as the end of the expected "Serving ... at" line, so it must
// be written just as the binary logs it.
std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The message of a log line: what follows the "YYYY/MM/DD HH:MM:SS " prefix.
std::string LogMessage(const std::string& line) {
  // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. That puts the
  // first slash at index 4 and the first colon at 13.
  EXPECT_GE(line.size(), 20u) << line;
  EXPECT_EQ(line[4], '/') << line;
  EXPECT_EQ(line[13], ':') << line;
  // substr throws when its start lies past the end, so a shorter line is returned whole.
  return line.size() >= 20 ? line.substr(20) : line;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_.Route("GET", "/api/v1/organizations/org-1", {200, kOrg}); }

  // The values in env are optional, so a test can also unset a variable. The base URL is given as
  // a flag and points at this test's fake platform.
  Process Start(std::vector<std::string> flags,
                std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProcessOptions o;
    o.args = {"serve", "--base-url", platform_.BaseURL()};
    o.args.insert(o.args.end(), flags.begin(), flags.end());
    // Any of these set in the shell that runs the tests could open another listener or change the
    // log format, so they are removed from the child.
    for (const char* v :
         {"SSE_ADDR", "HTTP_ADDR", "DISABLE_STDIO", "BASE_URL", "TLS_SKIP_VERIFY", "TLS_CA_CERT",
          "TIMEOUT", "OPS_ADDR", "LOG_FORMAT", "PROPAGATE_TRACE_CONTEXT"}) {
      o.env.emplace_back(v, std::nullopt);
    }
    // Placed after the unsetting, so that a variable given by the test, such as OPS_ADDR, is the
    // last entry for its name.
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto p = Process::Start(BinaryPath(), o);
    EXPECT_TRUE(p.running()) << p.error();
    return p;
  }

  // Reads log lines until one holds `message` after its time prefix.
  static void ExpectLog(Process& p, const std::string& message) {
    // Lines that do not match are consumed and cannot be expected later. The limit of 10 seconds
    // applies to each read. A failed ASSERT leaves only this helper, and the test goes on.
    for (;;) {
      auto line = p.ReadLine(Process::Stream::kErr, 10s);
      ASSERT_TRUE(line) << "no log line " << message;
      if (LogMessage(*line) == message) return;
    }
  }

  // New for each test, so request counts start at zero.
  FakePlatform platform_;
};

// The arguments are pasted in as they are and must be JSON text: Call(3, "x", "{}") has the params
// {"name":"x","arguments":{}}.
std::string Call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
}

TEST_F(ServeTest, StdioServesToolsWithoutAuthorizationAndEndsWithItsInput) {
  // An empty address turns a transport off, which leaves stdio as the only one.
  auto p = Start({"--sse-addr=", "--http-addr="});
  ExpectLog(p, "SSE server disabled (empty address)");
  ExpectLog(p, "HTTP server disabled (empty address)");
  ExpectLog(p, "Serving stdio");

  ASSERT_TRUE(p.Write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"));
  auto init = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(init);
  auto v = boost::json::parse(*init);
  EXPECT_EQ(v.at("id"), 0);
  // The version the client asked for comes back. The HTTP test below names none and is given
  // 2025-03-26.
  EXPECT_EQ(v.at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(v.at("result").at("serverInfo").at("name"), "Zorvane(R) MCP Server");

  ASSERT_TRUE(p.Write(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"
                      "\n"));
  auto list = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(list);
  auto tools = boost::json::parse(*list).at("result").at("tools").as_array();
  // Nothing narrows the selection here, so this is the full set in its fixed order. Adding a tool
  // changes the count, and may change the first or last name.
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front().at("name"), "create_organization");
  EXPECT_EQ(tools.back().at("name"), "power_instance");

  ASSERT_TRUE(p.Write(Call(2, "get_organization_by_id", R"({"organization_id":"org-1"})") + "\n"));
  auto ok = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(ok);
  std::string text;
  util::AppendJsonString(text, kOrgOut);
  EXPECT_EQ(*ok, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":)" + text +
                     R"(}],"structuredContent":)" + kOrgOut + "}}");

  // A missing argument is reported as a tool result with isError, not as a JSON-RPC error.
  ASSERT_TRUE(p.Write(Call(3, "get_organization_by_id", "{}") + "\n"));
  auto err = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      *err,
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"missing required parameter: organization_id"}],"isError":true}})");

  // Two tools were called but only one request arrived: the call without its argument was refused
  // before the platform was asked.
  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  p.CloseStdin();
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  // All answers were read above, so anything left here would be stray output in the client's
  // message stream.
  EXPECT_EQ(end->out, "");
}

TEST_F(ServeTest, StreamableHttpPassesEachPostsAuthorizationAndEndsOnSigterm) {
  uint16_t port = FreePort();
  auto p = Start({"--sse-addr=", "--http-addr", Addr(port), "--disable-stdio"});
  ExpectLog(p, "SSE server disabled (empty address)");
  ExpectLog(p, "Serving HTTP at " + Addr(port));
  ExpectLog(p, "Stdio server disabled");

  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  // The same client sends all the POSTs of this test, so a header kept from an earlier request
  // would show up in a later one.
  HttpClient& c = *conn;
  const std::string json = "Content-Type: application/json\r\n";
  ASSERT_TRUE(c.Request("POST", "/mcp", json,
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  auto init = c.ReadResponse();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  std::string session = init->headers.Get("Mcp-Session-Id");
  // rfind with position 0 only looks at the start, which makes this a prefix check.
  EXPECT_EQ(session.rfind("mcp-session-", 0), 0u) << session;
  EXPECT_EQ(boost::json::parse(init->body).at("result").at("protocolVersion"), "2025-03-26");

  const std::string sid = "Mcp-Session-Id: " + session + "\r\n";
  ASSERT_TRUE(c.Request("POST", "/mcp", json + sid + "Authorization: Bearer alice\r\n",
                        Call(2, "get_organization_by_id", R"({"organization_id":"org-1"})")));
  auto alice = c.ReadResponse();
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->status, 200);
  EXPECT_EQ(alice->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(alice->body).at("result").at("structuredContent"),
            boost::json::parse(kOrg));
  ASSERT_TRUE(c.Request("POST", "/mcp", json + sid + "Authorization: Bearer bob\r\n",
                        Call(3, "get_organization_by_id", R"({"organization_id":"org-1"})")));
  ASSERT_TRUE(c.ReadResponse());
  // Carries no Authorization right after bob's call in the same session; his must not be used
  // again.
  ASSERT_TRUE(c.Request("POST", "/mcp", json + sid,
                        Call(4, "get_organization_by_id", R"({"organization_id":"org-1"})")));
  ASSERT_TRUE(c.ReadResponse());
  auto reqs = platform_.Requests();
  // The initialize request did not reach the platform, so indexes 0 to 2 are alice, bob and the
  // call without credentials.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].HeaderValues("Authorization"), std::vector<std::string>{"Bearer alice"});
  EXPECT_EQ(reqs[1].HeaderValues("Authorization"), std::vector<std::string>{"Bearer bob"});
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));

  // Refusals in turn for no session, a malformed session id, a wrong content type and broken JSON,
  // then a notification that is accepted. They share the client used above, so a 400 must leave it
  // usable for the next case.
  struct Case {
    std::string headers, body;
    int status;
    std::string contains;
  } cases[] = {
      {json, Call(5, "get_organization_by_id", "{}"), 400, "Invalid session ID"},
      {json + "Mcp-Session-Id: mcp-session-nope\r\n", Call(5, "list_organizations", "{}"), 400,
       "Invalid session ID"},
      {"Content-Type: text/plain\r\n" + sid, Call(5, "list_organizations", "{}"), 400,
       "Invalid content type: must be 'application/json'"},
      {json + sid, "{not json", 400, "request body is not valid json"},
      {json + sid, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Request("POST", "/mcp", k.headers, k.body));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->status, k.status) << k.body;
    EXPECT_NE(r->body.find(k.contains), std::string::npos) << r->body;
    // A notification has no id to answer, so its 202 must come without a body.
    if (k.status == 202) {
      EXPECT_EQ(r->body, "");
    }
  }
  // Still the three calls from before: none of the refused messages got as far as the platform.
  EXPECT_EQ(platform_.RequestCount(), 3u);

  ASSERT_TRUE(p.Signal(SIGTERM));
  ExpectLog(p, "shutdown signal received: terminated");
  // The clock starts once the signal's log line has been read, a little after the grace second
  // began. The bound is therefore 800 ms and not the full 1000.
  auto start = std::chrono::steady_clock::now();
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);  // the grace second
}

TEST_F(ServeTest, SsePassesThePostsAuthorizationNotTheStreamsAndEndsOnSigint) {
  uint16_t port = FreePort();
  auto p = Start({"--sse-addr", Addr(port), "--http-addr=", "--disable-stdio"});
  ExpectLog(p, "Serving SSE at " + Addr(port));
  ExpectLog(p, "HTTP server disabled (empty address)");
  ExpectLog(p, "Stdio server disabled");

  auto stream = Connect(port);
  ASSERT_TRUE(stream);
  // The stream has a credential of its own, so the check on the platform's side can tell which of
  // the two was passed on.
  ASSERT_TRUE(stream->Request("GET", "/sse", "Authorization: Bearer stream\r\n"));
  auto head = stream->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  auto endpoint = stream->ReadEvent();
  ASSERT_TRUE(endpoint);
  const std::string prefix = "event: endpoint\ndata: /message?sessionId=";
  ASSERT_EQ(endpoint->rfind(prefix, 0), 0u) << *endpoint;
  // The prefix is 41 characters, of which the path part is 19. Starting at 22 keeps
  // "/message?sessionId=" and the id after it; the next line cuts at the line end.
  std::string target = endpoint->substr(prefix.size() - std::string("/message?sessionId=").size());
  target = target.substr(0, target.find('\n'));

  // The stream's connection is taken up by its open response, so messages go over a second one.
  HttpClient post(port);
  ASSERT_TRUE(post.Request("POST", target,
                           "Content-Type: application/json\r\nAuthorization: Bearer carol\r\n",
                           Call(7, "get_organization_by_id", R"({"organization_id":"org-1"})")));
  auto accepted = post.ReadResponse();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202);
  auto answer = stream->ReadEvent();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->rfind("event: message\ndata: ", 0), 0u) << *answer;
  // What follows the JSON are the line ends that close the event, which the parser skips as
  // whitespace.
  auto v = boost::json::parse(answer->substr(std::string("event: message\ndata: ").size()));
  EXPECT_EQ(v.at("id"), 7);
  EXPECT_EQ(v.at("result").at("structuredContent"), boost::json::parse(kOrg));
  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].HeaderValues("Authorization"), std::vector<std::string>{"Bearer carol"});

  // The second id has the right form but belongs to no session. The broken JSON goes to the live
  // session and is refused in the POST's own response, not on the stream.
  struct Case {
    std::string method, target, body;
    int status;
    std::string contains;
  } cases[] = {
      {"POST", "/message", "{}", 400, "Missing sessionId"},
      {"POST", "/message?sessionId=00000000-0000-4000-8000-000000000000", "{}", 400,
       "Invalid session ID"},
      {"POST", target, "{oops", 400, "Parse error"},
      {"POST", "/sse", "", 405, ""},
      {"GET", "/elsewhere", "", 404, ""},
  };
  for (const auto& k : cases) {
    // A new connection for each case keeps one refusal from affecting the next.
    HttpClient c(port);
    ASSERT_TRUE(c.Request(k.method, k.target, "Content-Type: application/json\r\n", k.body));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.target;
    EXPECT_NE(r->body.find(k.contains), std::string::npos) << r->body;
  }

  ASSERT_TRUE(p.Signal(SIGINT));
  ExpectLog(p, "shutdown signal received: interrupt");
  // Signals during the grace second change nothing.
  ASSERT_TRUE(p.Signal(SIGINT));
  ASSERT_TRUE(p.Signal(SIGTERM));
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  // ExpectLog has already taken the first such line, so another one here would mean that a later
  // signal was handled again.
  EXPECT_EQ(end->err.find("shutdown signal received"), std::string::npos) << end->err;
}

TEST_F(ServeTest, TransportThatCannotListenEndsTheRunWithStatusOne) {
  uint16_t port = FreePort();
  // Both transports on one address: whichever binds second fails.
  auto p = Start({"--sse-addr", Addr(port), "--http-addr", Addr(port), "--disable-stdio"});
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_NE(end->err.find("address already in use"), std::string::npos) << end->err;
  // The address is logged before the bind, so this line appears even when SSE is the transport
  // that fails.
  EXPECT_NE(end->err.find("Serving SSE at " + Addr(port)), std::string::npos) << end->err;
  EXPECT_EQ(end->out, "");
}

// With JSON log lines, the error the run ends with is one too.
TEST_F(ServeTest, JsonLogsEndWithTheRunsErrorAsJson) {
  // The same clash of addresses as above is used to make the run fail.
  uint16_t port = FreePort();
  auto p = Start({"--sse-addr", Addr(port), "--http-addr", Addr(port), "--disable-stdio",
                  "--log-format", "json"});
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  std::vector<boost::json::object> lines;
  // Takes each piece up to a line end: for "a\nb\n" the stops are 1 and 3. A line that is not a
  // JSON object makes the parse or as_object throw, so the loop also proves that no plain text is
  // mixed in.
  for (size_t start = 0, stop; (stop = end->err.find('\n', start)) != std::string::npos;
       start = stop + 1) {
    lines.push_back(boost::json::parse(end->err.substr(start, stop - start)).as_object());
  }
  // Must hold before back() is used, which is undefined on an empty vector.
  ASSERT_FALSE(lines.empty()) << end->err;
  EXPECT_EQ(lines.back().at("level"), "error");
  EXPECT_NE(std::string(lines.back().at("message").as_string()).find("address already in use"),
            std::string::npos)
      << end->err;
}

TEST_F(ServeTest, ConfigurationOrClientFaultStopsBeforeAnythingListens) {
  ProcessOptions o;
  // The binary itself stands in as a CA file that exists, so the conflict of the two flags is what
  // gets reported. There is no --base-url here; the address comes from BASE_URL.
  o.args = {"serve", "--tls-skip-verify", "--tls-ca-cert", BinaryPath()};
  o.env = {{"BASE_URL", platform_.BaseURL()}, {"TLS_SKIP_VERIFY", std::nullopt}};
  auto r = RunProcess(BinaryPath(), o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("Serving"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("only one of TLS_SKIP_VERIFY or TLS_CA_CERT may be set"), std::string::npos);

  // A CA file without certificates passes validation and fails the client check.
  o.args = {"serve", "--tls-ca-cert", std::string(SourceDir()) + "/README.md"};
  r = RunProcess(BinaryPath(), o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("Serving"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: failed to parse CA cert file"), std::string::npos) << r.err;
}

// The operations settings from the environment: JSON log lines, the probes on their own
// listener, and the drain a signal starts there.
TEST_F(ServeTest, OperationsListenerProbesAndJsonLogsFromTheEnvironment) {
  platform_.Route("GET", "/api/v1/healthcheck",
                  {200, R"({"id":"node-1","cluster_id_hash":"c","healthy":true,"time":1})"});
  const uint16_t http = FreePort(), ops = FreePort();
  auto p = Start({"--sse-addr=", "--http-addr", Addr(http), "--disable-stdio"},
                 {{"OPS_ADDR", Addr(ops)}, {"LOG_FORMAT", "json"}});
  // Reads exactly one line, where ExpectLog would skip others, so the messages below must come in
  // this order with nothing between them. Without a line it returns an empty object, on which at()
  // throws.
  auto json_line = [&p] {
    auto line = p.ReadLine(Process::Stream::kErr, 10s);
    EXPECT_TRUE(line);
    return line ? boost::json::parse(*line).as_object() : boost::json::object();
  };
  EXPECT_EQ(json_line().at("message"), "SSE server disabled (empty address)");
  EXPECT_EQ(json_line().at("message").as_string(), "Serving HTTP at " + Addr(http));
  EXPECT_EQ(json_line().at("message"), "Stdio server disabled");
  auto serving_ops = json_line();
  EXPECT_EQ(serving_ops.at("message").as_string(), "Serving operations at " + Addr(ops));
  EXPECT_EQ(serving_ops.at("level"), "info");

  // Opens a connection of its own for each probe and gives 0 when no response came, which equals
  // none of the expected statuses.
  auto probe = [ops](std::string_view path) {
    auto c = Connect(ops);
    std::optional<HttpResponse> res;
    if (c && c->Request("GET", path)) res = c->ReadResponse();
    return res ? res->status : 0;
  };
  EXPECT_EQ(probe("/healthz"), 200);
  int ready = 0;
  // Readiness may come later than liveness, so it is polled up to 200 times with 10 ms between, at
  // least 2 seconds before giving up.
  for (int i = 0; i < 200 && ready != 200; ++i, std::this_thread::sleep_for(10ms)) {
    ready = probe("/readyz");
  }
  EXPECT_EQ(ready, 200);

  ASSERT_TRUE(p.Signal(SIGTERM));
  auto signalled = json_line();
  EXPECT_EQ(signalled.at("message"), "shutdown signal received: terminated");
  EXPECT_EQ(signalled.at("signal"), "terminated");
  // Must be asked right after the signal's log line: the operations listener still answers while
  // the run drains, but is gone once it exits.
  EXPECT_EQ(probe("/readyz"), 503);
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
}

}  // namespace
}  // namespace zrv::testing
