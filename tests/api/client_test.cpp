#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "api/healthcheck.h"
#include "api/http_client.h"
#include "sim/fake_platform.h"

namespace zrv::api {
namespace {

namespace asio = boost::asio;
using sim::FakeAnswer;
using sim::FakePlatform;
using sim::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Result = std::expected<JsonAnswer, APIError>;
using util::ErrorKind;
using namespace std::chrono_literals;

// The kind of the fault: its cause's. The platform's own error record has no cause.
std::optional<ErrorKind> KindOf(const APIError& err) {
  if (!err.Unwrap()) return std::nullopt;
  return err.Unwrap()->kind();
}

// Sends on the given loop; each loop keeps its own connection pool.
Result RunSendOn(asio::io_context& ioc, const Client& client, std::string method, std::string path,
                 Query query = {}, std::optional<std::string> body = std::nullopt) {
  ioc.restart();
  std::optional<Result> out;
  asio::co_spawn(ioc,
                 client.Send(std::move(method), std::move(path), std::move(query), std::move(body)),
                 [&](std::exception_ptr e, Result r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                   // The platform client's timer, set for the transfer's time limit, outlives the
                   // call; the loop need not wait for it.
                   ioc.stop();
                 });
  ioc.run();
  return std::move(*out);
}

Result RunSend(const Client& client, std::string method, std::string path, Query query = {},
               std::optional<std::string> body = std::nullopt) {
  asio::io_context ioc;
  return RunSendOn(ioc, client, std::move(method), std::move(path), std::move(query),
                   std::move(body));
}

Client MakeClient(std::string_view base, std::chrono::nanoseconds timeout = 10s,
                  const util::HeaderSet* headers = nullptr, std::string_view ca = "",
                  bool skipVerify = false) {
  auto client = NewClient(base, skipVerify, timeout, ca, headers);
  EXPECT_TRUE(client) << client.error().Error();
  return client ? *client : Client{};
}

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/zrv-client-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << content;
  return path;
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

std::string Json(const Result& r) {
  if (!r) return "error: " + r.error().Error();
  if (!r->value) return "decode error: " + r->value.error().text();
  return boost::json::serialize(*r->value);
}

// ---- Paths and URLs ----

TEST(ExpandPath, EncodesEachValueAsOneSegment) {
  struct Case {
    std::string tmpl;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"/v1/nodes/{node_id}", {{"node_id", "a b/c"}}, "/v1/nodes/a%20b%2Fc"},
      {"/v1/{x}", {{"x", "AZaz09-_.~$&+:=@"}}, "/v1/AZaz09-_.~$&+:=@"},
      {"/v1/{x}", {{"x", ";,?{}%\"#é"}}, "/v1/%3B%2C%3F%7B%7D%25%22%23%C3%A9"},
      {"/v1/{a}/{b}/{a}", {{"a", "1"}, {"b", "{a}"}}, "/v1/1/%7Ba%7D/1"},
      {"/v1/nodes/{node_id}/x", {{"other", "1"}}, "/v1/nodes/{node_id}/x"},
      {"/v1/nodes/{node_id}", {{"node_id", ""}}, "/v1/nodes/"},
      // A dot-segment id must not climb out of its place in the path.
      {"/v1/organizations/{id}", {{"id", ".."}}, "/v1/organizations/%2E%2E"},
      {"/v1/users/{id}/invalidate-sessions", {{"id", "."}}, "/v1/users/%2E/invalidate-sessions"},
      {"/v1/{x}", {{"x", "..."}}, "/v1/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client::ExpandPath(c.tmpl, &c.params), c.want) << c.tmpl;
  }
  EXPECT_EQ(Client::ExpandPath("/v1/{x}", nullptr), "/v1/{x}");
}

TEST(NewURL, JoinsBasePrefixAndPathWithSingleSlashes) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://h", "/v1/healthcheck", "https://h/api/v1/healthcheck"},
      {"https://h///", "///v1/x", "https://h/api/v1/x"},
      {"https://h", "v1/x", "https://h/api/v1/x"},
      {"https://h/base/", "v1/x", "https://h/base/api/v1/x"},
      {"https://h:8443/a/b//", "", "https://h:8443/a/b/api/"},
  };
  for (const auto& c : cases) {
    Client client = MakeClient(c.base);
    EXPECT_EQ(client.newURL(c.path, nullptr), c.want) << c.base << " + " << c.path;
  }
}

TEST(NewURL, WritesQuerySortedAndFormEncoded) {
  Client client = MakeClient("http://h");
  Query query{{"node_id", {"n 1"}}, {"cluster_id", {"c/1&x=é"}}, {"a", {"1", "2"}}};
  EXPECT_EQ(client.newURL("/v1/x", &query),
            "http://h/api/v1/x?a=1&a=2&cluster_id=c%2F1%26x%3D%C3%A9&node_id=n+1");
  Query empty;
  EXPECT_EQ(client.newURL("/v1/x", &empty), "http://h/api/v1/x");
  Query noValues{{"k", {}}};
  EXPECT_EQ(client.newURL("/v1/x", &noValues), "http://h/api/v1/x");
  Query unreserved{{"k", {"-_.~+"}}};
  EXPECT_EQ(client.newURL("/v1/x", &unreserved), "http://h/api/v1/x?k=-_.~%2B");
}

// ---- NewClient ----

TEST(NewClient, RefusesBadSettingsWithTheirErrors) {
  std::string noCerts = TempFile(
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "not pem at all\n"
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
      "-----END CERTIFICATE-----\n");
  struct Case {
    std::string base;
    bool skip;
    std::string ca;
    std::string message;
    std::string text;  // prefix of Error()
  } cases[] = {
      {"::not a url", true, "/x.pem", "invalid TLS configuration",
       "insecure skip verify and custom CA are mutually exclusive"},
      {"http://exa mple.com", false, "", "invalid base URL", "parse \"http://exa mple.com\": "},
      {"http://h", false, "/nonexistent/ca.pem", "failed to read CA cert file",
       "open /nonexistent/ca.pem: no such file or directory"},
      {"http://h", false, "/tmp", "failed to read CA cert file", "read /tmp: is a directory"},
      {"http://h", false, noCerts, "invalid CA certificate", "failed to parse CA cert file"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.base, c.skip, 1s, c.ca, nullptr);
    ASSERT_FALSE(client) << c.base;
    EXPECT_EQ(client.error().Status, 0);
    EXPECT_EQ(client.error().Message, c.message);
    EXPECT_THAT(client.error().Error(), StartsWith(c.text));
    EXPECT_EQ(KindOf(client.error()), ErrorKind::kInvalidArgument);
  }
  ::unlink(noCerts.c_str());
}

TEST(NewClient, CopiesTheHeaderSetAndTrimsTheBaseURL) {
  util::HeaderSet headers;
  headers.Add("x-api-key", "k1");
  headers.Add("X-API-KEY", "k2");
  auto client = NewClient("http://h:1/p///", false, 0s, "", &headers);
  ASSERT_TRUE(client);
  headers.Add("x-api-key", "k3");
  EXPECT_EQ(client->BaseURL, "http://h:1/p");
  EXPECT_EQ(client->APIPrefix, "/api");
  EXPECT_THAT(*client->Headers.Values("X-Api-Key"), ::testing::ElementsAre("k1", "k2"));
  EXPECT_TRUE(NewClient("http://h", false, 0s, "", nullptr)->Headers.empty());
}

// ---- Requests and answers against the fake platform ----

TEST(Send, SendsTheRequestAndDecodesTheAnswer) {
  FakePlatform platform;
  platform.Route("GET", "/api/v1/nodes/n%201", {200, R"({"id":"n 1","cpus":[1,2]} trailing)"});
  util::HeaderSet headers;
  headers.Add("accept", "text/plain");
  headers.Add("X-Api-Key", "secret");
  Client client = MakeClient(platform.BaseURL() + "/", 10s, &headers);

  std::map<std::string, std::string> params{{"node_id", "n 1"}};
  Result r = RunSend(client, "GET", Client::ExpandPath("/v1/nodes/{node_id}", &params),
                     {{"node_id", {"x"}}, {"cluster_id", {"c"}}});
  EXPECT_EQ(Json(r), R"({"id":"n 1","cpus":[1,2]})");
  EXPECT_EQ(r->status, 200);

  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/nodes/n%201?cluster_id=c&node_id=x");
  EXPECT_THAT(req.HeaderValues("Accept"), ::testing::ElementsAre("application/json", "text/plain"));
  EXPECT_EQ(req.Header("X-Api-Key"), "secret");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("Content-Length"));
  // Accept comes before every header of the set.
  ASSERT_GE(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].first, "Host");
  EXPECT_EQ(req.headers[1], std::make_pair(std::string("Accept"), std::string("application/json")));
}

