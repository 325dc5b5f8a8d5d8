// The built binary as a shared service: the tools it offers on every transport, what a request's
// headers narrow, the audit log, HTTPS on its listeners, and the configuration faults of those
// settings, found before anything listens.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/paths.h"
#include "fixtures/process.h"
#include "fixtures/tls_client.h"
#include "sim/fake_platform.h"

namespace zrv::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs the real binary against a fake platform owned by the fixture and talks to it as a client
// would. Start launches it with a clean set of variables, WaitLog holds a test until the
// transports are announced, and requests are built as raw JSON-RPC text. Answers are compared with
// fixed lists and whole error strings, so the order of the tools and the wording of errors count.
// Runs that serve are ended by closing standard input or by a signal and must exit with 0; faulty
// ones end by themselves with 1.
std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Method and params are pasted in unescaped, so params must already be JSON text. Rpc(1,
// "tools/list") gives {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}.
std::string Rpc(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

// Nests the tool call in the params of Rpc: Call(9, "power_instance") has the params
// {"name":"power_instance","arguments":{}}.
std::string Call(int id, const std::string& tool, const std::string& args = "{}") {
  return Rpc(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
}

// Keeps the order of the answer. An error answer has no "result", so at() throws and the test
// fails instead of seeing an empty list.
std::vector<std::string> ToolNames(const std::string& answer) {
  std::vector<std::string> names;
  const json::value parsed = json::parse(answer);
  for (const auto& t : parsed.at("result").at("tools").as_array()) {
    names.emplace_back(t.at("name").as_string());
  }
  return names;
}

// What remains of kOffered when a header narrows it to the cluster set.
const std::vector<std::string> kClusterReadOnly = {"get_cluster_hardware_by_id",
                                                   "get_cluster_licensing_by_id"};
// The cluster tools come first although the flag names instance first: the order is the server's,
// not the flag's.
const std::vector<std::string> kOffered = {"get_cluster_hardware_by_id",
                                           "get_cluster_licensing_by_id",
                                           "get_instances_in_cluster", "get_instances_in_node"};
// Compared as a whole, so a call checked against it must use id 9 and name power_instance.
const std::string kHiddenError =
    R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"tool 'power_instance' not found: tool not found"}})";

class ExposureE2ETest : public ::testing::Test {
 protected:
  // The flags follow the fixed arguments. The variables in env are added after the unsetting below
  // and count on the later entry for a name winning, as with READ_ONLY.
  Process Start(std::vector<std::string> flags,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions o;
    o.args = {"serve", "--base-url", platform_.BaseURL()};
    o.args.insert(o.args.end(), flags.begin(), flags.end());
    // An entry without a value removes the variable from the child, so settings in the shell that
    // runs the tests cannot change the outcome.
    for (const char* v : {"SSE_ADDR", "HTTP_ADDR", "DISABLE_STDIO", "BASE_URL", "TLS_SKIP_VERIFY",
                          "TLS_CA_CERT", "TIMEOUT", "READ_ONLY", "TOOLSETS", "TOOLS",
                          "EXCLUDE_TOOLS", "AUDIT_LOG", "LISTEN_TLS_CERT", "LISTEN_TLS_KEY"}) {
      o.env.emplace_back(v, std::nullopt);
    }
    for (auto& [k, v] : env) o.env.emplace_back(k, v);
    auto p = Process::Start(BinaryPath(), o);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a Process.
    EXPECT_TRUE(p.running()) << p.error();
    return p;
  }

  // Matches the end of the line, which leaves the time prefix out of it. Lines it passes over are
  // consumed, so the next read of standard error starts after the match. The 10 seconds apply to
  // each read, not to the whole wait.
  static bool WaitLog(Process& p, const std::string& tail) {
    for (;;) {
      auto line = p.ReadLine(Process::Stream::kErr, 10s);
      if (!line) return false;
      if (line->ends_with(tail)) return true;
    }
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests are those of one test
  // alone.
  sim::FakePlatform platform_;
};

TEST_F(ExposureE2ETest, TheSelectionHoldsOnEveryTransportAndHeadersNarrowIt) {
  const uint16_t ssePort = FreePort(), httpPort = FreePort();
  // From the environment, with a flag of its own winning over its variable.
  auto p = Start({"--sse-addr", Addr(ssePort), "--http-addr", Addr(httpPort), "--toolsets",
                  " instance,cluster ,", "--exclude-tools", "get_images"},
                 {{"READ_ONLY", "true"}, {"TOOLSETS", "organization"}});
  ASSERT_TRUE(WaitLog(p, "Serving stdio"));

  // stdio
  ASSERT_TRUE(p.Write(Rpc(1, "tools/list") + "\n"));
  auto list = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(list);
  // Equality shows that the blanks and the trailing comma in the flag were ignored and that the
  // organization set of the environment added nothing.
  EXPECT_EQ(ToolNames(*list), kOffered);
  // Leaving a tool out of the list is not enough: calling it by name must fail too.
  ASSERT_TRUE(p.Write(Call(9, "power_instance") + "\n"));
  auto hidden = p.ReadLine(Process::Stream::kOut);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, kHiddenError);

