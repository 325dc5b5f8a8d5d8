// The operations side of the serve run, run inside the test on ephemeral ports: the operations
// listener and its probes, the metrics it serves counted against known calls, the drain on a
// termination signal, JSON log lines, and trace context passed on to the platform.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cmd/serve.h"
#include "fixtures/http_client.h"
#include "fixtures/mcp_messages.h"
#include "session/session.h"
#include "sim/fake_platform.h"
#include "util/logger.h"

namespace zrv::cmd {
namespace {

using namespace std::chrono_literals;
using sim::FakePlatform;
using testing::HttpClient;
using testing::kJSON;
using testing::kSession;
using testing::ToolCall;

// The organization answer mixes empty lists with a null one, and the counted calls below must
// still succeed with it, so both forms have to decode.
constexpr char kOrg[] =
    R"({"organization":{"id":"org-1","name":"Acme","creation":"2024-01-01","description":""},)"
    R"("datacenters":[],"clusters":null,"nodes":[]})";
// The id matches the node route set in SetUp: get_current_node asks for the health check first and
// then for the node, so changing one id without the other breaks that call.
constexpr char kHealthy[] = R"({"id":"node-1","cluster_id_hash":"c","healthy":true,"time":1})";
constexpr char kNode[] = R"({"id":"node-1","name":"n1"})";
// A traceparent is 55 characters: "00-" at 0, the 32-digit trace id at 3, a dash at 35, the
// 16-digit span id at 36 and "-01" at 52. The substr calls in the trace test rely on these
// offsets.
constexpr std::string_view kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The value of one series in a Prometheus text ("name{labels}" as written), or 0 when absent.
double Sample(const std::string& text, const std::string& series) {
  // The added space keeps a series from matching a longer name that begins with it. A hit in the
  // middle of a line, such as the name within "# HELP zrv_platform_ready ...", fails the
  // line-start test and the search moves on one character. Giving 0 for an absent series lets a
  // delta work for a series that first appears after the call.
  for (size_t at = text.find(series + " "); at != std::string::npos;
       at = text.find(series + " ", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return 0;
}

// A series of the operation histogram for a tools/call over streamable HTTP; `more` adds labels.
std::string OperationSeries(std::string_view suffix, std::string_view tool, std::string_view error,
                            std::string_view more = {}) {
  // Sample compares text, so the labels must stand in exactly the order the server writes them.
  // `more` goes last, just before the closing brace, which is where the histogram's `le` belongs.
  // The protocol version is fixed here; a test that uses another version spells out its own
  // series.
  return "mcp_server_operation_duration_seconds" + std::string(suffix) +
         R"({mcp_method_name="tools/call",gen_ai_tool_name=")" + std::string(tool) +
         R"(",error_type=")" + std::string(error) +
         R"(",network_transport="streamable_http",mcp_protocol_version="2025-03-26")" +
         std::string(more) + "}";
}

// Holds the fake platform and the configuration that each test adjusts before it builds its
// Serving. The Serving is a local of the test body, so it is gone before platform_, which it talks
// to, is destroyed.
class OperationsTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests read the real one back from Serving instead
  // of from cfg_.
  void SetUp() override {
    platform_.Route("GET", "/api/v1/organizations/org-1", {200, kOrg});
    platform_.Route("GET", "/api/v1/organizations/org-missing", {404, R"({"message":"nope"})"});
    platform_.Route("GET", "/api/v1/healthcheck", {200, kHealthy});
    platform_.Route("GET", "/api/v1/nodes/node-1", {200, kNode});
    // The 400ms delay keeps a list_organizations call under way long enough for a test to send a
    // second call or a signal in the meantime.
    platform_.Route("GET", "/api/v1/organizations", {.status = 200, .body = "[]", .delay = 400ms});
    cfg_.SSEAddr = "";
    cfg_.HTTPAddr = "127.0.0.1:0";
    cfg_.DisableStdio = true;
    cfg_.ZRVBaseURL = platform_.BaseURL();
    cfg_.ZRVDefaultTimeout = 10s;
    cfg_.operations.OpsAddr = "127.0.0.1:0";
  }
  // The JSON switch lives outside the fixture. Left on, it would change the log lines of later
  // tests that look for plain text.
  void TearDown() override { util::SetJSONLogs(false); }