// The transfer layer builds most URLs from a parse of the start they share; the request target
// and Host must be what parsing each URL whole gives: the path as written, in its letter case.
TEST(Send, RequestTargetIsTheURLAsWrittenWhateverItsStart) {
  FakePlatform platform;
  const std::string port = std::to_string(platform.Port());
  struct Case {
    std::string base, path;
    Query query;
    std::string target;
  } cases[] = {
      {"", "v1/organizations/org-1", {}, "/api/v1/organizations/org-1"},
      {"", "v1/x", {{"k", {"a b"}}, {"j", {"1"}}}, "/api/v1/x?j=1&k=a+b"},
      {"", "v1/a%2Fb/c%2f", {}, "/api/v1/a%2Fb/c%2f"},
      {"", "v1/x", {{"k", {"a/b"}}}, "/api/v1/x?k=a%2Fb"},
      {"", "v1/./y/../z", {}, "/api/v1/./y/../z"},
      {"", "v1/a@b:c$d~e+f", {}, "/api/v1/a@b:c$d~e+f"},
      {"/pre%2Ffix", "v1/x", {}, "/pre%2Ffix/api/v1/x"},
      {"/a/../b", "v1/x", {{"q", {"1"}}}, "/a/../b/api/v1/x?q=1"},
      {"/p", "v1/x", {}, "/p/api/v1/x"},
      {"/p?x=1", "v1/x", {{"k", {"v"}}}, "/p?x=1/api/v1/x?k=v"},
      {"/p#f", "v1/x", {}, "/p"},
  };
  // Each case twice, so that the second request finds its start already parsed; in between,
  // requests under another start.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        Client client = MakeClient("http://" + host + ":" + port + c.base);
        platform.ClearRequests();
        (void)RunSend(client, "GET", c.path, c.query);
        auto requests = platform.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.base << " " << c.path;
        EXPECT_EQ(requests[0].target, c.target) << host << c.base << " " << c.path;
        EXPECT_EQ(requests[0].host, host + ":" + port);
      }
    }
  }
  // Credentials in the base URL are sent as basic authentication, either way.
  Client client = MakeClient("http://us%65r:p%40ss@127.0.0.1:" + port + "/p");
  for (int round = 0; round < 2; ++round) {
    platform.ClearRequests();
    (void)RunSend(client, "GET", "v1/x", {{"k", {"v"}}});
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/p/api/v1/x?k=v");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  }
}

TEST(Send, ContentTypeOfTheHeaderSetIsReplacedOnPostOnly) {
  FakePlatform platform;
  platform.Default({200, "{}"});
  util::HeaderSet headers;
  headers.Add("content-type", "text/plain");
  Client client = MakeClient(platform.BaseURL(), 10s, &headers);

  (void)RunSend(client, "GET", "/v1/a");
  (void)RunSend(client, "DELETE", "/v1/b");
  (void)RunSend(client, "POST", "/v1/c", {}, R"({"name":"o"})");
  (void)RunSend(client, "POST", "/v1/d", {}, "");
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].HeaderValues("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].HeaderValues("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[2].Header("Content-Length"), "12");
  EXPECT_EQ(requests[2].body, R"({"name":"o"})");
  EXPECT_FALSE(requests[2].HasHeader("Expect"));
  EXPECT_FALSE(requests[2].HasHeader("Transfer-Encoding"));
  EXPECT_EQ(requests[3].Header("Content-Length"), "0");
  EXPECT_EQ(requests[3].HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
}

// On one loop each request takes the easy handle the last one gave back, with that request's
// options still set: nothing of its method, body or headers may reach the next.
TEST(Send, EachRequestOnAReusedHandleSendsOnlyWhatItSays) {
  FakePlatform platform;
  platform.Default({200, "{}"});
  util::HeaderSet headers;
  headers.Add("X-Extra", "1");
  Client client = MakeClient(platform.BaseURL(), 10s, &headers);
  const struct {
    const char* method;
    std::optional<std::string> body;
  } sends[] = {
      {"POST", R"({"name":"o"})"}, {"GET", std::nullopt},
      {"HEAD", std::nullopt},      {"POST", ""},
      {"DELETE", std::nullopt},    {"PUT", R"({"a":1})"},
      {"GET", std::nullopt},       {"DELETE", R"({"b":2})"},
      {"HEAD", std::nullopt},      {"POST", R"({"x":true})"},
      {"GET", std::nullopt},
  };
  asio::io_context ioc;
  for (const auto& send : sends) (void)RunSendOn(ioc, client, send.method, "/v1/r", {}, send.body);
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), std::size(sends));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = requests[i];
    EXPECT_EQ(got.method, sends[i].method);
    EXPECT_EQ(got.body, sends[i].body.value_or(""));
    if (sends[i].body) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(sends[i].body->size()));
    } else {
      EXPECT_FALSE(got.HasHeader("Content-Length"));
    }
    // Only a POST with a body is sent as JSON.
    EXPECT_EQ(got.HasHeader("Content-Type"), got.method == "POST" && sends[i].body.has_value());
    EXPECT_EQ(got.HeaderValues("X-Extra"), std::vector<std::string>{"1"});
  }
}

// http and https are one road: TLS under the same exchange sends the same request and reads each
// answer the same way.
TEST(Send, HttpAndHttpsSendAndReadAlike) {
  FakePlatform plainPlatform;
  FakePlatform tlsPlatform({.tls = true});
  util::HeaderSet headers;
  headers.Add("X-Extra", "1");
  headers.Add("X-Extra", "2");
  headers.Add("X-Empty", "");
  headers.Add("Accept", "text/plain");
  FakePlatform* platforms[] = {&plainPlatform, &tlsPlatform};
  Client clients[] = {
      MakeClient(plainPlatform.URL("localhost"), 2s, &headers),
      MakeClient(tlsPlatform.URL("localhost"), 2s, &headers, FakePlatform::CAFile()),
  };
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } sends[] = {
      {"GET", "/v1/a?b=c&d=e", std::nullopt},
      {"POST", "/v1/p", R"({"name":"o"})"},
      {"POST", "/v1/p", std::nullopt},
      {"DELETE", "/v1/d/x%2Fy", std::nullopt},
      {"PUT", "/v1/u", R"({"a":1})"},
      {"HEAD", "/v1/h", std::nullopt},
      {"GET", "/v1/e/a%2fb%20c?q=%7E", std::nullopt},
  };
  for (FakePlatform* p : platforms) p->Default({200, R"({"ok":true})"});
  for (const auto& send : sends) {
    SCOPED_TRACE(std::string(send.method) + " " + send.path);
    std::vector<RecordedRequest> got;
    for (int i = 0; i < 2; ++i) {
      platforms[i]->ClearRequests();
      (void)RunSend(clients[i], send.method, send.path, {}, send.body);
      auto requests = platforms[i]->Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].host, "localhost:" + std::to_string(platforms[i]->Port()));
      got.push_back(requests[0]);
    }
    EXPECT_EQ(got[0].method, got[1].method);
    EXPECT_EQ(got[0].target, got[1].target);
    ASSERT_EQ(got[0].headers.size(), got[1].headers.size());
    for (size_t h = 1; h < got[0].headers.size(); ++h) {  // all but Host, whose ports differ
      EXPECT_EQ(got[0].headers[h], got[1].headers[h]);
    }
    EXPECT_EQ(got[0].body, got[1].body);
  }

  // Answers, whole or broken: the same outcome either way.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n5\r\n\":[]}\r\n0\r\n\r\n",
      "HTTP/1.0 200 OK\r\n\r\n{\"until\":\"closed\"}",
      // Two interim answers, then the final one.
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"  // NOLINT(bugprone-suspicious-missing-comma)
      "HTTP/1.1 404 Not Here\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\n\r\n",
      "HTTP/1.1 102 Processing\r\n\r\n",
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\n\r\n  busy ",
      "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}trailing bytes",
      "HTTP/1.1 200 OK\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\n[]",
  };
  for (const auto& raw : answers) {
    SCOPED_TRACE(raw);
    FakeAnswer answer;
    answer.raw = raw;
    for (FakePlatform* p : platforms) p->Route("GET", "/api/v1/x", answer);
    const Result a = RunSend(clients[0], "GET", "/v1/x");
    const Result n = RunSend(clients[1], "GET", "/v1/x");
    ASSERT_EQ(a.has_value(), n.has_value());
    if (a) {
      EXPECT_EQ(Json(a), Json(n));
    } else {
      EXPECT_EQ(a.error().Status, n.error().Status);
      EXPECT_EQ(a.error().Error(), n.error().Error());
      EXPECT_EQ(KindOf(a.error()), KindOf(n.error()));
    }
  }
}

// An answer's head may be long (a field of 64 KiB passes, as through curl), but not without end.
TEST(Send, AnswerHeadsAreBounded) {
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 2s);
  FakeAnswer longHead;
  longHead.raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(64 << 10, 'a') +
                 "\r\nContent-Length: 2\r\n\r\n{}";
  platform.Route("GET", "/api/v1/long", longHead);
  EXPECT_EQ(Json(RunSend(client, "GET", "/v1/long")), "{}");

  FakeAnswer endless;
  endless.raw = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 5000; ++i)
    endless.raw += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
  endless.raw += "Content-Length: 2\r\n\r\n{}";
  platform.Route("GET", "/api/v1/endless", endless);
  Result r = RunSend(client, "GET", "/v1/endless");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_THAT(r.error().Error(), HasSubstr("answer head too large"));
}

// Transport faults have short texts of their own, the same for http and https, addresses and
// host names.
TEST(Exchange, TransportFaultsHaveShortStableTexts) {
  for (const bool tls : {false, true}) {
    FakePlatform platform({.tls = tls});
    FakeAnswer slow{200, "{}"};
    slow.delay = 2s;
    platform.Route("GET", "/api/v1/slow", slow);
    FakeAnswer broken;
    broken.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
    platform.Route("GET", "/api/v1/broken", broken);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host + (tls ? " https" : " http"));
      const std::string ca = tls ? FakePlatform::CAFile() : "";
      Client client = MakeClient(platform.URL(host), 300ms, nullptr, ca);
      Result r = RunSend(client, "GET", "/v1/slow");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Error(),
                "Get \"" + platform.URL(host) + "/api/v1/slow\": timed out after 300ms");
      r = RunSend(client, "GET", "/v1/broken");
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->value);
      EXPECT_EQ(r->value.error().text(), "connection closed mid-answer");

      Client nowhere =
          MakeClient(std::string(tls ? "https" : "http") + "://" + host + ":1", 10s, nullptr, ca);
      r = RunSend(nowhere, "GET", "/v1/x");
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Error(),
                  ::testing::EndsWith(": connect to " + host + " port 1: Connection refused"));
    }
  }
  Client unknown = MakeClient("http://no-such-host.invalid", 10s);
  Result r = RunSend(unknown, "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Error(), HasSubstr(": lookup no-such-host.invalid: "));
}

