#include "sim/platform/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "api/healthcheck.h"
#include "fixtures/http_client.h"
#include "fixtures/paths.h"
#include "fixtures/process.h"
#include "fixtures/run_sync.h"

namespace zrv::sim {
namespace {

using ::testing::HasSubstr;
using testing::HttpClient;

// A file that cannot be opened reads as empty text, so it is left to ParseSeed to accept or refuse
// it.
Seed ShippedSeed() {
  std::ifstream in(std::string(testing::SourceDir()) + "/sim/seed/installation.json");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseSeed(text.str()).value();
}

// A simulator on a free loopback port.
struct Sim {
  // Declared before server, so it exists when the constructor passes it to Server::Start and is
  // destroyed after the server.
  Model model{ShippedSeed()};
  std::unique_ptr<Server> server;

  // A fatal assertion cannot be used in a constructor, so a failed start is only recorded and
  // server stays null. port() and Get dereference it, hence a test whose start may fail asserts
  // sim.server first.
  explicit Sim(ServerOptions options = {}) {
    auto started = Server::Start(model, std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }

  uint16_t port() const { return server->Port(); }

  // One request on a fresh connection; a body is sent as JSON.
  std::optional<testing::HttpResponse> Get(std::string_view target, std::string headers = {},
                                           std::string_view method = "GET",
                                           std::string_view body = {}) {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    HttpClient c(port());
    if (!c.Request(method, target, headers, body)) return std::nullopt;
    return c.ReadResponse();
  }
};

// Starts from a default Faults, so settings the JSON leaves out keep their defaults and nothing
// carries over from one table row to the next.
Faults Parsed(std::string_view json) {
  Faults f;
  auto r = SetFaults(f, boost::json::parse(json).as_object());
  EXPECT_TRUE(r) << r.error();
  return f;
}

// "s3cret2" begins with the right token, so a comparison that stops at the token's length would
// let it in. The last row shows that the scheme's letter case does not matter, while "Basic" with
// the right token is still refused.
TEST(SimServer, BearerTokenGuardsEveryRequest) {
  Sim sim({.token = "s3cret"});
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Bearer wrong\r\n", 401},
      {"Authorization: Bearer s3cret2\r\n", 401},
      {"Authorization: Basic s3cret\r\n", 401},
      {"Authorization: Bearer s3cret\r\n", 200},
      {"Authorization: bearer s3cret\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = sim.Get("/api/v1/nodes/node-1", c.header);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->body, R"({"code":401,"message":"unauthorized"})");
      EXPECT_EQ(r->headers.Get("WWW-Authenticate"), "Bearer");
    }
  }
}

// Whatever arrives, the server answers or closes, and goes on serving others.
TEST(SimServer, BadInputIsRefusedAndTheServerLivesOn) {
  // One server takes all the cases in turn, so harm done by one shows in the healthcheck after it.
  // It has no token, so a refusal here is about the input and not a 401.
  Sim sim;
  const std::string bigHead =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  // The 413 case declares 2000000 bytes but sends one, so the answer has to come from the declared
  // length without waiting for the body. The %zz case spoils only the target, not the framing, so
  // closing is not expected of it. In the last case "zz" stands where a hexadecimal chunk size
  // belongs.
  struct Case {
    std::string bytes;
    int status;  // 0: the connection just closes
    bool closes = true;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/v1/healthcheck HTTP/9.9\r\n\r\n", 400},
      {"GET /api/v1/organizations/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {bigHead, 431},
      {"POST /api/v1/organizations HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n{", 413},
      {"POST /api/v1/organizations HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"na", 0},
      {"POST /api/v1/organizations HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    HttpClient client(sim.port());
    ASSERT_TRUE(client.Send(c.bytes));
    if (c.status != 0) {
      auto r = client.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(boost::json::parse(r->body).at("code"), c.status);
      if (c.closes) {
        EXPECT_TRUE(client.WaitClosed());
      }
    }
    client.Close();  // the truncated body case: the peer goes away mid-request
    auto after = sim.Get("/api/v1/healthcheck");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

// The simulator reads requests as the product does, and guards what a page in a browser or an
// anonymous client could make it do.
TEST(SimServer, KeepsTheProductsDefences) {
  Sim sim;
  const std::string post = "POST /api/v1/organizations HTTP/1.1\r\nHost: x\r\n";
  const std::string org = R"({"name":"n","description":"d"})";
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      // Chunk framing is bounded like a head, however long its extensions run.
      {post + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(20000, 'x'),
       431},
      // A body whose length is not known for sure is not read as the next request.
      {post + "Content-Type: application/json\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       400},
      {"GET /api/v1/healthcheck HTTP/1.1\r\n\r\n", 400},
      {"GET /api/v1/healthcheck HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // A form a page can send without asking first creates nothing.
      {post + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(org.size()) +
           "\r\n\r\n" + org,
       415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 90));
    HttpClient client(sim.port());
    ASSERT_TRUE(client.Send(c.bytes));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  const size_t organizations =
      boost::json::parse(sim.Get("/api/v1/organizations")->body).as_array().size();

  // The store is bounded: texts in size, organizations in number.
  const std::string big(kMaxFieldBytes + 1, 'n');
  EXPECT_EQ(
      sim.Get("/api/v1/organizations", {}, "POST", R"({"name":")" + big + R"(","description":"d"})")
          ->status,
      400);
  int created = 0;
  std::optional<testing::HttpResponse> last;
  for (size_t i = organizations; i <= kMaxOrganizations; ++i) {
    last = sim.Get("/api/v1/organizations", {}, "POST", org);
    ASSERT_TRUE(last);
    if (last->status != 201) break;
    ++created;
  }
  EXPECT_EQ(static_cast<size_t>(created) + organizations, kMaxOrganizations);
  EXPECT_EQ(last->status, 507);
}

TEST(SimServer, InjectedFaultsShapeTheAnswer) {
  Sim sim;
  const std::string base = "http://127.0.0.1:" + std::to_string(sim.port());
  // A rate of 1 makes the fault certain, so one request per row is enough. Rows that leave
  // error_status out expect 503.
  struct Case {
    const char* faults;
    int status;  // 0: no whole answer arrives
    std::function<void(const testing::HttpResponse&)> check;
  } cases[] = {
      {R"({"error_rate":1,"error_status":502})", 502,
       [](const auto& r) { EXPECT_EQ(r.body, R"({"code":502,"message":"injected fault"})"); }},
      {R"({"error_rate":1,"error_body":"text"})", 503,
       [](const auto& r) {
         EXPECT_EQ(r.body, "injected fault\n");
         EXPECT_THAT(r.headers.Get("Content-Type"), HasSubstr("text/plain"));
       }},
      {R"({"error_rate":1,"error_body":"empty"})", 503,
       [](const auto& r) { EXPECT_EQ(r.body, ""); }},
      {R"({"malformed_rate":1})", 200,
       [](const auto& r) {
         // The overload with an error code reports bad JSON without throwing. The body must also
         // be non-empty, since an empty one would fail to parse too.
         boost::system::error_code ec;
         boost::json::parse(r.body, ec);
         EXPECT_TRUE(ec) << r.body;
         EXPECT_FALSE(r.body.empty());
       }},
      {R"({"oversize_rate":1,"oversize_bytes":100000})", 200,
       [](const auto& r) {
         EXPECT_EQ(r.body.size(), 100000u);
         EXPECT_TRUE(boost::json::parse(r.body).is_object());
       }},
      {R"({"reset_rate":1})", 0, nullptr},
      {R"({"redirect":"same-host"})", 307,
       [&](const auto& r) {
         EXPECT_EQ(r.headers.Get("Location"), base + "/api/v1/nodes/node-1?_sim_hop=1");
       }},
      {R"({"redirect":"other-host"})", 307,
       [&](const auto& r) {
         // Another host name with the same port: the client sees a change of host, though both
         // names lead to this machine.
         EXPECT_EQ(r.headers.Get("Location"), "http://localhost:" + std::to_string(sim.port()) +
                                                  "/api/v1/nodes/node-1?_sim_hop=1");
       }},
      {R"({"redirect":"loop"})", 307,
       [&](const auto& r) { EXPECT_EQ(r.headers.Get("Location"), base + "/api/v1/nodes/node-1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    sim.server->SetFaults(Parsed(c.faults));
    HttpClient client(sim.port());
    ASSERT_TRUE(client.Send("GET /api/v1/nodes/node-1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(sim.port()) + "\r\n\r\n"));
    auto r = client.ReadResponse();
    if (c.status == 0) {
      // No check may run here: the row's function is null, and calling an empty std::function
      // throws.
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    c.check(*r);
  }
  // A redirected request is not redirected again.
  sim.server->SetFaults(Parsed(R"({"redirect":"same-host"})"));
  // The _sim_hop=1 in the query is what ends the redirect. The "loop" row's Location lacks it, so
  // following that one only brings another 307.
  EXPECT_EQ(sim.Get("/api/v1/nodes/node-1?_sim_hop=1")->status, 200);
}

// Loose answers hold the same JSON value as the exact ones, in other bytes: members reversed at
// every depth, spacing, and the library serializer's number forms (3.0 comes back as 3E0).
void ExpectReversedMembers(const boost::json::value& exact, const boost::json::value& loose) {
  if (exact.is_object()) {
    ASSERT_TRUE(loose.is_object());
    const auto& e = exact.get_object();
    const auto& l = loose.get_object();
    ASSERT_EQ(e.size(), l.size());
    auto li = l.begin();
    for (auto ei = e.rbegin(); ei != e.rend(); ++ei, ++li) {
      ASSERT_EQ(ei->key(), li->key());
      ExpectReversedMembers(ei->value(), li->value());
    }
  } else if (exact.is_array()) {
    ASSERT_TRUE(loose.is_array());
    ASSERT_EQ(exact.get_array().size(), loose.get_array().size());
    for (size_t i = 0; i < exact.get_array().size(); ++i)
      ExpectReversedMembers(exact.get_array()[i], loose.get_array()[i]);
  }
}

TEST(SimServer, LooseAnswersAreTheSameValueInOtherBytes) {
  Sim exact;
  Sim loose({.answerStyle = AnswerStyle::kLoose});
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/api/v1/organizations/org-1", 200},
      {"/api/v1/nodes/node-1/hardware", 200},
      {"/api/v1/users?organization_id=org-1", 200},
      {"/api/v1/organizations/no-such-org", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto e = exact.Get(c.target);
    auto l = loose.Get(c.target);
    ASSERT_TRUE(e && l);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(l->status, c.status);
    EXPECT_EQ(l->headers.Get("Content-Type"), e->headers.Get("Content-Type"));
    EXPECT_NE(l->body, e->body);
    EXPECT_THAT(l->body, HasSubstr("\": "));
    const auto ev = boost::json::parse(e->body);
    const auto lv = boost::json::parse(l->body);
    EXPECT_EQ(ev, lv) << e->body << "\n" << l->body;
    ExpectReversedMembers(ev, lv);
  }
  // The exact style is the product's own writer, byte for byte.
  EXPECT_EQ(exact.Get("/api/v1/organizations/no-such-org")->body,
            R"({"code":404,"message":"organization not found"})");
}

TEST(SimServer, FaultSettingsRefuseNonsense) {
  const char* bad[] = {
      R"({"error_rate":1.5})",     R"({"error_rate":"x"})",   R"({"error_status":99})",
      R"({"latency_ms":"9-3"})",   R"({"latency_ms":-1})",    R"({"error_body":"html"})",
      R"({"redirect":"nowhere"})", R"({"oversize_bytes":1})", R"({"no_such_fault":1})",
  };
  for (const char* json : bad) {
    // A new Faults for each text, so None() tells whether this refusal left a fault switched on.
    Faults f;
    EXPECT_FALSE(SetFaults(f, boost::json::parse(json).as_object())) << json;
    EXPECT_TRUE(f.None()) << json;
  }
  // A range splits into its two ends, and a rate may be a number written as a string, though "x"
  // above is refused.
  Faults f = Parsed(R"({"latency_ms":"5-20","error_rate":"0.25"})");
  EXPECT_EQ(f.latencyMinMs, 5);
  EXPECT_EQ(f.latencyMaxMs, 20);
  EXPECT_EQ(f.errorRate, 0.25);
}

TEST(SimServer, AdminEndpointIsOffUnlessAskedFor) {
  {
    Sim off;
    auto r = off.Get("/_sim/faults", {}, "PUT", R"({"error_rate":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(off.Get("/api/v1/healthcheck")->status, 200);
  }
  Sim sim({.token = "t", .admin = true});
  const std::string auth = "Authorization: Bearer t\r\n";
  // The token guards the admin endpoint as it guards the platform's.
  for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
    auto r = sim.Get("/_sim/faults", {}, method, R"({"error_rate":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << method;
  }
  EXPECT_EQ(sim.Get("/_sim/reset", {}, "POST")->status, 401);
  EXPECT_EQ(sim.Get("/_sim/stats")->status, 401);
  auto put = sim.Get("/_sim/faults", auth, "PUT", R"({"error_rate":1,"error_status":500})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(sim.Get("/api/v1/healthcheck", auth)->status, 500);
  EXPECT_THAT(sim.Get("/_sim/faults", auth)->body, HasSubstr(R"("error_status":500)"));
  EXPECT_EQ(sim.Get("/_sim/faults", auth, "PATCH", R"({"error_rate":0})")->status, 200);
  EXPECT_EQ(sim.Get("/api/v1/healthcheck", auth)->status, 200);
  EXPECT_EQ(sim.Get("/_sim/faults", auth, "PUT", R"({"nope":1})")->status, 400);

  EXPECT_EQ(sim.Get("/api/v1/users/usr-disposable-2", auth, "DELETE")->status, 200);
  EXPECT_EQ(sim.Get("/api/v1/users/usr-disposable-2", auth, "DELETE")->status, 404);
  EXPECT_EQ(sim.Get("/_sim/reset", auth, "POST")->status, 200);
  EXPECT_EQ(sim.Get("/api/v1/users/usr-disposable-2", auth, "DELETE")->status, 200);
  auto stats = boost::json::parse(sim.Get("/_sim/stats", auth)->body);
  EXPECT_EQ(stats.at("faults_injected"), 1);
  EXPECT_EQ(stats.at("accepted"), 17);  // each request above on a connection of its own
}

// With latency on, a client that leaves while its answer is held back ends the exchange at once:
// "connections" in the stats falls, which the cancellation tests of zrv-mcp rely on. Each client
// sends its request as it connects, as zrv-mcp does on a new connection.
TEST(SimServer, AClientLeavingDuringTheLatencyEndsTheExchangeAtOnce) {
  using namespace std::chrono_literals;
  Sim sim({.admin = true});
  sim.server->SetFaults(Parsed(R"({"latency_ms":3000})"));
  HttpClient stats(sim.port());
  auto ask = [&] {
    EXPECT_TRUE(stats.Request("GET", "/_sim/stats"));
    auto r = stats.ReadResponse();
    EXPECT_TRUE(r);
    const auto v = boost::json::parse(r ? r->body : "{}");
    // Besides the connection asking.
    return std::pair{v.at("connections").to_number<int64_t>() - 1,
                     v.at("requests").to_number<int64_t>()};
  };
  const std::string get =
      "GET /api/v1/nodes/node-1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sim.port()) +
      "\r\n\r\n";
  int late = 0;
  for (int i = 0; i < 20; ++i) {
    auto [open, requests] = ask();
    HttpClient client(sim.port());
    ASSERT_TRUE(client.Send(get));  // at once: it may be read in the turn the connection began
    for (auto until = std::chrono::steady_clock::now() + 2s;
         ask().second < requests + 2 && std::chrono::steady_clock::now() < until;) {
      ++requests;  // the question just asked
    }
    EXPECT_FALSE(client.ReadResponse(20ms));  // held back
    client.Close();
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 1s;
         !ended && std::chrono::steady_clock::now() < until;) {
      ended = ask().first <= open;
      if (!ended) std::this_thread::sleep_for(1ms);
    }
    late += ended ? 0 : 1;
  }
  EXPECT_EQ(late, 0) << "of 20 clients that left, these held their exchange open";
}

// The tally tells apart the callers behind one simulator by a header they send: platform
// requests only, none of the admin endpoint's, and a request without the header under "".
TEST(SimServer, TallyCountsRequestsByAHeadersValue) {
  Sim sim({.admin = true, .tallyHeader = "X-Caller"});
  for (const char* caller : {"a", "b", "a", "a"}) {
    EXPECT_EQ(sim.Get("/api/v1/healthcheck", std::string("x-caller: ") + caller + "\r\n")->status,
              200);
  }
  EXPECT_EQ(sim.Get("/api/v1/organizations")->status, 200);
  EXPECT_EQ(sim.Get("/_sim/stats", "X-Caller: admin\r\n")->status, 200);
  auto stats = boost::json::parse(sim.Get("/_sim/stats")->body);
  EXPECT_EQ(stats.at("tally"), boost::json::parse(R"({"":1,"a":3,"b":1})"));
  EXPECT_FALSE(boost::json::parse(Sim({.admin = true}).Get("/_sim/stats")->body)
                   .as_object()
                   .contains("tally"));
}

// HTTPS with the throw-away certificates of scripts/make-certs.sh, reached by the product's own
// platform client trusting only that CA.
TEST(SimServer, ServesTlsWithTheScriptsCertificates) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/zrv-sim-certs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(testing::SourceDir()) + "/scripts/make-certs.sh";
  auto made = testing::Process::Start("/bin/bash", {.args = {script, dir}});
  auto result = made.Wait();
  ASSERT_TRUE(result && result->exitCode == 0) << (result ? result->err : made.error());

  const std::string d(dir);
  Sim sim({.tlsCert = d + "/server.pem", .tlsKey = d + "/server-key.pem"});
  ASSERT_TRUE(sim.server);
  EXPECT_THAT(sim.server->BaseURL(), ::testing::StartsWith("https://127.0.0.1:"));
  auto client =
      api::NewClient(sim.server->BaseURL(), false, std::chrono::seconds(5), d + "/ca.pem", nullptr);
  ASSERT_TRUE(client);
  auto health = testing::RunSync(api::RunHealthcheck(*client));
  ASSERT_TRUE(health) << health.error().Error();
  EXPECT_EQ(health->Id, "node-1");
  std::filesystem::remove_all(d);
}

// The executable's contract with scripts: one line once listening, the token from the
// environment, and the end of standard input stops it.
TEST(SimServer, ExecutableAnnouncesItselfAndStopsAtEndOfInput) {
  // Port 0 lets the system choose, so the announced line is the only way to learn the port.
  auto sim = testing::Process::Start(
      ZRV_PLATFORM_SIM_BINARY,
      {.args = {"--addr", "127.0.0.1:0", "--stdin-eof"}, .env = {{"SIM_TOKEN", "tok"}}});
  auto line = sim.ReadLine(testing::Process::Stream::kOut);
  ASSERT_TRUE(line) << sim.TakeOutput(testing::Process::Stream::kErr);
  const std::string prefix = "zrv-platform-sim listening on http://127.0.0.1:";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const auto port = static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
  // stoi stops at the first non-digit and the cast drops high bits, so the line is rebuilt and
  // compared whole: "8080 ready" would parse as 8080 but fail here.
  ASSERT_EQ(*line, prefix + std::to_string(port));
  for (auto [header, status] : {std::pair{"", 401}, {"Authorization: Bearer tok\r\n", 200}}) {
    HttpClient c(port);
    ASSERT_TRUE(c.Request("GET", "/api/v1/healthcheck", header));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  // The wait is bounded, so a child that ignores the end of input fails the test instead of
  // hanging it.
  sim.CloseStdin();
  auto ended = sim.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0);
}

}  // namespace
}  // namespace zrv::sim