  // Reads cfg_ at the moment of the call, so changes to the configuration must be made before this
  // runs.
  std::shared_ptr<const api::Transport> Transport() {
    auto transport = session::NewConfiguredTransport(cfg_);
    EXPECT_TRUE(transport) << transport.error().Error();
    return *transport;
  }

  // Opens a new connection for each request, so no probe depends on the state an earlier one left.
  // Methods other than GET carry a body, which the listener has to cope with while refusing them.
  // Nothing is returned when the request could not be sent.
  static std::optional<testing::HttpResponse> Get(uint16_t port, std::string_view path,
                                                  std::string_view method = "GET") {
    HttpClient c(port);
    if (!c.Request(method, path, {}, method == "GET" ? "" : "ignored")) return std::nullopt;
    return c.ReadResponse();
  }

  // Each scrape also checks the status and content type. If no response came, the empty text makes
  // every Sample read 0, after the failure has been recorded.
  static std::string Metrics(uint16_t port) {
    auto res = Get(port, "/metrics");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res->body;
  }

  // A call over streamable HTTP, answered.
  static boost::json::value Post(uint16_t port, const std::string& body,
                                 std::string_view headers = {}) {
    // Each call has its own connection but sends the same session header, which is what lets the
    // per-session limit be reached from two connections. Extra headers are appended as they stand,
    // so each must end in CRLF.
    HttpClient c(port);
    EXPECT_TRUE(c.Request("POST", "/mcp",
                          std::string(kJSON) + std::string(kSession) + std::string(headers), body));
    auto res = c.ReadResponse();
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    // Holds for failed calls too: tool errors, unknown tools and refused calls come back as HTTP
    // 200 with the error in the JSON body.
    EXPECT_EQ(res->status, 200) << res->body;
    return boost::json::parse(res->body);
  }