// The platform closes each connection after answering, without saying so. A POST finds the
// connection it would take closed (a moment later, as an idle one is) and takes a new one; a GET
// taken at once, perhaps before the close arrives, is sent again on a new one if it must be.
// Either way each request reaches the platform once.
TEST(Exchange, AConnectionThePlatformDroppedWhileIdleIsReplaced) {
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    FakePlatform platform;
    FakeAnswer dropping{200, R"({"n":1})"};
    dropping.drop = true;
    platform.Default(dropping);
    Client client = MakeClient(platform.BaseURL(), 2s);
    asio::io_context loop;
    const bool post = std::string_view(method) == "POST";
    for (int i = 0; i < 3; ++i) {
      if (post) std::this_thread::sleep_for(50ms);
      const std::optional<std::string> body =
          post ? std::optional<std::string>(R"({"i":1})") : std::nullopt;
      EXPECT_EQ(Json(RunSendOn(loop, client, method, "/v1/x", {}, body)), R"({"n":1})") << i;
    }
    EXPECT_EQ(platform.Connections(), 3u);
    EXPECT_EQ(platform.RequestCount(), 3u);
  }
}

TEST(Send, RefusesHeaderValuesThatWouldSplitTheRequest) {
  FakePlatform platform;
  util::HeaderSet headers;
  headers.Add("Authorization", "Bearer x\r\nX-Injected: 1");
  Client client = MakeClient(platform.BaseURL(), 10s, &headers);
  Result r = RunSend(client, "GET", "/v1/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_THAT(r.error().Error(), HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_THAT(r.error().Error(), ::testing::Not(HasSubstr("Bearer")));
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kInvalidArgument);
  EXPECT_TRUE(platform.Requests().empty());

  // Anywhere in a long value (a token is checked sixteen bytes at a time), a control byte or DEL
  // is refused; a tab, and bytes beyond ASCII, are sent.
  for (size_t size : {1, 15, 16, 17, 40}) {
    for (size_t at = 0; at < size; ++at) {
      for (char bad : {'\r', '\n', '\0', '\x1f', '\x7f'}) {
        std::string value(size, 'a');
        value[at] = bad;
        util::HeaderSet set;
        set.Add("Authorization", value);
        Result refused = RunSend(MakeClient(platform.BaseURL(), 10s, &set), "GET", "/v1/a");
        ASSERT_FALSE(refused) << size << " " << at << " " << int(bad);
        EXPECT_EQ(KindOf(refused.error()), ErrorKind::kInvalidArgument);
      }
    }
  }
  EXPECT_TRUE(platform.Requests().empty());
  for (size_t at : {1, 7, 16, 33}) {  // (a tab at either end is trimmed)
    std::string value(40, 'b');
    value[at] = '\t';
    value[39 - at] = '\xe9';
    util::HeaderSet set;
    set.Add("Authorization", value);
    platform.ClearRequests();
    (void)RunSend(MakeClient(platform.BaseURL(), 10s, &set), "GET", "/v1/a");
    ASSERT_EQ(platform.Requests().size(), 1u) << at;
    EXPECT_EQ(platform.Requests()[0].Header("Authorization"), value) << at;
  }
}

TEST(Send, MapsErrorAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string reason;
    int64_t wantStatus;
    std::string wantMessage;
    bool wantCause;
  } cases[] = {
      {404, R"({"code":404,"message":"not found"})", "", 404, "not found", false},
      {500, R"({"message":"x"})", "", 500, "x", false},
      {400, R"({"code":1001})", "", 1001, "", false},
      {400, R"({"CODE":7,"Message":"m"})", "", 7, "m", false},
      {409, R"( {"code":0,"message":""} )", "", 409, R"({"code":0,"message":""})", true},
      {409, "{}", "", 409, "{}", true},
      {409, "null", "", 409, "null", true},
      {422, R"({"code":"7","message":"m"})", "", 422, R"({"code":"7","message":"m"})", true},
      {422, R"({"code":7.5})", "", 422, R"({"code":7.5})", true},
      {503, "", "", 503, "503 Service Unavailable", true},
      {503, " \r\n\t ", "", 503, "503 Service Unavailable", true},
      {502, "", "Gateway Trouble", 502, "502 Gateway Trouble", true},
      {500, "\n  upstream broke \n", "", 500, "upstream broke", true},
      {304, "", "", 304, "304 Not Modified", true},
      {302, "moved", "", 302, "moved", true},  // no Location: nothing to follow
  };
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL());
  for (const auto& c : cases) {
    FakeAnswer answer{c.status, c.body};
    answer.reason = c.reason;
    platform.Route("GET", "/api/v1/x", answer);
    Result r = RunSend(client, "GET", "/v1/x");
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().Status, c.wantStatus) << c.body;
    EXPECT_EQ(r.error().Message, c.wantMessage) << c.body;
    EXPECT_EQ(r.error().Error(), c.wantMessage) << c.body;
    EXPECT_EQ(KindOf(r.error()),
              c.wantCause ? std::optional(ErrorKind::kPlatformRefused) : std::nullopt)
        << c.body;
  }
}

TEST(Send, SuccessBodiesThatDoNotDecodeGiveTheDecoderError) {
  std::string deep(100000, '[');
  struct Case {
    FakeAnswer answer;
    std::string want;  // the decode error's text contains this
  } cases[] = {
      {{200, ""}, "incomplete JSON"}, {{201, "not json"}, ""},           {{200, deep}, "too deep"},
      {{200, "\"\xff\xfe\""}, ""},    {{200, R"({"a":)"}, "incomplete"},
  };
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL());
  for (const auto& c : cases) {
    platform.Route("GET", "/api/v1/x", c.answer);
    Result r = RunSend(client, "GET", "/v1/x");
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(r->status, c.answer.status);
    ASSERT_FALSE(r->value) << c.answer.body.substr(0, 20);
    EXPECT_THAT(r->value.error().text(), HasSubstr(c.want)) << c.answer.body.substr(0, 20);
    EXPECT_EQ(r->value.error().kind(), ErrorKind::kBadAnswer);
  }
}

TEST(Send, BrokenAnswersFailWithoutHarm) {
  struct Case {
    std::string raw;
    std::string wantMessage;  // "request failed", or "" for a success answer whose body failed
  } cases[] = {
      {"garbage\r\n\r\n", "request failed"},
      {"HTTP/1.1 abc OK\r\n\r\n", "request failed"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "ok"},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial", "partial"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      // An interim answer, and then no final one: the interim one is what came.
      {"HTTP/1.1 102 Processing\r\n\r\n", "102 Processing"},
  };
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 2s);
  for (const auto& c : cases) {
    FakeAnswer answer;
    answer.raw = c.raw;
    platform.Route("GET", "/api/v1/x", answer);
    Result r = RunSend(client, "GET", "/v1/x");
    if (c.wantMessage == "ok") {
      EXPECT_EQ(Json(r), "{}");
    } else if (c.wantMessage.empty()) {
      // The answer came, but its body broke off: the transfer's fault.
      ASSERT_TRUE(r) << c.raw;
      ASSERT_FALSE(r->value) << c.raw;
      EXPECT_EQ(r->value.error().kind(), ErrorKind::kPlatformUnreachable) << c.raw;
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().Message, c.wantMessage) << c.raw;
      EXPECT_EQ(KindOf(r.error()), r.error().Status == 0
                                       ? std::optional(ErrorKind::kPlatformUnreachable)
                                       : std::optional(ErrorKind::kPlatformRefused))
          << c.raw;
    }
  }
}

TEST(Send, InterimAnswersAreSkippedAndSwitchingProtocolsIsAnErrorAnswer) {
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 2s);
  FakeAnswer interim;
  interim.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  platform.Route("GET", "/api/v1/interim", interim);
  EXPECT_EQ(Json(RunSend(client, "GET", "/v1/interim")), "{}");

  FakeAnswer switching;
  switching.raw = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  platform.Route("GET", "/api/v1/switch", switching);
  Result r = RunSend(client, "GET", "/v1/switch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 101);
  EXPECT_EQ(r.error().Error(), "101 Switching Protocols");
}

// Answers mutated at random bytes: whatever arrives ends as an answer or an APIError, in time.
TEST(Send, MutatedAnswersNeverHarmTheClient) {
  const std::string valid =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 41\r\n\r\n"
      R"({"id":"node-1","cpus":[1,2],"ok":true})";
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 2s);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int i = 0; i < 150; ++i) {
    std::string raw = valid;
    for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
      size_t at = next() % raw.size();
      switch (next() % 3) {
        case 0:
          raw[at] = static_cast<char>(next() & 0xff);
          break;
        case 1:
          raw.erase(at, 1 + next() % 8);
          break;
        default:
          raw.insert(at, std::string(1 + next() % 3, static_cast<char>(next() & 0xff)));
      }
      if (raw.empty()) raw = "x";
    }
    FakeAnswer answer;
    answer.raw = raw;
    platform.Route("GET", "/api/v1/x", answer);
    Result r = RunSend(client, "GET", "/v1/x");
    // Without an answer the fault is the transport's; with one, its status is kept.
    if (!r && r.error().Status == 0) {
      EXPECT_EQ(r.error().Message, "request failed") << i;
    }
  }
}

