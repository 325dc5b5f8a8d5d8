/*
 * Checks how settings from the command line, the environment and the built-in defaults are merged
 * and validated, one resolving function per group of settings. The ConfigEnv fixture clears the
 * listed variables before a test and puts them back afterwards, so the developer's own shell does
 * not decide the result. Most tests walk a table: set the row's variables, resolve, unset them,
 * then compare either the error text or the resolved record. The environment belongs to the whole
 * process, so rows must run one after another. Precedence is not uniform: in the basic settings a
 * boolean variable overrides its flag, while in the later groups a given flag wins.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "fixtures/paths.h"

namespace zrv::config {
namespace {

using namespace std::chrono_literals;

// Clears the variables the configuration reads, and restores them afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  // SetUp removes these and TearDown restores them; without that, a value exported in the shell
  // would leak into rows that expect the variable to be unset.
  static constexpr const char* kNames[] = {"SSE_ADDR",
                                           "HTTP_ADDR",
                                           "DISABLE_STDIO",
                                           "BASE_URL",
                                           "TLS_SKIP_VERIFY",
                                           "TLS_CA_CERT",
                                           "TIMEOUT",
                                           "SESSION_IDLE_TIMEOUT",
                                           "MAX_SESSIONS",
                                           "MAX_CALLS_PER_SESSION",
                                           "MAX_CALLS",
                                           "ALLOWED_HOSTS",
                                           "ALLOWED_ORIGINS",
                                           "READ_ONLY",
                                           "TOOLSETS",
                                           "TOOLS",
                                           "EXCLUDE_TOOLS",
                                           "AUDIT_LOG",
                                           "LISTEN_TLS_CERT",
                                           "LISTEN_TLS_KEY",
                                           "OPS_ADDR",
                                           "LOG_FORMAT",
                                           "PROPAGATE_TRACE_CONTEXT"};
  void SetUp() override {
    for (const char* name : kNames) {
      // The value is copied before unsetenv, which may invalidate the pointer that getenv
      // returned. A variable set to the empty string is saved as well, so it comes back as empty
      // and not as unset.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      // Not saved means it was not set before the test, so it is removed even if the test left a
      // value behind.
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // Filled by SetUp with just the variables that existed. GoogleTest builds a new fixture for each
  // test, so nothing carries over from an earlier one.
  std::map<std::string, std::string> saved_;
};

// The flag-derived values, at the serve command's defaults unless a case says otherwise.
struct Given {
  // Rows fill these by name, and C++ wants designated initializers in declaration order, so moving
  // a field can break the rows below.
  std::string sse = ":2222", http = ":2223";
  bool disableStdio = false;
  // Empty by default, so a row that is to succeed has to supply a base URL here or through
  // BASE_URL.
  std::string baseURL;
  bool skipVerify = false;
  std::string caCert;
  // Being positive, this default keeps TIMEOUT out of play; rows that test the variable set it to
  // zero or below.
  std::chrono::nanoseconds timeout = 10s;
};

// One row of the table: the flag values, the variables set while they are resolved, and what must
// come out.
struct Case {
  const char* name;
  Given given;
  std::map<std::string, std::string> env;
  std::string error;                              // expected error text, or empty for success
  std::function<void(const AppConfig&)> check{};  // on success
};

// Spells out the long argument list in one place. The headers are null here;
// RecordKeepsEveryGivenValue passes real ones.
std::expected<AppConfig, util::Error> Resolve(const Given& g) {
  return WithEnvDefaults(g.sse, g.http, g.disableStdio, g.baseURL, g.skipVerify, g.caCert,
                         g.timeout, nullptr);
}

// A valid URL for rows about some other setting, which would otherwise fail for want of one.
constexpr const char* kURL = "https://192.0.2.10:8443";

// The settings merge by different rules. A non-empty address, base URL or CA path from a flag is
// kept, and only an empty one is filled from its variable. TLS_SKIP_VERIFY and DISABLE_STDIO, when
// not empty, override their flags in both directions. TIMEOUT counts only if the flag is zero or
// negative. A malformed variable is reported alone and at once, whereas validation faults are
// collected and joined with "; " in a fixed order.
TEST_F(ConfigEnv, MergesAndValidates) {
  const Case cases[] = {
      {"nothing given", {}, {}, "BASE_URL is required"},
      {"no transport and no base URL",
       {.sse = "", .http = "", .disableStdio = true},
       {},
       "at least one of SSE_ADDR, HTTP_ADDR, or stdio server must be enabled; BASE_URL is "
       "required"},
      {"flag defaults keep their value",
       {.baseURL = kURL},
       {{"SSE_ADDR", ":9001"}, {"HTTP_ADDR", ":9002"}},
       "",
       [](auto& c) {
         // A default cannot be told from a typed value here: ":2222" is not empty, so SSE_ADDR is
         // ignored.
         EXPECT_EQ(c.SSEAddr, ":2222");
         EXPECT_EQ(c.HTTPAddr, ":2223");
       }},
      {"empty addresses filled from the environment",
       {.sse = "", .http = "", .baseURL = kURL},
       {{"SSE_ADDR", ":9001"}, {"HTTP_ADDR", ":9002"}},
       "",
       [](auto& c) {
         // Empty flags leave room for the variables. With those unset too, the address would stay
         // empty and the server disabled.
         EXPECT_EQ(c.SSEAddr, ":9001");
         EXPECT_EQ(c.HTTPAddr, ":9002");
       }},
      {"empty variables count as unset",
       {.sse = ""},
       {{"SSE_ADDR", ""}, {"BASE_URL", ""}, {"TLS_SKIP_VERIFY", ""}, {"TIMEOUT", ""}},
       "BASE_URL is required"},
      {"base URL and CA path from the environment",
       {},
       {{"BASE_URL", "http://platform:8080/"}, {"TLS_CA_CERT", "/"}},
       "",
       [](auto& c) {
         // The trailing slash is kept; the URL is stored as it was given.
         EXPECT_EQ(c.ZRVBaseURL, "http://platform:8080/");
         EXPECT_EQ(c.ZRVCACertPath, "/");  // a directory exists: only existence is checked
       }},
      {"base URL flag wins",
       {.baseURL = kURL},
       {{"BASE_URL", "http://other"}},
       "",
       [](auto& c) { EXPECT_EQ(c.ZRVBaseURL, kURL); }},
      {"TLS_SKIP_VERIFY false turns the flag off",
       {.baseURL = kURL, .skipVerify = true},
       {{"TLS_SKIP_VERIFY", "false"}},
       "",
       [](auto& c) { EXPECT_FALSE(c.ZRVInsecureTLS); }},
      {"TLS_SKIP_VERIFY 1 turns it on",
       {.baseURL = kURL},
       {{"TLS_SKIP_VERIFY", "1"}},
       "",
       [](auto& c) { EXPECT_TRUE(c.ZRVInsecureTLS); }},
      {"DISABLE_STDIO overrides both ways",
       {.disableStdio = true, .baseURL = kURL},
       {{"DISABLE_STDIO", "F"}},
       "",
       [](auto& c) { EXPECT_FALSE(c.DisableStdio); }},
      {"malformed TLS_SKIP_VERIFY hides every other fault",
       {},
       {{"TLS_SKIP_VERIFY", "yes"}},
       "invalid TLS_SKIP_VERIFY: yes"},
      {"TLS_SKIP_VERIFY is read before DISABLE_STDIO",
       {},
       {{"TLS_SKIP_VERIFY", "yes"}, {"DISABLE_STDIO", "no"}},
       "invalid TLS_SKIP_VERIFY: yes"},
      {"malformed DISABLE_STDIO", {}, {{"DISABLE_STDIO", "on"}}, "invalid DISABLE_STDIO: on"},
      {"positive timeout flag ignores TIMEOUT",
       {.baseURL = kURL},
       {{"TIMEOUT", "30"}},
       "",
       [](auto& c) { EXPECT_EQ(c.ZRVDefaultTimeout, 10s); }},
      {"zero timeout flag takes TIMEOUT",
       {.baseURL = kURL, .timeout = 0s},
       {{"TIMEOUT", "30"}},
       "",
       [](auto& c) { EXPECT_EQ(c.ZRVDefaultTimeout, 30s); }},
      {"TIMEOUT with a plus sign",
       {.baseURL = kURL, .timeout = -1s},
       {{"TIMEOUT", "+5"}},
       "",
       [](auto& c) { EXPECT_EQ(c.ZRVDefaultTimeout, 5s); }},
      {"TIMEOUT zero", {.timeout = 0s}, {{"TIMEOUT", "0"}}, "invalid TIMEOUT: 0"},
      {"TIMEOUT negative", {.timeout = 0s}, {{"TIMEOUT", "-3"}}, "invalid TIMEOUT: -3"},
      {"TIMEOUT not base 10", {.timeout = 0s}, {{"TIMEOUT", "0x10"}}, "invalid TIMEOUT: 0x10"},
      {"TIMEOUT with spaces", {.timeout = 0s}, {{"TIMEOUT", " 5"}}, "invalid TIMEOUT:  5"},
      {"TIMEOUT past the duration's range",
       {.timeout = 0s},
       {{"TIMEOUT", "9223372037"}},
       "invalid TIMEOUT: 9223372037"},
      {"TIMEOUT at the duration's limit",
       {.baseURL = kURL, .timeout = 0s},
       {{"TIMEOUT", "9223372036"}},
       "",
       [](auto& c) { EXPECT_EQ(c.ZRVDefaultTimeout, 9223372036s); }},
      {"no timeout at all", {.baseURL = kURL, .timeout = 0s}, {}, "TIMEOUT must be > 0 (seconds)"},
      {"missing CA file with skip-verify",
       {.baseURL = kURL, .skipVerify = true, .caCert = "/nonexistent/ca.pem"},
       {},
       "TLS_CA_CERT points to invalid path: stat /nonexistent/ca.pem: no such file or "
       "directory; only one of TLS_SKIP_VERIFY or TLS_CA_CERT may be set"},
      {"every validation fault together",
       {.sse = "", .http = "", .disableStdio = true, .caCert = "/nonexistent", .timeout = 0s},
       {{"TLS_SKIP_VERIFY", "true"}},
       "at least one of SSE_ADDR, HTTP_ADDR, or stdio server must be enabled; BASE_URL is "
       "required; TLS_CA_CERT points to invalid path: stat /nonexistent: no such file or "
       "directory; only one of TLS_SKIP_VERIFY or TLS_CA_CERT may be set; TIMEOUT must be > 0 "
       "(seconds)"},
      {"address and port without a scheme",
       {.baseURL = "10.0.0.1:8006"},
       {},
       R"(BASE_URL is invalid: parse "10.0.0.1:8006": invalid URI for request)"},
      {"relative path",
       {.baseURL = "api/v1"},
       {},
       R"(BASE_URL is invalid: parse "api/v1": invalid URI for request)"},
      {"password of a URL that does not parse is masked",
       {.baseURL = "http://admin:s3cret@[::1:8006/api"},
       {},
       R"(BASE_URL is invalid: parse "http://admin:***@[::1:8006/api": mismatch)"},
      {"word of letters and a colon passes", {.baseURL = "localhost:8006"}, {}, ""},
      {"absolute path passes", {.baseURL = "/api"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = Resolve(c.given);
    // Unset before the comparisons, so the next row starts clean and the check below sees only
    // what the record itself holds.
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // Some rows ask only for success and leave check empty; calling an empty std::function would
      // throw.
      if (c.check) c.check(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      // The same kind for a malformed variable and for joined validation faults, so callers can
      // tell bad configuration from other errors without reading the text.
      EXPECT_EQ(got.error().kind(), util::ErrorKind::kInvalidArgument);
    }
  }
}

// These URLs fail in the parser for different reasons. Only the frame around the parser's message
// is fixed here, not its wording.
TEST_F(ConfigEnv, MalformedURLsCarryTheParserText) {
  for (const char* url : {"https://a b", "http://[::1", "ht%tp://x", "/a b"}) {
    auto got = Resolve({.baseURL = url});
    ASSERT_FALSE(got) << url;
    std::string prefix = std::string("BASE_URL is invalid: parse \"") + url + "\": ";
    // One fault only: no other message joined to it.
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    // Something must follow the prefix, so an error without the parser's reason fails the test.
    EXPECT_GT(text.size(), prefix.size());
    EXPECT_EQ(text.find("; "), std::string::npos) << text;
  }
}

TEST_F(ConfigEnv, RecordKeepsEveryGivenValue) {
  auto headers = std::make_shared<util::HeaderSet>();
  headers->Add("x-api-key", "k");
  // The path has to exist to pass validation, and this file is there in any source tree. That it
  // holds no certificate does not matter, since its content is not examined at this stage.
  std::string ca = std::string(zrv::testing::SourceDir()) + "/CMakeLists.txt";
  auto got = WithEnvDefaults("127.0.0.1:1", "", true, kURL, false, ca, 3s, headers);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->SSEAddr, "127.0.0.1:1");
  // An empty HTTP address is accepted because the SSE address is set: one enabled transport is
  // enough.
  EXPECT_EQ(got->HTTPAddr, "");
  EXPECT_TRUE(got->DisableStdio);
  EXPECT_EQ(got->ZRVBaseURL, kURL);
  EXPECT_EQ(got->ZRVCACertPath, ca);
  EXPECT_EQ(got->ZRVDefaultTimeout, 3s);
  EXPECT_EQ(got->ZRVCustomHeaders, headers);  // shared, not copied
}

// The limits: a flag given on the command line wins, else a non-empty variable, else the
// default; every count must be above zero.
TEST_F(ConfigEnv, LimitsComeFromFlagsThenEnvironmentThenDefaults) {
  using Limits = AppConfig::Limits;
  // Here a null check, not the error text, marks a row that must fail. This lets the last row
  // leave its error empty and have the loop supply the long joined message.
  const struct {
    const char* name;
    GivenLimits given;
    std::map<std::string, std::string> env;
    std::string error;
    std::function<void(const Limits&)> check{};
  } cases[] = {
      {"defaults",
       {},
       {},
       "",
       [](const Limits& l) {
         EXPECT_EQ(l.SessionIdleTimeoutSeconds, 3600);
         EXPECT_EQ(l.MaxSessions, 10000);
         EXPECT_EQ(l.MaxCallsPerSession, 64);
         EXPECT_EQ(l.MaxCalls, 2048);
         // No share was given, so it is a quarter of MaxCalls: 2048 / 4 = 512.
         EXPECT_EQ(l.MaxCallsPerCredential, 512);
         EXPECT_TRUE(l.AllowedHosts.empty());
         EXPECT_TRUE(l.AllowedOrigins.empty());
       }},
      {"environment",
       {},
       {{"SESSION_IDLE_TIMEOUT", "60"},
        {"MAX_SESSIONS", "+5"},
        {"MAX_CALLS_PER_SESSION", "2"},
        {"MAX_CALLS", "3"},
        {"ALLOWED_HOSTS", "mcp.example.com, mcp.example.com:8443,,"},
        {"ALLOWED_ORIGINS", "https://app.example.com"}},
       "",
       [](const Limits& l) {
         EXPECT_EQ(l.SessionIdleTimeoutSeconds, 60);
         // A leading plus sign is accepted, as it is for TIMEOUT.
         EXPECT_EQ(l.MaxSessions, 5);
         EXPECT_EQ(l.MaxCallsPerSession, 2);
         EXPECT_EQ(l.MaxCalls, 3);
         EXPECT_EQ(l.MaxCallsPerCredential, 1);  // a quarter, at least one
         // The list is split at commas, the space after the first one is trimmed, and the empty
         // items left by ",," are dropped.
         EXPECT_EQ(l.AllowedHosts,
                   (std::vector<std::string>{"mcp.example.com", "mcp.example.com:8443"}));
         EXPECT_EQ(l.AllowedOrigins, std::vector<std::string>{"https://app.example.com"});
       }},
      {"flags win, even empty ones",
       {.maxCalls = 7, .allowedHosts = ""},
       {{"MAX_CALLS", "3"}, {"ALLOWED_HOSTS", "a"}, {"MAX_SESSIONS", ""}},
       "",
       [](const Limits& l) {
         // Both sources are set, 7 by flag and 3 by variable, and the flag wins.
         EXPECT_EQ(l.MaxCalls, 7);
         // MAX_SESSIONS is set but empty, which counts as unset, so the default applies instead of
         // a parse error.
         EXPECT_EQ(l.MaxSessions, 10000);
         // An empty flag is still a given one: it hides ALLOWED_HOSTS and yields an empty list. A
         // user can clear an inherited value this way.
         EXPECT_TRUE(l.AllowedHosts.empty());
       }},
      {"a share per credential",
       {.maxCalls = 100},
       {{"MAX_CALLS_PER_CREDENTIAL", "30"}},
       "",
       [](const Limits& l) {
         EXPECT_EQ(l.MaxCalls, 100);
         // An explicit share replaces the derived one, which would be 100 / 4 = 25.
         EXPECT_EQ(l.MaxCallsPerCredential, 30);
       }},
      {"a share per credential above zero",
       {.maxCallsPerCredential = 0},
       {},
       "MAX_CALLS_PER_CREDENTIAL must be > 0",
       nullptr},
      // Past this the timeout, held in nanoseconds, would overflow and release every session.
      {"idle timeout at its bound",
       {.sessionIdleTimeout = 9223372036},
       {},
       "",
       [](const Limits& l) { EXPECT_EQ(l.SessionIdleTimeoutSeconds, 9223372036); }},
      {"idle timeout past its bound",
       {},
       {{"SESSION_IDLE_TIMEOUT", "9223372037"}},
       "SESSION_IDLE_TIMEOUT must be at most 9223372036 (seconds)",
       nullptr},
      {"malformed variable", {}, {{"MAX_CALLS", "many"}}, "invalid MAX_CALLS: many"},
      {"malformed variable", {}, {{"MAX_SESSIONS", "1e3"}}, "invalid MAX_SESSIONS: 1e3"},
      {"counts above zero",
       {.sessionIdleTimeout = 0, .maxCallsPerSession = -1},
       {{"MAX_CALLS", "0"}},
       "",
       nullptr},
  };
  // As in the first table, each row's variables exist only while the function under test runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = WithEnvLimits(c.given);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    if (!c.check) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), util::ErrorKind::kInvalidArgument);
      // The message for the last row: three faults from two flags and one variable, reported
      // together. MAX_CALLS_PER_CREDENTIAL is not among them, because the share derived from a
      // MAX_CALLS of 0 is raised to one.
      EXPECT_EQ(got.error().text(), c.error.empty() ? "SESSION_IDLE_TIMEOUT must be > 0; "
                                                      "MAX_CALLS_PER_SESSION must be > 0; "
                                                      "MAX_CALLS must be > 0"
                                                    : c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      c.check(*got);
    }
  }
}

// A flag that was given wins even if it is empty or false, unlike the basic booleans, where the
// variable overrides the flag. The listener's certificate and key must come as a pair: either one
// alone is an error, whether it came from a flag or from the environment, and the text names both
// variables.
TEST_F(ConfigEnv, ExposureFromFlagsThenTheEnvironment) {
  using Exposure = AppConfig::Exposure;
  // A null check marks a row that must fail with the given error, as in the limits table.
  struct Case {
    const char* name;
    GivenExposure given;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // when check is null
    std::function<void(const Exposure&)> check;
  } cases[] = {
      {"defaults change nothing",
       {},
       {},
       "",
       [](const Exposure& e) {
         EXPECT_FALSE(e.ReadOnly);
         // Unset, not an empty list: no choice of toolsets was made.
         EXPECT_FALSE(e.Toolsets);
         EXPECT_FALSE(e.Tools);
         EXPECT_TRUE(e.ExcludeTools.empty());
         EXPECT_EQ(e.AuditLog, "");
         EXPECT_EQ(e.ListenTLSCert, "");
       }},
      {"from the environment",
       {},
       {{"READ_ONLY", "1"},
        {"TOOLSETS", " node,,user "},
        {"TOOLS", ","},
        {"AUDIT_LOG", "-"},
        {"LISTEN_TLS_CERT", "c.pem"},
        {"LISTEN_TLS_KEY", "k.pem"}},
       "",
       [](const Exposure& e) {
         EXPECT_TRUE(e.ReadOnly);
         // Spaces around a name are trimmed and the empty item between the two commas is skipped,
         // so " node,,user " names two toolsets.
         EXPECT_EQ(e.Toolsets, (std::vector<std::string>{"node", "user"}));
         EXPECT_FALSE(e.Tools);  // a list naming nothing is not given
         EXPECT_EQ(e.AuditLog, "-");
         EXPECT_EQ(e.ListenTLSKey, "k.pem");
       }},
      {"flags win, even empty or false ones",
       {.readOnly = false, .toolsets = "", .auditLog = ""},
       {{"READ_ONLY", "true"}, {"TOOLSETS", "node"}, {"AUDIT_LOG", "/tmp/a"}},
       "",
       [](const Exposure& e) {
         // The given false hides READ_ONLY=true. This works only because the given value can also
         // be unset; a plain bool could not tell false from not given.
         EXPECT_FALSE(e.ReadOnly);
         // The empty flag hides TOOLSETS=node, and a list that names nothing resolves to unset, so
         // no restriction from the environment remains.
         EXPECT_FALSE(e.Toolsets);
         EXPECT_EQ(e.AuditLog, "");
       }},
      {"malformed boolean", {}, {{"READ_ONLY", "yes"}}, "invalid READ_ONLY: yes", nullptr},
      {"certificate without key",
       {.listenTLSCert = "c.pem"},
       {},
       "LISTEN_TLS_CERT is set without LISTEN_TLS_KEY",
       nullptr},
      {"key without certificate",
       {},
       {{"LISTEN_TLS_KEY", "k.pem"}},
       "LISTEN_TLS_KEY is set without LISTEN_TLS_CERT",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = WithEnvExposure(c.given);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    if (!c.check) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      c.check(*got);
    }
  }
}

// The operations settings: off by default; a flag wins over its variable, even an empty one.
TEST_F(ConfigEnv, OperationsComeFromFlagsThenEnvironmentAndAreOffByDefault) {
  using Ops = AppConfig::Operations;
  // In this table the error text decides: a row with an empty one must succeed and needs a check,
  // since the loop calls it without testing for null.
  const struct {
    const char* name;
    GivenOperations given;
    std::map<std::string, std::string> env;
    std::string error;  // empty: success, and check holds
    std::function<void(const Ops&)> check{};
  } cases[] = {
      {"defaults",
       {},
       {},
       "",
       [](const Ops& o) {
         EXPECT_EQ(o.OpsAddr, "");
         EXPECT_FALSE(o.JSONLogs);
         EXPECT_FALSE(o.PropagateTraceContext);
       }},
      {"environment",
       {},
       {{"OPS_ADDR", ":9464"}, {"LOG_FORMAT", "json"}, {"PROPAGATE_TRACE_CONTEXT", "true"}},
       "",
       [](const Ops& o) {
         EXPECT_EQ(o.OpsAddr, ":9464");
         // The format name is reduced to a switch: "json" turns it on and "text" off. The match is
         // exact, so "JSON" in capitals is refused, as is "yaml".
         EXPECT_TRUE(o.JSONLogs);
         EXPECT_TRUE(o.PropagateTraceContext);
       }},
      {"flags win",
       {.opsAddr = "", .logFormat = "text", .propagateTraceContext = false},
       {{"OPS_ADDR", ":9464"}, {"LOG_FORMAT", "json"}, {"PROPAGATE_TRACE_CONTEXT", "1"}},
       "",
       [](const Ops& o) {
         // The empty flag hides OPS_ADDR, so the operations address can be turned off even where
         // the environment sets one.
         EXPECT_EQ(o.OpsAddr, "");
         EXPECT_FALSE(o.JSONLogs);
         // A given false beats the variable's "1", just as for the read-only switch.
         EXPECT_FALSE(o.PropagateTraceContext);
       }},
      {"unknown format", {.logFormat = "yaml"}, {}, "LOG_FORMAT must be text or json"},
      {"unknown format", {}, {{"LOG_FORMAT", "JSON"}}, "LOG_FORMAT must be text or json"},
      {"malformed switch",
       {},
       {{"PROPAGATE_TRACE_CONTEXT", "yes"}},
       "invalid PROPAGATE_TRACE_CONTEXT: yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = WithEnvOperations(c.given);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    // Malformed and disallowed values both land here and must carry the invalid-argument kind.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), util::ErrorKind::kInvalidArgument);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      c.check(*got);
    }
  }
}

// Fixes the format that the joined errors above rely on: messages keep their order with "; "
// between them, a single one stands without a separator, and an empty list still yields a
// non-empty text.
TEST(ValidationError, TextAndKind) {
  EXPECT_EQ(validationError({}).text(), "validation failed");
  EXPECT_EQ(validationError({"a"}).text(), "a");
  EXPECT_EQ(validationError({"a", "b", "c"}).text(), "a; b; c");
  EXPECT_EQ(validationError({"a"}).kind(), util::ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace zrv::config