  // Polls for about three seconds, plus the time of the requests. A probe that gets no response
  // counts as not yet there rather than as a failure.
  bool WaitReady(uint16_t port, int status) {
    for (int i = 0; i < 300; ++i) {
      if (auto res = Get(port, "/readyz"); res && res->status == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Counts exact path matches by adding each comparison as 0 or 1, over what the platform has
  // recorded since the last ClearRequests.
  size_t Received(std::string_view path) {
    size_t n = 0;
    for (const auto& r : platform_.Requests()) n += r.path == path;
    return n;
  }
  size_t HealthChecks() { return Received("/api/v1/healthcheck"); }
  // Waits until the platform has received a request for the path.
  void WaitReceived(std::string_view path) {
    // Gives up after about two seconds without reporting it. Callers use it to be sure a call is
    // under way at the platform before they take the next step.
    for (int i = 0; i < 400 && Received(path) == 0; ++i) std::this_thread::sleep_for(5ms);
  }

  FakePlatform platform_;
  config::AppConfig cfg_;
};

TEST_F(OperationsTest, ServesOnlyTheProbesAndTheMetrics) {
  Serving serving(cfg_, Transport());
  const uint16_t ops = serving.OpsPort();
  ASSERT_NE(ops, 0);
  auto health = Get(ops, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(WaitReady(ops, 200));
  // A known path with the wrong method gives 405 and names GET in Allow; an unknown path gives
  // 404. "/metrics/x" shows that paths match whole and not by prefix, and "/mcp" that the MCP
  // endpoint is not served on this port.
  const struct {
    std::string_view method, path;
    int status;
  } refused[] = {
      {"POST", "/healthz", 405}, {"PUT", "/metrics", 405}, {"DELETE", "/readyz", 405},
      {"GET", "/mcp", 404},      {"GET", "/", 404},        {"GET", "/metrics/x", 404},
  };
  for (const auto& r : refused) {
    auto res = Get(ops, r.path, r.method);
    ASSERT_TRUE(res) << r.method << " " << r.path;
    EXPECT_EQ(res->status, r.status) << r.method << " " << r.path;
    if (r.status == 405) {
      EXPECT_EQ(res->headers.Get("Allow"), "GET");
    }
  }
  // A query is no other path.
  auto ready = Get(ops, "/readyz?verbose=1");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  // Probes never run the platform's check themselves; the first check ran at start.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Get(ops, "/readyz"));
  EXPECT_EQ(HealthChecks(), 1u);
  // Nothing of it reached the MCP side or the platform otherwise.
  EXPECT_EQ(platform_.RequestCount(), 1u);
}

TEST_F(OperationsTest, ReadinessFollowsThePlatformsHealthCheck) {
  {
    // Before the first check has answered.
    platform_.Route("GET", "/api/v1/healthcheck", {.status = 200, .body = kHealthy, .delay = 3s});
    Serving serving(cfg_, Transport());
    auto res = Get(serving.OpsPort(), "/readyz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "no platform health check has answered yet\n");
    // Liveness does not depend on the platform: the process reports itself healthy while it is not
    // yet ready.
    EXPECT_EQ(Get(serving.OpsPort(), "/healthz")->status, 200);
  }
  const struct {
    sim::FakeAnswer answer;
    std::string reason;
  } cases[] = {
      {{500, "down"}, "platform health check refused: status 500\n"},
      {{200, "not json"}, "platform health check answer did not decode\n"},
      {{200, R"({"id":"node-1","healthy":false})"}, "platform node reports itself unhealthy\n"},
      {{.hangUp = true}, "platform health check got no answer\n"},
  };
  // Each case starts a new run after its route is set, so the very first health check already
  // meets the answer under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    platform_.Route("GET", "/api/v1/healthcheck", c.answer);
    // The check acts with the configured headers, never a client's credential.
    auto headers = std::make_shared<util::HeaderSet>();
    headers->Add("X-Api-Key", "configured");
    cfg_.ZRVCustomHeaders = headers;
    // Cleared before the run starts, so reqs[0] below is this run's own health check and not one
    // from the case before.
    platform_.ClearRequests();
    Serving serving(cfg_, Transport());
    // A 503 alone proves little here, since a run whose check has not answered yet gives it too.
    // The loops below therefore wait for the check to reach the platform and then for the body to
    // carry this case's reason.
    ASSERT_TRUE(WaitReady(serving.OpsPort(), 503));
    for (int i = 0; i < 100 && HealthChecks() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::optional<testing::HttpResponse> res;
    for (int i = 0; i < 100; ++i) {
      res = Get(serving.OpsPort(), "/readyz");
      if (res && res->body == c.reason) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, c.reason);
    auto reqs = platform_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Header("X-Api-Key"), "configured");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  }
}

TEST_F(OperationsTest, CountersMoveByExactlyTheCallsMadeAndPassPromtool) {
  Serving serving(cfg_, Transport());
  const uint16_t ops = serving.OpsPort(), http = serving.HTTPPort();
  // Waiting for readiness puts the health check made at start before the first scrape, so it
  // cannot fall between the two and disturb the differences.
  ASSERT_TRUE(WaitReady(ops, 200));
  // Counts are compared as differences from this scrape, so whatever was counted earlier does not
  // matter.
  const std::string before = Metrics(ops);

  for (int i = 0; i < 3; ++i) {
    auto v = Post(http, ToolCall(i, "get_organization_by_id", R"({"organization_id":"org-1"})"));
    EXPECT_FALSE(v.at("result").as_object().contains("isError"));
  }
  // The platform's 404 becomes a tool error inside a normal result, while the unknown tool below
  // becomes a JSON-RPC error. The two are labelled differently: "tool_error" and the code
  // "-32602".
  auto failed =
      Post(http, ToolCall(7, "get_organization_by_id", R"({"organization_id":"org-missing"})"));
  EXPECT_EQ(failed.at("result").at("isError"), true);
  auto unknown = Post(http, ToolCall(8, "no_such_tool", "{}"));
  EXPECT_EQ(unknown.at("error").at("code"), -32602);
  // Two platform requests in one call: the health check, then the node.
  Post(http, ToolCall(9, "get_current_node", "{}"));

  const std::string after = Metrics(ops);
  auto delta = [&](const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  };
  EXPECT_EQ(delta(OperationSeries("_count", "get_organization_by_id", "")), 3);
  EXPECT_EQ(delta(OperationSeries("_count", "get_organization_by_id", "tool_error")), 1);
  // The unknown tool is counted under "_OTHER" and not under the name sent, so names made up by
  // clients do not each create a new series.
  EXPECT_EQ(delta(OperationSeries("_count", "_OTHER", "-32602")), 1);
  EXPECT_EQ(delta(OperationSeries("_count", "get_current_node", "")), 1);
  EXPECT_GT(delta(OperationSeries("_sum", "get_organization_by_id", "")), 0);
  // The "+Inf" bucket takes in every observation, so it must move by the same 3 as the count.
  EXPECT_EQ(delta(OperationSeries("_bucket", "get_organization_by_id", "", R"(,le="+Inf")")), 3);
  EXPECT_EQ(
      delta(R"(zrv_platform_requests_total{operation="GetOrganizationById",status_class="2xx"})"),
      3);
  EXPECT_EQ(
      delta(R"(zrv_platform_requests_total{operation="GetOrganizationById",status_class="4xx"})"),
      1);
  EXPECT_EQ(delta(R"(zrv_platform_requests_total{operation="GetNodeById",status_class="2xx"})"), 1);
  // The duration has no status label, so the three 2xx answers and the one 4xx add up to 4.
  EXPECT_EQ(
      delta(R"(zrv_platform_request_duration_seconds_count{operation="GetOrganizationById"})"), 4);
  // Six calls were posted: three that succeed, one tool error, one unknown tool and one for the
  // node. All six count as 200.
  EXPECT_EQ(delta(R"(zrv_http_requests_total{network_transport="streamable_http",)"
                  R"(http_response_status_code="200"})"),
            6);
  EXPECT_EQ(Sample(after, "zrv_platform_ready"), 1);
  EXPECT_GT(Sample(after, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(after, "process_open_fds"), 0);
  EXPECT_GT(Sample(after, "process_threads"), 1);
  // The start time is in seconds since the Unix epoch, so a value left at zero or counted from
  // boot would fall below this bound.
  EXPECT_GT(Sample(after, "process_start_time_seconds"), 1.6e9);

  const std::string path = ::testing::TempDir() + "zrv-metrics.txt";
  // The temporary stream closes at the end of the statement, so the text is fully written before
  // promtool reads it.
  std::ofstream(path) << after;
  // promtool exits with a nonzero status when it objects to the metrics. It must be on the PATH;
  // without it the shell's own failure status fails the test.
  EXPECT_EQ(std::system(("promtool check metrics < " + path + " 2>&1").c_str()), 0) << after;
  std::remove(path.c_str());
}

// Sessions and streams by transport, and each call labelled with its session's protocol version.
TEST_F(OperationsTest, SessionsStreamsAndProtocolVersionsAreLabelled) {
  cfg_.SSEAddr = "127.0.0.1:0";
  Serving serving(cfg_, Transport());
  const uint16_t ops = serving.OpsPort();
  const std::string before = Metrics(ops);
  auto delta = [&](const std::string& now, const std::string& series) {
    return Sample(now, series) - Sample(before, series);
  };
  const std::string sse_call =
      R"(mcp_server_operation_duration_seconds_count{mcp_method_name="tools/call",)"
      R"(gen_ai_tool_name="get_organization_by_id",error_type="",network_transport="sse",)"
      R"(mcp_protocol_version="2024-11-05"})";
  {
    HttpClient stream(serving.SSEPort());
    ASSERT_TRUE(stream.Request("GET", "/sse"));
    // Reads only the head, because the body of an event stream does not end while the session is
    // open.
    ASSERT_TRUE(stream.ReadHead());
    auto endpoint = stream.ReadEvent();
    ASSERT_TRUE(endpoint);
    // The first event names the address to post messages to. The text from "/message" up to the
    // line's end is cut out and used as the target of both posts.
    auto target = endpoint->substr(endpoint->find("/message"));
    target.resize(target.find('\n'));
    // initialize must come first: it settles the session's protocol version, 2024-11-05, which
    // then labels the tool call that follows.
    for (const std::string& body :
         {std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                      R"("params":{"protocolVersion":"2024-11-05"}})"),
          ToolCall(1, "get_organization_by_id", R"({"organization_id":"org-1"})")}) {
      HttpClient poster(serving.SSEPort());
      ASSERT_TRUE(poster.Request("POST", target, kJSON, body));
      ASSERT_TRUE(poster.ReadResponse());
      // The answer arrives on the stream and not in the POST's response. Reading it here means the
      // call has been answered before the metrics are scraped.
      ASSERT_TRUE(stream.ReadEvent());
    }
    // Scraped while the stream is still open; leaving this block closes it, and the open gauges
    // must fall back.
    const std::string open = Metrics(ops);
    EXPECT_EQ(delta(open, R"(zrv_sessions_open{network_transport="sse"})"), 1);
    EXPECT_EQ(delta(open, R"(zrv_streams_open{kind="sse"})"), 1);
    EXPECT_EQ(delta(open, sse_call), 1);
  }
  // Streamable HTTP: the version its header names (one the server does not know is refused).
  Post(serving.HTTPPort(), ToolCall(2, "get_organization_by_id", R"({"organization_id":"org-1"})"),
       "MCP-Protocol-Version: 2025-06-18\r\n");
  std::string after;
  for (int i = 0; i < 100; ++i) {  // the stream's end reaches the metrics once it is seen
    after = Metrics(ops);
    if (delta(after, R"(zrv_sessions_open{network_transport="sse"})") == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(delta(after, R"(zrv_sessions_open{network_transport="sse"})"), 0);
  EXPECT_EQ(delta(after, R"(zrv_streams_open{kind="sse"})"), 0);
  // The session's duration is counted when it ends, which is why it is checked after the wait
  // above.
  EXPECT_EQ(delta(after, R"(mcp_server_session_duration_seconds_count{network_transport="sse"})"),
            1);
  // The two posts, initialize and the tool call, are each accepted with 202.
  EXPECT_EQ(delta(after, R"(zrv_http_requests_total{network_transport="sse",)"
                         R"(http_response_status_code="202"})"),
            2);
  EXPECT_EQ(
      delta(after, R"(mcp_server_operation_duration_seconds_count{mcp_method_name="tools/)"
                   R"(call",gen_ai_tool_name="get_organization_by_id",error_type="",)"
                   R"(network_transport="streamable_http",mcp_protocol_version="2025-06-18"})"),
      1);
}

TEST_F(OperationsTest, LimitsAndRefusalsAreCounted) {
  cfg_.limits.MaxCallsPerSession = 1;
  Serving serving(cfg_, Transport());
  const uint16_t ops = serving.OpsPort(), http = serving.HTTPPort();
  const std::string before = Metrics(ops);
  // One call waits on the platform; the session's second is refused.
  HttpClient slow(http);
  // The response is left unread on purpose, so the call stays under way and takes up the session's
  // single place.
  ASSERT_TRUE(slow.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession),
                           ToolCall(1, "list_organizations", "{}")));
  // Without this wait the second call could arrive first, and the wrong one would be refused.
  WaitReceived("/api/v1/organizations");
  auto refused = Post(http, ToolCall(2, "list_organizations", "{}"));
  EXPECT_TRUE(refused.as_object().contains("error"));
  // The refusal must not disturb the call that was already running.
  ASSERT_TRUE(slow.ReadResponse());
  // A page elsewhere, and a head too large.
  HttpClient page(http);
  // A foreign Origin is refused with 403 and counted under "dns_rebinding".
  ASSERT_TRUE(page.Request("POST", "/mcp", "Origin: https://evil.example\r\n", "{}"));
  auto forbidden = page.ReadResponse();
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  HttpClient big(http);
  ASSERT_TRUE(big.Request("POST", "/mcp", "X-Big: " + std::string(9000, 'a') + "\r\n", "{}"));
  auto too_large = big.ReadResponse();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 431);

  const std::string after = Metrics(ops);
  auto delta = [&](const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  };
  EXPECT_EQ(delta(R"(zrv_requests_refused_total{limit="max_calls_per_session"})"), 1);
  EXPECT_EQ(delta(R"(zrv_requests_refused_total{limit="dns_rebinding"})"), 1);
  EXPECT_EQ(delta(R"(zrv_requests_refused_total{limit="header_size"})"), 1);
  // Only the per-session limit was reached, so the separate "max_calls" label must not move.
  EXPECT_EQ(delta(R"(zrv_requests_refused_total{limit="max_calls"})"), 0);
  EXPECT_EQ(delta(R"(zrv_http_requests_total{network_transport="streamable_http",)"
                  R"(http_response_status_code="403"})"),
            1);
  EXPECT_EQ(delta(R"(zrv_http_requests_total{network_transport="streamable_http",)"
                  R"(http_response_status_code="431"})"),
            1);
}

// SIGTERM with the operations listener on: not ready at once, no new MCP connections, the call
// under way still answered, and the run ends well after its grace second.
TEST_F(OperationsTest, ASignalDrainsTheProcess) {
  ::testing::internal::CaptureStderr();
  // Declared outside the block so that the Serving is destroyed, and its last log lines written,
  // before the captured output is read. The outer optional stays empty if an assertion leaves the
  // block early.
  std::optional<std::expected<void, util::Error>> result;
  {
    Serving serving(cfg_, Transport());
    const uint16_t ops = serving.OpsPort(), http = serving.HTTPPort();
    ASSERT_TRUE(WaitReady(ops, 200));
    HttpClient call(http);
    ASSERT_TRUE(call.Request("POST", "/mcp", std::string(kJSON) + std::string(kSession),
                             ToolCall(1, "list_organizations", "{}")));
    WaitReceived("/api/v1/organizations");
    const auto signalled = std::chrono::steady_clock::now();
    // The signal goes to the test process itself. Readiness was awaited first, so the run is up by
    // then; SIGTERM without a handler would end the whole test program.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitReady(ops, 503));
    // Below the platform's 400ms delay, so readiness must drop at once and not only when the call
    // under way has finished.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 300ms);
    EXPECT_EQ(Get(ops, "/readyz")->body, "shutting down\n");
    EXPECT_EQ(Get(ops, "/healthz")->status, 200);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      // The listener may close slightly later than readiness drops, so new connections are tried
      // for about half a second until one is refused.
      refused = !HttpClient(http).connected();
      if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    // The call under way is answered on its connection.
    auto answer = call.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(R"("result")"), std::string::npos) << answer->body;
    result = serving.Wait();
    // The grace period is one second; 900ms leaves some room in the timing while still showing
    // that the run did not end as soon as its last call was answered.
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_NE(log.find(" shutdown signal received: terminated\n"), std::string::npos) << log;
}

TEST_F(OperationsTest, AnOperationsAddressInUseEndsTheRunWithItsError) {
  Serving first(cfg_, Transport());
  // The first run still holds this port, so the second cannot bind it. The HTTP address keeps port
  // 0, which leaves the operations address as the only conflict.
  cfg_.operations.OpsAddr = "127.0.0.1:" + std::to_string(first.OpsPort());
  ::testing::internal::CaptureStderr();
  std::optional<std::expected<void, util::Error>> result;
  {
    Serving second(cfg_, Transport());
    result = second.Wait();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(),
            "listen tcp " + cfg_.operations.OpsAddr + ": bind: address already in use");
  // The line is logged even though binding fails, so it announces an attempt and does not prove
  // that the listener is up.
  EXPECT_NE(log.find(" Serving operations at " + cfg_.operations.OpsAddr + "\n"), std::string::npos)
      << log;
}

TEST_F(OperationsTest, JSONLogLinesAreOneObjectEach) {
  cfg_.operations.JSONLogs = true;
  ::testing::internal::CaptureStderr();
  {
    Serving serving(cfg_, Transport());
    serving.Stop();
    (void)serving.Wait();
  }
  // Switched back before the assertions, since any of them may leave the test early.
  util::SetJSONLogs(false);
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  bool saw_http = false, saw_ops = false;
  // Walks the lines ended by a newline. A line that is not JSON makes parse throw, and one that is
  // not an object makes as_object throw, so either fails the test.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = boost::json::parse(log.substr(start, end - start)).as_object();
    ++lines;
    ASSERT_TRUE(line.contains("time"));
    const std::string time(line.at("time").as_string());
    // Ten characters of date, "T", eight of time, a dot, three of milliseconds and "Z" make 24.
    EXPECT_EQ(time.size(), 24u) << time;  // 2006-01-02T15:04:05.000Z
    EXPECT_EQ(time.back(), 'Z');
    EXPECT_EQ(line.at("level"), "info");
    if (line.at("message") == "Serving HTTP at 127.0.0.1:0") saw_http = true;
    // The address logged is the configured one with port 0, not the port the system picked. It
    // must also stand in a field of its own beside the message.
    if (line.at("message") == "Serving operations at 127.0.0.1:0") {
      saw_ops = line.at("address") == "127.0.0.1:0";
    }
  }
  EXPECT_EQ(lines, 4u) << log;
  EXPECT_TRUE(saw_http) << log;
  EXPECT_TRUE(saw_ops) << log;
}

// Trace context passed on: each platform request of a call gets its own span of the call's
// trace; a malformed value, or the option off, sends nothing new.
TEST_F(OperationsTest, TraceContextReachesEveryPlatformRequestOfTheCall) {
  cfg_.operations.OpsAddr = "";
  const std::string meta =
      R"({"traceparent":")" + std::string(kParent) + R"(","tracestate":"vendor=1"})";
  // A different trace id from kParent, so the requests show which source was used when a call
  // carries both: the one in its meta wins over the HTTP header.
  const std::string header_parent = "00-11111111111111111111111111111111-2222222222222222-01";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    cfg_.operations.PropagateTraceContext = on;
    // A new run for each setting, built after the option is set.
    Serving serving(cfg_, Transport());
    const uint16_t http = serving.HTTPPort();

    platform_.ClearRequests();
    Post(http, ToolCall(1, "get_current_node", "{}", meta),
         "traceparent: " + header_parent + "\r\n");
    auto reqs = platform_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    if (on) {
      for (const auto& r : reqs) {
        ASSERT_EQ(r.HeaderValues("traceparent").size(), 1u);
        // The first 36 characters are the version and trace id with their dashes, so the trace
        // must be kept. The span id that follows is left out because it has to change.
        EXPECT_EQ(r.Header("traceparent").substr(0, 36), std::string(kParent.substr(0, 36)));
        EXPECT_EQ(r.Header("traceparent").substr(52), "-01");
        EXPECT_EQ(r.Header("tracestate"), "vendor=1");
      }
      // With the trace id and flags equal, the two values can differ only in their span ids; the
      // next check shows that the caller's own span id is not passed on as it came.
      EXPECT_NE(reqs[0].Header("traceparent"), reqs[1].Header("traceparent"));
      EXPECT_NE(reqs[0].Header("traceparent"), kParent);
    } else {
      for (const auto& r : reqs) {
        EXPECT_FALSE(r.HasHeader("traceparent"));
        EXPECT_FALSE(r.HasHeader("tracestate"));
      }
    }

    // No _meta: the HTTP request's own header; a malformed one: nothing.
    platform_.ClearRequests();
    Post(http, ToolCall(2, "get_organization_by_id", R"({"organization_id":"org-1"})"),
         "traceparent: " + header_parent + "\r\ntracestate: h=2\r\n");
    // Cutting the value to 54 characters drops the last digit of its flags, which makes it
    // malformed.
    Post(http, ToolCall(3, "get_organization_by_id", R"({"organization_id":"org-1"})"),
         "traceparent: " + header_parent.substr(0, 54) + "\r\n");
    reqs = platform_.Requests();
    // One request for each call, in the order posted, because Post waits for its answer before the
    // next call starts.
    ASSERT_EQ(reqs.size(), 2u);
    if (on) {
      EXPECT_EQ(reqs[0].Header("traceparent").substr(0, 36), header_parent.substr(0, 36));
      EXPECT_EQ(reqs[0].Header("tracestate"), "h=2");
    } else {
      EXPECT_FALSE(reqs[0].HasHeader("traceparent"));
    }
    // Checked for both settings: a malformed parent sends nothing even when passing on is enabled.
    EXPECT_FALSE(reqs[1].HasHeader("traceparent"));
    EXPECT_FALSE(reqs[1].HasHeader("tracestate"));
  }
}

}  // namespace
}  // namespace zrv::cmd