TEST(Send, BoundsEndlessBodies) {
  FakePlatform platform;
  FakeAnswer errorAnswer{500, "E"};
  errorAnswer.endless = "error text ";
  platform.Route("GET", "/api/v1/error", errorAnswer);
  FakeAnswer successAnswer{200, "["};
  successAnswer.endless = "1,";
  platform.Route("GET", "/api/v1/success", successAnswer);
  Client client = MakeClient(platform.BaseURL(), 1500ms);

  Result r = RunSend(client, "GET", "/v1/error");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 500);
  EXPECT_EQ(r.error().Message.size(), kMaxErrorBody - 1);  // trailing space trimmed
  EXPECT_THAT(r.error().Message, StartsWith("Eerror text error"));

  r = RunSend(client, "GET", "/v1/success");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->value);
}

TEST(Send, GetPostAndDeleteDecodeIntoTheDestination) {
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL());
  auto run = [&](auto call) {
    asio::io_context ioc;
    std::optional<std::expected<void, APIError>> out;
    asio::co_spawn(ioc, call(), [&](std::exception_ptr, std::expected<void, APIError> r) {
      out = std::move(r);
    });
    ioc.run();
    return *out;
  };
  RunHealthcheckResponse dest;
  platform.Route("GET", "/api/v1/healthcheck",
                 {200, R"({"id":"node-1","Healthy":true,"time":5,"extra":[1]})"});
  ASSERT_TRUE(run([&] { return client.Get("/v1/healthcheck", {}, dest); }));
  EXPECT_EQ(dest.Id, "node-1");
  EXPECT_TRUE(dest.Healthy);
  EXPECT_EQ(dest.Time, 5);

  // A failed decoding leaves the destination as it was.
  struct Case {
    FakeAnswer answer;
    std::string text;
  } cases[] = {
      {{200, R"({"id":"node-2","healthy":"yes"})"}, ""},
      {{204, ""}, "incomplete JSON"},
  };
  for (const auto& c : cases) {
    platform.Route("POST", "/api/v1/healthcheck", c.answer);
    auto r = run([&] { return client.Post("/v1/healthcheck", {}, "{}", dest); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Status, c.answer.status);
    EXPECT_EQ(r.error().Message, "decoding response");
    EXPECT_THAT(r.error().Error(), HasSubstr(c.text));
    EXPECT_EQ(KindOf(r.error()), ErrorKind::kBadAnswer);
    EXPECT_EQ(dest.Id, "node-1");
  }

  platform.Route("DELETE", "/api/v1/healthcheck", {404, R"({"code":404,"message":"gone"})"});
  auto r = run([&] { return client.Delete("/v1/healthcheck", {}, dest); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "gone");
}

// ---- Records handed on as written ----

struct Probe {
  std::string Id;
  int64_t N = 0;
  double W = 0;
  std::optional<std::string> Note;
};
struct Wide {
  std::optional<std::vector<int64_t>> Items;
};

}  // namespace
}  // namespace zrv::api

template <>
struct zrv::util::JsonFields<zrv::api::Probe> {
  using P = zrv::api::Probe;
  static constexpr auto fields = std::make_tuple(Field("id", &P::Id), Field("n", &P::N),
                                                 Field("w", &P::W), Field("note", &P::Note));
};

template <>
struct zrv::util::JsonFields<zrv::api::Wide> {
  static constexpr auto fields = std::make_tuple(Field("items", &zrv::api::Wide::Items));
};

namespace zrv::api {
namespace {

template <class T>
std::expected<T, APIError> RunGet(const Client& client) {
  asio::io_context ioc;
  std::optional<std::expected<T, APIError>> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::expected<T, APIError>> {
        T dest{};
        if (auto r = co_await client.Get("/v1/probe", {}, dest); !r) {
          co_return std::unexpected(std::move(r.error()));
        }
        co_return dest;
      },
      [&](std::exception_ptr e, std::expected<T, APIError> r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
        ioc.stop();
      });
  ioc.run();
  return std::move(*out);
}

struct AnswerCase {
  std::string raw;
  bool handedBack;  // whether the text itself comes back
};

// Reads each answer as T, then writes it; and as AsWritten<T>, writing only when the text was not
// handed back as it came. Both ways must end alike: the same JSON, or the same error.
template <class T>
void ExpectSameEnds(FakePlatform& platform, const Client& client,
                    const std::vector<AnswerCase>& cases) {
  using Written = std::expected<std::string, APIError>;
  auto describe = [](const Written& r) {
    if (r) return "ok " + *r;
    std::string kind =
        r.error().Unwrap() ? std::to_string(static_cast<int>(r.error().Unwrap()->kind())) : "-";
    return "error " + std::to_string(r.error().Status) + " " + kind + " " + r.error().Error();
  };
  for (const auto& c : cases) {
    FakeAnswer answer;
    answer.raw = c.raw;
    platform.Route("GET", "/api/v1/probe", answer);
    auto decoded = RunGet<T>(client);
    auto passed = RunGet<AsWritten<T>>(client);
    Written viaValue =
        decoded ? Written(*util::ToJson(*decoded)) : std::unexpected(decoded.error());
    Written viaText = passed ? Written(passed->json ? *passed->json : *util::ToJson(passed->value))
                             : std::unexpected(passed.error());
    const std::string label = c.raw.substr(0, 80);
    EXPECT_EQ(describe(viaText), describe(viaValue)) << label;
    EXPECT_EQ(passed && passed->json.has_value(), c.handedBack) << label;
  }
}

// Read as the record, then written; or read as written, and written only when the text was not
// handed back as it came. Both ways must end alike, whatever arrives, with the text handed back
// exactly when it is already what writing gives.
TEST(AsWritten, EndsAsDecodingAndWritingDoesWhateverArrives) {
  const std::string canonical = R"({"id":"p-1","n":42,"w":52.52,"note":null})";
  auto withLength = [](std::string body, size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  auto whole = [&](std::string body) { return withLength(body, body.size()); };
  auto chunked = [](std::vector<std::string> parts) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& p : parts) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", p.size());
      raw += std::string(size) + "\r\n" + p + "\r\n";
    }
    return raw + "0\r\n\r\n";
  };
  const std::string big =
      R"({"id":")" + std::string(kMaxRecordBody, 'x') + R"(","n":1,"w":1,"note":null})";
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 2s);
  ExpectSameEnds<Probe>(
      platform, client,
      {
          {whole(canonical), true},
          {chunked({canonical.substr(0, 7), canonical.substr(7, 20), canonical.substr(27)}), true},
          {whole(R"({"id":"p-1","n":42,"w":52.52,"note":"x y"})"), true},
          {whole(R"({"id":"p-1","n":42,"w":52.52,"note":"R\u0026D\n\"x\""})"), true},
          {whole(R"({"id":"p-1","n":42,"w":52.52,"note":"R&D"})"), false},  // & is escaped
          {whole(R"({ "id":"p-1","n":42,"w":52.52,"note":null})"), false},
          {whole(canonical + "\n"), false},
          {whole(canonical + "garbage"), false},
          {chunked({canonical, "  ", "more"}), false},
          {whole(R"({"n":42,"id":"p-1","w":52.520,"extra":[1],"note":null})"), false},
          {whole(R"({"id":5,"n":42,"w":52.52,"note":null})"), false},
          {whole(R"({"id":"p-1","n":4.2,"w":52.52,"note":null})"), false},
          {whole(R"({"id":"p-1" x)"), false},
          {whole(""), false},
          {whole("null"), false},
          {withLength(canonical.substr(0, 20), 100), false},     // broken off mid-text
          {withLength(R"({"id":"p-1" x)", 100), false},          // a wrong byte, then broken off
          {withLength(canonical, canonical.size() + 10), true},  // whole text, then cut off
          {whole(big), false},                                   // beyond the record cap
          {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", false},
      });
  // Lists, read element by element the long way.
  using List = std::optional<std::vector<Probe>>;
  const std::string list = "[" + canonical + "," + canonical + "]";
  std::string longList = "[" + canonical;  // longer than text is kept unparsed
  while (longList.size() < (5u << 20)) longList += "," + canonical;
  longList += "]";
  ExpectSameEnds<List>(
      platform, client,
      {
          {whole(list), true},
          {whole("[]"), true},
          {whole("null"), true},
          {chunked({list.substr(0, 30), list.substr(30)}), true},
          {whole("[" + canonical + ", " + canonical + "]"), false},
          {whole(R"([{"id":"a"},{"id":5}])"), false},         // the second element does not decode
          {whole("[" + canonical + "," + canonical), false},  // never closed
          {withLength(list.substr(0, 50), 200), false},
          {whole(list + "[]"), false},
          {whole(longList), false},
      });

  // Past the width a reader takes: a list inside a record fails; a list answer's own elements
  // are not counted.
  std::string items = "[0";
  for (size_t i = 1; i <= kMaxAnswerWidth; ++i) items += ",0";
  items += "]";
  ExpectSameEnds<Wide>(platform, client, {{whole(R"({"items":)" + items + "}"), false}});
  ExpectSameEnds<std::optional<std::vector<int64_t>>>(platform, client, {{whole(items), false}});

  // Past the memory budget for answers, both ways fail alike too.
  const size_t before = SetAnswerMemoryBudget(16);
  ExpectSameEnds<Probe>(platform, client, {{whole(canonical), false}});
  ExpectSameEnds<List>(platform, client, {{whole(list), false}});
  auto limited = RunGet<AsWritten<Probe>>(client);
  SetAnswerMemoryBudget(before);
  ASSERT_FALSE(limited);
  EXPECT_EQ(KindOf(limited.error()), ErrorKind::kLimit);
}