  // streamable HTTP: the selection, then a request's narrowing.
  HttpClient h(httpPort);
  ASSERT_TRUE(h.connected());
  const std::string json = "Content-Type: application/json\r\n";
  // No initialize came before it; the requests below are answered with this made-up id all the
  // same.
  const std::string sid = "Mcp-Session-Id: mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c\r\n";
  ASSERT_TRUE(h.Request("POST", "/mcp", json + sid, Rpc(1, "tools/list")));
  auto hl = h.ReadResponse();
  ASSERT_TRUE(hl);
  EXPECT_EQ(ToolNames(hl->body), kOffered);
  // The second header names a tool that the run does not offer. The answer stays at the two
  // cluster tools, so headers can take tools away but not bring one back.
  ASSERT_TRUE(h.Request("POST", "/mcp",
                        json + sid +
                            "X-MCP-Toolsets: cluster\r\n"
                            "X-MCP-Tools: power_instance\r\n",
                        Rpc(2, "tools/list")));
  auto narrowed = h.ReadResponse();
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(ToolNames(narrowed->body), kClusterReadOnly);
  ASSERT_TRUE(h.Request("POST", "/mcp", json + sid, Call(9, "power_instance")));
  auto hc = h.ReadResponse();
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->body, kHiddenError);
  // This tool is in kOffered but not in the cluster set, so the header alone makes the call fail.
  ASSERT_TRUE(h.Request("POST", "/mcp", json + sid + "X-MCP-Toolsets: cluster\r\n",
                        Call(3, "get_instances_in_node", R"({"node_id":"node-1"})")));
  auto narrowedCall = h.ReadResponse();
  ASSERT_TRUE(narrowedCall);
  EXPECT_NE(narrowedCall->body.find("tool 'get_instances_in_node' not found"), std::string::npos)
      << narrowedCall->body;

  // SSE: the stream's GET narrows its session, whatever the POSTs carry.
  HttpClient stream(ssePort);
  ASSERT_TRUE(stream.Request("GET", "/sse", "X-MCP-Toolsets: cluster\r\n"));
  // Only the head is read, since the body of an event stream stays open.
  ASSERT_TRUE(stream.ReadHead());
  auto endpoint = stream.ReadEvent();
  ASSERT_TRUE(endpoint);
  // From an event with "data: /message?sessionId=..." this keeps the part from "/message" up to
  // the line end, which is the target for the POSTs.
  auto target = endpoint->substr(endpoint->find("/message"));
  target.resize(target.find('\n'));
  HttpClient poster(ssePort);
  // The first two POSTs carry headers that would admit the instance tools if they were heeded; the
  // session must keep the narrowing of its GET.
  for (const auto& [body, headers] : std::vector<std::pair<std::string, std::string>>{
           {Rpc(1, "tools/list"), "X-MCP-Toolsets: instance\r\n"},
           {Call(2, "get_instances_in_node", R"({"node_id":"node-1"})"),
            "X-MCP-Tools: get_instances_in_node\r\n"},
           {Call(9, "power_instance"), ""}}) {
    ASSERT_TRUE(poster.Request("POST", target, json + headers, body));
    auto accepted = poster.ReadResponse();
    ASSERT_TRUE(accepted);
    // 202 only accepts the message; the answer comes as an event on the stream.
    EXPECT_EQ(accepted->status, 202);
  }
  auto sl = stream.ReadEvent();
  ASSERT_TRUE(sl);
  // The 6 skips "data: ". The line ends that close the event are whitespace to the JSON parser.
  EXPECT_EQ(ToolNames(sl->substr(sl->find("data: ") + 6)), kClusterReadOnly);
  // The two refused calls share this ending, so the check fits both whichever comes first.
  for (int i = 0; i < 2; ++i) {
    auto e = stream.ReadEvent();
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("not found: tool not found"), std::string::npos) << *e;
  }
  // The refused calls were stopped in the server, before any request to the platform.
  EXPECT_TRUE(platform_.Requests().empty());
  // The end of standard input ends the whole run, even with the event stream still open.
  p.CloseStdin();
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
}