// Text kept unparsed is read on past the end of its value, where parsing along stops at the first
// byte that may not follow it. That reading ahead has a bound of its own, far below the byte cap:
// past it the parser catches up, and reading ends where it would have.
TEST(AsWritten, ReadsOnlyAFewMegabytesAheadOfTheParser) {
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL(), 30s);
  FakeAnswer answer;
  answer.body = R"([{"id":"p-1","n":42,"w":52.52,"note":null}])";
  answer.endless = "x";
  platform.Route("GET", "/api/v1/probe", answer);
  using List = std::optional<std::vector<Probe>>;
  auto decoded = RunGet<List>(client);
  const size_t before = platform.EndlessBytesSent();
  auto passed = RunGet<AsWritten<List>>(client);
  const size_t sent = platform.EndlessBytesSent() - before;
  ASSERT_TRUE(decoded) << decoded.error().Error();
  ASSERT_TRUE(passed) << passed.error().Error();
  EXPECT_FALSE(passed->json);
  EXPECT_EQ(*util::ToJson(passed->value), *util::ToJson(*decoded));
  // What the sockets hold on both sides comes on top of what was read.
  EXPECT_LT(sent, kMaxSuccessBody / 4) << sent;
}

// ---- Redirects ----

FakeAnswer Redirect(unsigned status, std::string location) {
  FakeAnswer a{status, "moved"};
  a.headers = {{"Location", std::move(location)}};
  return a;
}

TEST(Redirects, MethodAndBodyFollowTheStatus) {
  FakePlatform platform;
  platform.Route("GET", "/api/v1/target", {200, R"({"ok":true})"});
  platform.Route("POST", "/api/v1/target", {200, R"({"posted":true})"});
  Client client = MakeClient(platform.BaseURL());
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    platform.ClearRequests();
    platform.Route("POST", "/api/v1/from", Redirect(status, "/api/v1/target"));
    Result r = RunSend(client, "POST", "/v1/from", {}, R"({"n":1})");
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    const RecordedRequest& second = requests[1];
    EXPECT_EQ(second.path, "/api/v1/target");
    if (status == 307 || status == 308) {
      EXPECT_EQ(Json(r), R"({"posted":true})");
      EXPECT_EQ(second.method, "POST");
      EXPECT_EQ(second.body, R"({"n":1})");
      EXPECT_EQ(second.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(Json(r), R"({"ok":true})") << status;
      EXPECT_EQ(second.method, "GET");
      EXPECT_EQ(second.body, "");
      EXPECT_FALSE(second.HasHeader("Content-Type"));
      EXPECT_FALSE(second.HasHeader("Content-Length"));
    }
  }
}

TEST(Redirects, ChainStopsAtTenRequests) {
  FakePlatform platform;
  platform.Handle("GET", "/api/v1/hop", [](const RecordedRequest& req) {
    int n = std::stoi(req.query.substr(2));  // "n=<k>"
    return Redirect(302, "/api/v1/hop?n=" + std::to_string(n + 1));
  });
  Client client = MakeClient(platform.BaseURL());
  Result r = RunSend(client, "GET", "/v1/hop", {{"n", {"1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_THAT(r.error().Error(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kPlatformUnreachable);
  EXPECT_EQ(platform.Requests().size(), 10u);

  // Nine redirects, then the answer: ten requests in all.
  platform.ClearRequests();
  platform.Route("GET", "/api/v1/end", {200, "[]"});
  platform.Handle("GET", "/api/v1/hop", [](const RecordedRequest& req) {
    int n = std::stoi(req.query.substr(2));
    return Redirect(307, n == 9 ? "/api/v1/end" : "/api/v1/hop?n=" + std::to_string(n + 1));
  });
  r = RunSend(client, "GET", "/v1/hop", {{"n", {"1"}}});
  EXPECT_EQ(Json(r), "[]");
  EXPECT_EQ(platform.Requests().size(), 10u);
}

TEST(Redirects, UnusableLocationsAreTransportFaults) {
  FakePlatform platform;
  Client client = MakeClient(platform.BaseURL());
  struct Case {
    std::string location, text;
  } cases[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"http://exa mple/", "failed to parse Location header \"http://exa mple/\""},
  };
  for (const auto& c : cases) {
    platform.Route("GET", "/api/v1/from", Redirect(301, c.location));
    Result r = RunSend(client, "GET", "/v1/from");
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error().Message, "request failed");
    EXPECT_THAT(r.error().Error(), HasSubstr(c.text));
    EXPECT_EQ(KindOf(r.error()), ErrorKind::kPlatformUnreachable);
  }
}

TEST(Redirects, CredentialsAndConfiguredHeadersStayWithTheFirstOrigin) {
  FakePlatform platform, elsewhere;
  const std::string port = std::to_string(platform.Port());
  const std::string otherPort = std::to_string(elsewhere.Port());
  platform.Route("GET", "/api/v1/end", {200, "{}"});
  elsewhere.Route("GET", "/api/v1/end", {200, "{}"});
  util::HeaderSet headers;
  headers.Add("Authorization", "Bearer t");
  headers.Add("X-Api-Key", "k");
  headers.Add("Accept", "text/plain");

  struct Case {
    std::string base;
    std::vector<std::string> hops;  // Location of each redirect, the last leads to /api/v1/end
    std::vector<bool> carried;      // whether each request carried the credentials and headers
  } cases[] = {
      {"http://127.0.0.1:" + port, {"/api/v1/end"}, {true, true}},
      // Scheme and host compare without letter case.
      {"http://127.0.0.1:" + port, {"HTTP://127.0.0.1:" + port + "/api/v1/end"}, {true, true}},
      {"http://127.0.0.1:" + port, {"http://localhost:" + port + "/api/v1/end"}, {true, false}},
      // Another port of the same host is another origin.
      {"http://127.0.0.1:" + port,
       {"http://127.0.0.1:" + otherPort + "/api/v1/end"},
       {true, false}},
      // So is a subdomain.
      {"http://example.test:" + port,
       {"http://api.example.test:" + port + "/api/v1/end"},
       {true, false}},
      // Once dropped, they stay dropped, even back on the first origin.
      {"http://example.test:" + port,
       {"http://other.test:" + port + "/api/v1/h1", "http://example.test:" + port + "/api/v1/end"},
       {true, false, false}},
  };
  for (const auto& c : cases) {
    platform.ClearRequests();
    elsewhere.ClearRequests();
    std::string from = "/api/v1/from";
    for (size_t i = 0; i < c.hops.size(); ++i) {
      platform.Route("GET", i == 0 ? from : "/api/v1/h" + std::to_string(i),
                     Redirect(302, c.hops[i]));
    }
    Client client = MakeClient(c.base, 10s, &headers);
    HttpClient::Options options{.timeout = 10s};
    options.resolve = {"example.test:" + port + ":127.0.0.1",
                       "api.example.test:" + port + ":127.0.0.1",
                       "other.test:" + port + ":127.0.0.1"};
    client.HTTP = std::make_shared<HttpClient>(options);
    EXPECT_EQ(Json(RunSend(client, "GET", "/v1/from")), "{}") << c.hops[0];
    auto requests = platform.Requests();
    for (auto& r : elsewhere.Requests()) requests.push_back(std::move(r));
    ASSERT_EQ(requests.size(), c.carried.size()) << c.hops[0];
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string at = c.hops[0] + " #" + std::to_string(i);
      EXPECT_EQ(requests[i].HasHeader("Authorization"), c.carried[i]) << at;
      EXPECT_EQ(requests[i].HasHeader("X-Api-Key"), c.carried[i]) << at;
      EXPECT_EQ(requests[i].HeaderValues("Accept").size(), c.carried[i] ? 2u : 1u) << at;
      EXPECT_EQ(requests[i].Header("Accept"), "application/json") << at;
    }
  }
}

// ---- TLS ----

TEST(TLS, TrustComesFromTheCAFileOrSkipVerify) {
  FakePlatform platform({.tls = true});
  platform.Route("GET", "/api/v1/x", {200, R"({"tls":true})"});

  Client trusted = MakeClient(platform.BaseURL(), 10s, nullptr, FakePlatform::CAFile());
  EXPECT_EQ(Json(RunSend(trusted, "GET", "/v1/x")), R"({"tls":true})");
  Client byName = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
  EXPECT_EQ(Json(RunSend(byName, "GET", "/v1/x")), R"({"tls":true})");
  Client skipping = MakeClient(platform.BaseURL(), 10s, nullptr, "", true);
  EXPECT_EQ(Json(RunSend(skipping, "GET", "/v1/x")), R"({"tls":true})");

  Client systemRoots = MakeClient(platform.BaseURL());
  Result r = RunSend(systemRoots, "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_EQ(r.error().Status, 0);
  EXPECT_THAT(r.error().Error(), StartsWith("Get \"" + platform.BaseURL() + "/api/v1/x\": "));
}

// ---- Time limit, cancellation, concurrency, proxies, connection reuse ----

TEST(Exchange, TimeLimitCoversTheWholeExchange) {
  FakePlatform platform;
  FakeAnswer slow{200, "{}"};
  slow.delay = 3s;
  platform.Route("GET", "/api/v1/slow", slow);
  Client client = MakeClient(platform.BaseURL(), 200ms);
  auto start = std::chrono::steady_clock::now();
  Result r = RunSend(client, "GET", "/v1/slow");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_THAT(r.error().Error(), HasSubstr("timed out"));
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kPlatformUnreachable);
}

// Between requests the time-limit timer stays set without holding the loop up: a loop with
// nothing left to do ends, and the next request's limit still ends that request.
TEST(Exchange, TheTimeLimitHoldsUpNoLoopThatHasNothingLeftToDo) {
  FakePlatform platform;
  platform.Route("GET", "/api/v1/fast", {200, "{}"});
  FakeAnswer slow{200, "{}"};
  slow.delay = 3s;
  platform.Route("GET", "/api/v1/slow", slow);
  auto sendOn = [](asio::io_context& loop, const Client& client, std::string path) {
    std::optional<Result> out;
    loop.restart();
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          out = co_await client.Send("GET", std::move(path), {}, std::nullopt);
        },
        asio::detached);
    // Runs until the loop has nothing left to do, or for at most 5 s.
    loop.run_for(5s);
    EXPECT_TRUE(loop.stopped()) << "the loop is still held up";
    return out;
  };

  asio::io_context loop;
  Client patient = MakeClient(platform.BaseURL(), 60s);
  auto fast = sendOn(loop, patient, "/v1/fast");
  ASSERT_TRUE(fast && *fast);

  // The timer is still set for the first request's limit, sooner than the second's.
  Client brief = MakeClient(platform.BaseURL(), 1s);
  auto first = sendOn(loop, brief, "/v1/fast");
  ASSERT_TRUE(first && *first);
  auto start = std::chrono::steady_clock::now();
  auto late = sendOn(loop, brief, "/v1/slow");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_THAT(late->error().Error(), ::testing::EndsWith(": timed out after 1s"));
}

// On a new connection or a kept one: a kept one that a cancellation ends before any answer byte
// is not taken for one the platform closed, so the request is not sent again.
TEST(Exchange, CancellationAbortsTheRequest) {
  for (const bool tls : {false, true})
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "tls " << tls << ", kept " << kept);
      FakePlatform platform({.tls = tls});
      FakeAnswer slow{200, "{}"};
      slow.delay = 3s;
      platform.Route("GET", "/api/v1/slow", slow);
      platform.Route("GET", "/api/v1/fast", {200, "{}"});
      Client client = MakeClient(platform.URL("localhost"), 0s, nullptr, FakePlatform::CAFile());

      asio::io_context ioc;
      if (kept) {
        EXPECT_EQ(Json(RunSendOn(ioc, client, "GET", "/v1/fast")), "{}");
        ioc.restart();
      }
      asio::cancellation_signal signal;
      std::optional<Result> out;
      asio::co_spawn(ioc, client.Send("GET", "/v1/slow", {}, std::nullopt),
                     asio::bind_cancellation_slot(
                         signal.slot(), [&](std::exception_ptr, Result r) { out = std::move(r); }));
      asio::steady_timer timer(ioc, 100ms);
      timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
      auto start = std::chrono::steady_clock::now();
      ioc.run();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      ASSERT_TRUE(out && !*out);
      EXPECT_EQ(out->error().Message, "request failed");
      EXPECT_THAT(out->error().Error(), HasSubstr("context canceled"));
      EXPECT_EQ(KindOf(out->error()), ErrorKind::kPlatformUnreachable);
      EXPECT_EQ(platform.RequestCount(), kept ? 2u : 1u);  // sent once, never again
      // The client stays usable.
      EXPECT_EQ(Json(RunSend(client, "GET", "/v1/fast")), "{}");
    }
}

TEST(Exchange, DestroyingTheCallersContextMidRequestIsSafe) {
  FakePlatform platform;
  FakeAnswer slow{200, "{}"};
  slow.delay = 200ms;
  platform.Route("GET", "/api/v1/slow", slow);
  Client client = MakeClient(platform.BaseURL(), 0s);
  bool completed = false;
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, client.Send("GET", "/v1/slow", {}, std::nullopt),
                   [&](std::exception_ptr, Result) { completed = true; });
    ioc.run_for(50ms);
  }
  // Past the answer's time: nothing may reach the destroyed context.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(completed);
  platform.Route("GET", "/api/v1/fast", {200, "{}"});
  EXPECT_EQ(Json(RunSend(client, "GET", "/v1/fast")), "{}");
}

// The same while the request waits for a connection that is still being opened: nothing is left
// behind (the sanitized build's leak check sees it).
TEST(Exchange, DestroyingTheCallersContextWhileAConnectionOpensIsSafe) {
  for (const bool tls : {false, true}) {
    FakePlatform platform({.tls = tls});
    platform.Default({200, "{}"});
    platform.SlowNewConnections(300ms);
    Client client = MakeClient(platform.URL("localhost"), 0s, nullptr, FakePlatform::CAFile());
    bool completed = false;
    {
      asio::io_context ioc;
      asio::co_spawn(ioc, client.Send("GET", "/v1/x", {}, std::nullopt),
                     [&](std::exception_ptr, Result) { completed = true; });
      ioc.run_for(50ms);
    }
    EXPECT_FALSE(completed);
    platform.SlowNewConnections(0ms);
    EXPECT_EQ(Json(RunSend(client, "GET", "/v1/x")), "{}");
  }
}

// And while a burst's TLS handshakes wait for their turns on the loop.
TEST(Exchange, DestroyingTheCallersContextWhileHandshakesWaitIsSafe) {
  FakePlatform platform({.tls = true, .threads = 2});
  platform.Default({200, "{}"});
  Client client = MakeClient(platform.URL("localhost"), 0s, nullptr, FakePlatform::CAFile());
  int completed = 0;
  {
    asio::io_context ioc;
    for (int i = 0; i < 64; ++i) {
      asio::co_spawn(ioc, client.Send("GET", "/v1/x", {}, std::nullopt),
                     [&](std::exception_ptr, Result) { ++completed; });
    }
    ioc.run_for(5ms);  // some handshakes done, most waiting
  }
  EXPECT_LT(completed, 64);
  EXPECT_EQ(Json(RunSend(client, "GET", "/v1/x")), "{}");
}

// Many transfers in flight on one loop run by `threads` threads, over plain connections and over
// TLS, whose handshakes take turns on the loop.
void ManyRequestsInFlight(int threads) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    FakePlatform platform({.tls = tls, .threads = 2});
    platform.Handle("GET", "/api/v1/echo", [](const RecordedRequest& req) {
      FakeAnswer a{200, "{\"q\":\"" + req.query + "\"}"};
      a.delay = 50ms;
      return a;
    });
    Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
    constexpr int kRequests = 200;
    asio::io_context ioc;
    std::atomic<int> good = 0;
    for (int i = 0; i < kRequests; ++i) {
      asio::co_spawn(ioc,
                     client.Send("GET", "/v1/echo", {{"i", {std::to_string(i)}}}, std::nullopt),
                     [&, i](std::exception_ptr, Result r) {
                       if (Json(r) == "{\"q\":\"i=" + std::to_string(i) + "\"}") ++good;
                     });
    }
    std::vector<std::thread> runners;
    for (int t = 1; t < threads; ++t) runners.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& runner : runners) runner.join();
    EXPECT_EQ(good.load(), kRequests);
  }
}

// One thread runs the loop, as in the server.
TEST(Exchange, ManyRequestsInFlightOnOneClient) { ManyRequestsInFlight(1); }

// Or several, whose transfers share the loop's pools.
TEST(Exchange, ManyRequestsInFlightOnALoopOfSeveralThreads) { ManyRequestsInFlight(4); }

TEST(Exchange, IgnoresProxyEnvironment) {
  FakePlatform platform;
  platform.Route("GET", "/api/v1/x", {200, "{}"});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  Client client = MakeClient(platform.BaseURL());
  Result r = RunSend(client, "GET", "/v1/x");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  EXPECT_EQ(Json(r), "{}");
}

TEST(Exchange, ReusesConnectionsAcrossClientsOfTheSameSettings) {
  for (bool tls : {false, true}) {
    FakePlatform platform({.tls = tls});
    asio::io_context loop;  // a serving loop: its pools outlive each call
    platform.Default({200, "{}"});
    Client client = MakeClient(platform.BaseURL(), 10s, nullptr, FakePlatform::CAFile());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}");
    Client copy = client;
    copy.Headers.Set("Authorization", "Bearer other");
    EXPECT_EQ(Json(RunSendOn(loop, copy, "GET", "/v1/y")), "{}");
    // An error answer keeps the connection too.
    platform.Route("GET", "/api/v1/missing", {404, R"({"code":404,"message":"not found"})"});
    EXPECT_FALSE(RunSendOn(loop, client, "GET", "/v1/missing"));
    EXPECT_EQ(platform.Connections(), 1u) << tls;

    // Another client on the same transport (another session's) uses the same pool.
    Client other = MakeClient(platform.BaseURL(), 10s, nullptr, FakePlatform::CAFile());
    other.HTTP = client.HTTP;
    EXPECT_EQ(Json(RunSendOn(loop, other, "GET", "/v1/x")), "{}");
    EXPECT_EQ(platform.Connections(), 1u) << tls;

    // Another transport has a pool of its own.
    Client slower = MakeClient(platform.BaseURL(), 20s, nullptr, FakePlatform::CAFile());
    EXPECT_EQ(Json(RunSendOn(loop, slower, "GET", "/v1/x")), "{}");
    EXPECT_EQ(platform.Connections(), 2u) << tls;
  }
}