TEST_F(ExposureE2ETest, TheAuditGoesToStandardErrorWithoutTheCredential) {
  platform_.Route("DELETE", "/api/v1/users/user-1", {200, "null"});
  // One secret goes in as Authorization and one in another header, so that both are searched for
  // below.
  auto p = Start({"--sse-addr=", "--http-addr=", "--audit-log", "-", "--headers",
                  "Authorization=Bearer stdio-secret", "--headers", "X-Api-Key=header-secret",
                  "--stdio-keep-authorization"});
  // Startup lines must be consumed first, because the next line read is parsed as the audit
  // record.
  ASSERT_TRUE(WaitLog(p, "Serving stdio"));
  ASSERT_TRUE(p.Write(Call(1, "delete_user_by_id", R"({"user_id":"user-1"})") + "\n"));
  ASSERT_TRUE(p.ReadLine(Process::Stream::kOut));
  auto line = p.ReadLine(Process::Stream::kErr);
  ASSERT_TRUE(line);
  auto audit = json::parse(*line).as_object();
  EXPECT_EQ(audit.at("transport"), "stdio");
  EXPECT_EQ(audit.at("session"), "stdio");
  EXPECT_EQ(audit.at("tool"), "delete_user_by_id");
  EXPECT_EQ(audit.at("outcome"), "ok");
  EXPECT_TRUE(std::string(audit.at("credential").as_string()).starts_with("sha256:"));
  p.CloseStdin();
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  // The audit line has already been taken by ReadLine, so it is searched apart from what Wait
  // returns, which is the rest.
  for (const char* secret : {"stdio-secret", "header-secret"}) {
    EXPECT_EQ(line->find(secret), std::string::npos);
    EXPECT_EQ(end->err.find(secret), std::string::npos) << end->err;
  }
}

TEST_F(ExposureE2ETest, ConfigurationFaultsEndTheRunBeforeAnythingListens) {
  ThrowAwayCerts certs;
  ASSERT_TRUE(certs.ok);
  // Messages name the variable even when the flag was used. "node,Node" reports only Node, so
  // names are case-sensitive, and the last case shows two faults joined by "; " in one run.
  const struct {
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {{"--toolsets", "node,Node"},
       {},
       "TOOLSETS names an unknown tool set: Node (tool sets: organization, user, cluster, node, "
       "instance)"},
      {{}, {{"TOOLS", "get_node"}}, "TOOLS names an unknown tool: get_node"},
      {{}, {{"READ_ONLY", "maybe"}}, "invalid READ_ONLY: maybe"},
      {{"--audit-log", "/nonexistent-dir/audit.log"},
       {},
       "AUDIT_LOG cannot be opened: open /nonexistent-dir/audit.log: no such file or directory"},
      {{"--listen-tls-cert", certs.cert}, {}, "LISTEN_TLS_CERT is set without LISTEN_TLS_KEY"},
      {{"--listen-tls-key", certs.key}, {}, "LISTEN_TLS_KEY is set without LISTEN_TLS_CERT"},
      {{"--listen-tls-cert", certs.ca, "--listen-tls-key", certs.key, "--exclude-tools", "x"},
       {},
       "EXCLUDE_TOOLS names an unknown tool: x; LISTEN_TLS_KEY does not match the certificate of "
       "LISTEN_TLS_CERT"},
  };
  for (const auto& c : cases) {
    auto p = Start(c.flags, c.env);
    auto end = p.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1) << c.message;
    EXPECT_NE(end->err.find("Error: " + c.message + "\n"), std::string::npos) << end->err;
    // The message is printed twice, after "Error: " and then alone. The leading line end matters:
    // without it the "Error: " line would satisfy this check as well.
    EXPECT_TRUE(end->err.ends_with("\n" + c.message + "\n")) << end->err;
    EXPECT_EQ(end->err.find("Serving"), std::string::npos) << end->err;
  }
  // A run that fails leaves no audit file behind.
  const std::string audit = certs.dir + "/audit.log";
  auto p = Start({"--audit-log", audit, "--tools", "nope"});
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(audit));
}

TEST_F(ExposureE2ETest, BothListenersServeHTTPSWithTheGivenCertificate) {
  ThrowAwayCerts certs;
  ASSERT_TRUE(certs.ok);
  const uint16_t ssePort = FreePort(), httpPort = FreePort();
  auto p = Start({"--sse-addr", Addr(ssePort), "--http-addr", Addr(httpPort), "--disable-stdio"},
                 {{"LISTEN_TLS_CERT", certs.cert}, {"LISTEN_TLS_KEY", certs.key}});
  ASSERT_TRUE(WaitLog(p, "Stdio server disabled"));
  std::unique_ptr<TlsClient> h;
  // Logging comes before the port is bound, so the client tries up to 100 times with 50 ms
  // between, about 5 seconds. Each try needs a new client, as connecting happens in the
  // constructor.
  for (int i = 0; i < 100 && !(h && h->connected()); ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    h = std::make_unique<TlsClient>(httpPort, certs.ca);
  }
  ASSERT_TRUE(h->connected()) << h->error();
  ASSERT_TRUE(h->Send(PostRequest("/mcp", Rpc(1, "initialize"))));
  auto init = h->ReadResponse();
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->starts_with("HTTP/1.1 200 OK\r\n")) << *init;
  TlsClient s(ssePort, certs.ca);
  ASSERT_TRUE(s.connected()) << s.error();
  ASSERT_TRUE(s.Send("GET /sse HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Waits for the first event rather than a full response, because the stream does not end.
  EXPECT_TRUE(s.ReadUntil("event: endpoint\ndata: /message?sessionId="));
  ASSERT_TRUE(p.Signal(SIGTERM));
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
}

}  // namespace
}  // namespace zrv::testing