// A connection's socket stays watched between transfers, and is let go of as curl closes it: the
// next connection, which often gets the same descriptor number, must be watched anew.
TEST(Exchange, ConnectionsThePlatformClosesAreReplacedOnOneLoop) {
  FakePlatform platform;
  // A little wait, so that each transfer waits on its socket.
  platform.Default({.status = 200, .body = "{}", .delay = 5ms, .close = true});
  Client client = MakeClient(platform.BaseURL(), 2s);
  asio::io_context loop;
  int ok = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto r = co_await client.Send("GET", "/v1/x", {}, std::nullopt);
          EXPECT_EQ(Json(r), "{}") << i;
          ok += r.has_value();
        }
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(platform.Connections(), 20u);
}

// A loop looks a platform's host name up once and keeps the answer for the next requests, also
// when many requests start together before any answer has come.
TEST(Exchange, ALoopLooksAHostNameUpOnce) {
  FakePlatform platform;
  platform.Default({.status = 200, .body = "{}", .close = true});  // a connection each time
  Client client = MakeClient(platform.URL("localhost"), 10s);
  asio::io_context loop;
  const size_t before = Counts().lookups;
  int good = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                   [&](std::exception_ptr, Result r) { good += Json(r) == "{}"; });
  }
  loop.run();
  EXPECT_EQ(good, 20);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}") << i;
  EXPECT_EQ(Counts().lookups - before, 1u);
  EXPECT_EQ(platform.Connections(), 23u);
}

TEST(Exchange, ALoopClosesThePoolOfAClientThatIsGone) {
  FakePlatform platform;
  platform.Default({200, "{}"});
  asio::io_context loop;
  Client keeper = MakeClient(platform.BaseURL(), 10s);
  EXPECT_EQ(Json(RunSendOn(loop, keeper, "GET", "/v1/x")), "{}");
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    // Other settings each time: a transport, and a pool in the loop, of its own.
    Client passing = MakeClient(platform.BaseURL(), std::chrono::seconds(20 + i));
    EXPECT_EQ(Json(RunSendOn(loop, passing, "GET", "/v1/x")), "{}");
  }
  EXPECT_EQ(Json(RunSendOn(loop, keeper, "GET", "/v1/x")), "{}");
  EXPECT_LE(OpenDescriptors(), before + 1);
}

TEST(Exchange, UnreachablePlatformIsATransportFault) {
  Client client = MakeClient("http://127.0.0.1:1");
  Result r = RunSend(client, "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 0);
  EXPECT_EQ(r.error().Message, "request failed");
  EXPECT_THAT(r.error().Error(), StartsWith("Get \"http://127.0.0.1:1/api/v1/x\": "));
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kPlatformUnreachable);

  // The base URL setting is what the transfer layer refuses.
  Client noScheme = MakeClient("no-scheme");
  r = RunSend(noScheme, "GET", "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "creating request");
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kInvalidArgument);
}

TEST(CheckURL, TakesAbsoluteHttpAndHttpsURLsWithAHost) {
  const struct {
    std::string url, refusal;  // empty: taken
  } cases[] = {
      {"http://127.0.0.1:1/api/v1/organizations/org-1", ""},
      {"https://platform.example/zrv/api/v1/x?a=b&c=d+e", ""},
      {"HTTPS://[::1]:8443/api/v1/%2E%2E", ""},
      {"http://user@h:8443/api/", ""},
      {"no-scheme/api/", "parse \"no-scheme/api/\": "},
      {"http://[::1/api/", "parse \"http://[::1/api/\": "},
      {"http://h:99999/api/", "invalid port \"99999\""},
      {"http://h:0/api/", "invalid port \"0\""},
      {"http:/api/", "no host in URL"},
      {"ftp://h/api/", "unsupported protocol scheme \"ftp\""},
      {"http://h/api/v1/a b", "parse \"http://h/api/v1/a b\": "},
      {"http://u:secret@h/a b", "parse \"http://u:***@h/a b\": "},
      // A base URL written without its scheme starts with its user part.
      {"u:secret@h:8443/api/v1/x", "parse \"u:***@h:8443/api/v1/x\": "},
  };
  for (const auto& c : cases) {
    // Whole, and with the start up to "/api/" as one that many URLs share (parsed once): the same
    // answer either way.
    auto checked = HttpClient::CheckURL(c.url, 0);
    const size_t api = c.url.find("/api/");
    if (api != std::string::npos) {
      auto fromStart = HttpClient::CheckURL(c.url, api + 5);
      ASSERT_EQ(fromStart.has_value(), checked.has_value()) << c.url;
      if (!checked) {
        EXPECT_EQ(fromStart.error().text(), checked.error().text());
      }
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.url;
    EXPECT_THAT(checked.error().text(), HasSubstr(c.refusal));
    EXPECT_THAT(checked.error().text(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalidArgument);
  }
}

// ---- TLS ----

TEST(TLS, VerifiesTheHostNameOrAddressAgainstTheSubjectAltName) {
  const struct {
    std::string names;  // the certificate's subjectAltName entries
    std::string host;   // what the base URL names
    std::string fault;  // empty: the handshake passes
  } cases[] = {
      {"IP:127.0.0.1,DNS:localhost", "127.0.0.1", ""},
      {"IP:127.0.0.1,DNS:localhost", "localhost", ""},
      {"DNS:localhost", "127.0.0.1",
       "TLS handshake failed: certificate verify failed (IP address mismatch)"},
      {"IP:127.0.0.1", "localhost",
       "TLS handshake failed: certificate verify failed (hostname mismatch)"},
      {"DNS:elsewhere.example", "localhost",
       "TLS handshake failed: certificate verify failed (hostname mismatch)"},
      // Only the common name says "localhost": refused, as current TLS clients do.
      {"", "localhost", "TLS handshake failed: certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names + " " + c.host);
    FakePlatform platform({.tls = true, .tlsNames = c.names});
    platform.Route("GET", "/api/v1/x", {200, "{}"});
    Result r = RunSend(MakeClient(platform.URL(c.host), 10s, nullptr, FakePlatform::CAFile()),
                       "GET", "/v1/x");
    if (c.fault.empty()) {
      EXPECT_EQ(Json(r), "{}");
      // A name goes as the server name (SNI); an address does not.
      ASSERT_EQ(platform.Requests().size(), 1u);
      EXPECT_EQ(platform.Requests()[0].sni, c.host == "localhost" ? "localhost" : "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Error(), ::testing::EndsWith(": " + c.fault));
      EXPECT_EQ(KindOf(r.error()), ErrorKind::kPlatformUnreachable);
      EXPECT_EQ(platform.RequestCount(), 0u);
    }
    // Without verification any of them is taken.
    EXPECT_EQ(
        Json(RunSend(MakeClient(platform.URL(c.host), 10s, nullptr, "", true), "GET", "/v1/x")),
        "{}");
  }
}

TEST(TLS, SpeaksTls12And13AndResumesSessions) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    FakePlatform platform({.tls = true, .tlsMaxVersion = version});
    // A connection each time, so that each request needs a handshake.
    platform.Default({.status = 200, .body = "{}", .close = true});
    Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
    asio::io_context loop;
    const ConnectionCounts before = Counts();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}");
    EXPECT_EQ(Counts().opened - before.opened, 4u);
    // The first handshake was a full one; the next ones resumed its session.
    EXPECT_EQ(Counts().resumed - before.resumed, 3u);
  }
}

// The time limit covers the TLS handshake: a platform that takes the connection and then says
// nothing fails the request in time.
TEST(TLS, TheTimeLimitCoversTheHandshake) {
  asio::io_context server;
  boost::asio::ip::tcp::acceptor acceptor(server, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket taken(server);
  acceptor.async_accept(taken, [](const boost::system::error_code&) {});
  std::thread serving([&] { server.run(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  Result r = RunSend(MakeClient(base, 300ms, nullptr, FakePlatform::CAFile()), "GET", "/v1/x");
  serving.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Error(), ::testing::EndsWith(": timed out after 300ms"));
}

// ---- The pool ----

// As many connections as the requests in flight need, and each of them kept: a second burst of
// the same size opens none.
TEST(Pool, KeepsAsManyConnectionsAsTheRequestsInFlightNeed) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    FakePlatform platform({.tls = tls, .threads = 2});
    FakeAnswer slowish{200, "{}"};
    slowish.delay = 30ms;
    platform.Default(slowish);
    Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
    asio::io_context loop;
    auto burst = [&](int calls) {
      int good = 0;
      for (int i = 0; i < calls; ++i) {
        asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                       [&](std::exception_ptr, Result r) { good += Json(r) == "{}"; });
      }
      loop.restart();
      loop.run();
      return good;
    };
    EXPECT_EQ(burst(150), 150);
    const size_t opened = platform.Connections();
    EXPECT_GE(opened, 100u);
    EXPECT_EQ(burst(150), 150);
    EXPECT_EQ(platform.Connections(), opened);
  }
}

// A burst far past what the pool holds ends with a connection for each of its requests: those
// past the first few wait for the connection they opened, not for one handed back. A burst that
// comes right after it then finds them all open, even when the platform is slow to take new
// connections. (Had the first burst ended on handed-back connections, the next would find its
// connections still being opened and open as many more.)
TEST(Pool, ABurstEndsWithAConnectionForEachOfItsRequests) {
  FakePlatform platform({.tls = true, .threads = 2});
  platform.Default({200, "{}"});
  Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);  // a serving loop: a burst ends with its last answer
  auto burst = [&](int calls) {
    int good = 0, answered = 0;
    for (int i = 0; i < calls; ++i) {
      asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                     [&](std::exception_ptr, Result r) {
                       ++answered;
                       good += Json(r) == "{}";
                     });
    }
    while (answered < calls) loop.run_one();
    return good;
  };
  ASSERT_EQ(burst(1), 1);  // one connection, idle now
  platform.SlowNewConnections(300ms);
  constexpr int kCalls = 40;
  EXPECT_EQ(burst(kCalls), kCalls);
  EXPECT_EQ(platform.Connections(), size_t{kCalls});
  EXPECT_EQ(burst(kCalls), kCalls);
  EXPECT_EQ(platform.Connections(), size_t{kCalls});
}

// A request that finds no idle connection opens one, but takes a connection another request
// hands back first; the one it opened is kept for the next request.
TEST(Pool, ARequestTakesAConnectionHandedBackBeforeItsOwnIsOpen) {
  FakePlatform platform({.tls = true});
  platform.Handle("GET", "/api/v1/x", [](const RecordedRequest& req) {
    FakeAnswer a{200, "{}"};
    if (req.query == "slow=1") a.delay = 200ms;
    return a;
  });
  Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
  asio::io_context loop;
  std::vector<std::string> done;
  asio::co_spawn(loop, client.Send("GET", "/v1/x", {{"slow", {"1"}}}, std::nullopt),
                 [&](std::exception_ptr, Result r) { done.push_back("slow " + Json(r)); });
  loop.run_for(50ms);  // the slow request is under way on the first connection
  platform.SlowNewConnections(1s);
  asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                 [&](std::exception_ptr, Result r) { done.push_back("fast " + Json(r)); });
  loop.restart();
  loop.run();  // until the second connection has been opened and kept as well
  EXPECT_EQ(done, (std::vector<std::string>{"slow {}", "fast {}"}));
  const auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1u);  // the first one's connection, handed back
  EXPECT_EQ(platform.Connections(), 2u);

  platform.SlowNewConnections(0ms);
  const ConnectionCounts before = Counts();
  EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}");
  EXPECT_EQ(Counts().opened, before.opened);  // a kept connection served it
}

// A connection opened for a request that took another one is kept idle without any exchange on
// it; in TLS 1.3 the server's session tickets wait unread on it. It is still good: the sweep
// keeps it, and a POST, which checks the connection it takes, uses it.
TEST(Pool, AConnectionKeptUnusedStaysGood) {
  for (const int version : {0, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    FakePlatform platform({.tls = version != 0, .tlsMaxVersion = version});
    platform.Handle("GET", "/api/v1/x", [](const RecordedRequest& req) {
      FakeAnswer a{200, "{}"};
      if (req.query == "slow=1") a.delay = 200ms;
      return a;
    });
    platform.Route("POST", "/api/v1/x", {200, "{}"});
    Client client = MakeClient(platform.URL("localhost"), 10s, nullptr, FakePlatform::CAFile());
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);  // a serving loop, which never runs out of work
    int done = 0;
    asio::co_spawn(loop, client.Send("GET", "/v1/x", {{"slow", {"1"}}}, std::nullopt),
                   [&](std::exception_ptr, Result r) { done += Json(r) == "{}"; });
    loop.run_for(50ms);
    platform.SlowNewConnections(400ms);
    asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                   [&](std::exception_ptr, Result r) { done += Json(r) == "{}"; });
    // Both answered on the first connection; the second one is open and idle, and swept once.
    loop.run_for(1800ms);
    ASSERT_EQ(done, 2);
    ASSERT_EQ(platform.Connections(), 2u);
    platform.SlowNewConnections(0ms);
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(loop, client.Send("POST", "/v1/x", {}, std::string("{}")),
                     [&](std::exception_ptr, Result r) { done += Json(r) == "{}"; });
    }
    for (int i = 0; i < 100 && done < 4; ++i) loop.run_for(10ms);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(platform.Connections(), 2u);  // the two kept ones served the two POSTs
  }
}
// A platform that closes kept connections once idle for a while (as many servers do after 30 s)
// fails no call made after that: neither a GET, which may be sent again, nor a POST, which is not.
TEST(Pool, APlatformThatClosesIdleConnectionsFailsNoLaterCall) {
  FakePlatform platform({.threads = 2, .idleTimeout = 200ms});
  FakeAnswer slowish{200, "{}"};
  slowish.delay = 20ms;
  platform.Default(slowish);
  Client client = MakeClient(platform.BaseURL(), 10s);
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);  // a serving loop, which never runs out of work
  auto burst = [&](const char* method) {
    int good = 0;
    for (int i = 0; i < 30; ++i) {
      const std::optional<std::string> body =
          std::string_view(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt;
      asio::co_spawn(loop, client.Send(method, "/v1/x", {}, body),
                     [&](std::exception_ptr, Result r) { good += Json(r) == "{}"; });
    }
    for (int i = 0; i < 300 && good < 30; ++i) loop.run_for(10ms);
    return good;
  };
  for (const char* method : {"GET", "POST", "GET", "POST"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(burst(method), 30);
    // The platform closes every connection meanwhile; the next burst finds them closed or gone.
    loop.run_for(400ms);
  }
  EXPECT_EQ(platform.RequestCount(), 120u);
}

// Past the cap, a connection handed back is closed rather than kept; a kept one is closed once
// unused for the client's idle age.
TEST(Pool, IdleConnectionsAreCappedAndAgeOut) {
  FakePlatform platform({.threads = 2});
  FakeAnswer slowish{200, "{}"};
  slowish.delay = 30ms;
  platform.Default(slowish);
  Client client = MakeClient(platform.BaseURL(), 10s);
  client.HTTP = std::make_shared<HttpClient>(
      HttpClient::Options{.timeout = 10s, .maxIdleConnections = 3, .maxIdleAge = 300ms});
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);  // a serving loop, which never runs out of work
  auto burst = [&](int calls) {
    int good = 0;
    for (int i = 0; i < calls; ++i) {
      asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                     [&](std::exception_ptr, Result r) { good += Json(r) == "{}"; });
    }
    for (int i = 0; i < 300 && good < calls; ++i) loop.run_for(10ms);
    return good;
  };
  EXPECT_EQ(burst(10), 10);
  // Three of the ten were kept: a second burst of ten opens seven.
  ConnectionCounts before = Counts();
  EXPECT_EQ(burst(10), 10);
  EXPECT_EQ(Counts().opened - before.opened, 7u);
  // Used at once, a kept one serves; unused past the age (and the next sweep), none is left.
  before = Counts();
  EXPECT_EQ(burst(1), 1);
  EXPECT_EQ(Counts().opened, before.opened);
  loop.run_for(1500ms);
  EXPECT_EQ(burst(1), 1);
  EXPECT_EQ(Counts().opened - before.opened, 1u);
}

// An idle connection the platform closes is closed here too, without waiting for a next request.
TEST(Pool, AnIdleConnectionThePlatformClosesIsLetGo) {
  std::optional<FakePlatform> platform(std::in_place);
  FakeAnswer answer{200, "{}"};
  answer.delay = 20ms;
  platform->Default(answer);
  Client client = MakeClient(platform->BaseURL(), 10s);
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);  // a serving loop, which never runs out of work
  const size_t before = OpenDescriptors();
  int good = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(loop, client.Send("GET", "/v1/x", {}, std::nullopt),
                   [&](std::exception_ptr, Result r) { good += Json(r) == "{}"; });
  }
  for (int i = 0; i < 200 && good < 20; ++i) loop.run_for(10ms);
  ASSERT_EQ(good, 20);
  EXPECT_GE(OpenDescriptors(), before + 20);
  // The platform closes every idle connection, as servers with a keep-alive limit do.
  platform.reset();
  // Within the pool's next sweep, a second at most.
  for (int i = 0; i < 300 && OpenDescriptors() > before; ++i) loop.run_for(10ms);
  EXPECT_LE(OpenDescriptors(), before);
}

// A kept connection that the platform closed as the request went out: a GET is sent again on a
// new connection; a POST, which the platform may have acted on, is not.
TEST(Pool, AGetIsSentAgainOnceWhenItsKeptConnectionDies) {
  FakePlatform platform;
  std::atomic<int> seen = 0;
  platform.Handle("GET", "/api/v1/x", [&](const RecordedRequest&) {
    FakeAnswer a{200, "{}"};
    a.hangUp = seen++ == 1;  // the second request's connection ends without an answer
    return a;
  });
  platform.Handle("POST", "/api/v1/p", [&](const RecordedRequest&) {
    FakeAnswer a{200, "{}"};
    a.hangUp = seen++ == 4;
    return a;
  });
  Client client = MakeClient(platform.BaseURL(), 10s);
  asio::io_context loop;
  EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}");
  EXPECT_EQ(Json(RunSendOn(loop, client, "GET", "/v1/x")), "{}");
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(platform.Connections(), 2u);

  EXPECT_EQ(Json(RunSendOn(loop, client, "POST", "/v1/p", {}, "{}")), "{}");
  Result r = RunSendOn(loop, client, "POST", "/v1/p", {}, "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Error(), ::testing::EndsWith(": connection closed before the answer"));
  EXPECT_EQ(seen.load(), 5);
}

}  // namespace
}  // namespace zrv::api
