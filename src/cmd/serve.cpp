#include "cmd/serve.h"

#include <chrono>
#include <limits>
#include <optional>

#include "cmd/command.h"

namespace zrv::cmd {

void AddServeFlags(Command& serve, ServeFlags& flags) {
  serve.AddString(&flags.SSEAddr, "sse-addr", ":2222",
                  "SSE server listen address, set to empty string to disable, overridable via "
                  "SSE_ADDR env var");
  serve.AddString(&flags.HTTPAddr, "http-addr", ":2223",
                  "HTTP server listen address, set to empty string to disable, overridable via "
                  "HTTP_ADDR env var");
  serve.AddBool(&flags.DisableStdio, "disable-stdio", false,
                "Disable stdio server, overridable via DISABLE_STDIO env var");
  serve.AddString(&flags.BaseURL, "base-url", "",
                  "Zorvane(R) base URL (e.g., https://192.0.2.10:8443), overridable via BASE_URL "
                  "env var");
  serve.AddBool(&flags.TLSSkipVerify, "tls-skip-verify", false,
                "Skip TLS certificate verification for Zorvane(R) API client. This may make you "
                "vulnerable to man-in-the-middle attacks; overridable via TLS_SKIP_VERIFY env var");
  serve.AddString(&flags.TLSCACert, "tls-ca-cert", "",
                  "Path to PEM file with CA certificate(s) to trust for ZRV API (use instead of "
                  "--tls-skip-verify). Overridable via TLS_CA_CERT env var");
  serve.FindFlag("tls-ca-cert")->completesFiles = true;
  // Whole seconds; the run turns them into a duration of nanoseconds, so the range stops where
  // that count would overflow.
  serve.AddInt64(&flags.TimeoutSeconds, "timeout", 10,
                 "Timeout in seconds for Zorvane(R) API client requests, overridable via TIMEOUT "
                 "env var",
                 -config::kMaxTimeoutSeconds, config::kMaxTimeoutSeconds);
  serve.AddStringToString(&flags.Headers, "headers",
                          "Custom headers to add to each ZRV API request, in key=value format, "
                          "can be specified multiple times");

  // The limits: a value given here wins over the environment, which wins over the default.
  auto given = [&serve](const char* name, auto note) {
    Flag* flag = serve.FindFlag(name);
    flag->set = [set = std::move(flag->set),
                 note](std::string_view v) -> std::expected<void, std::string> {
      auto done = set(v);
      if (done) note();
      return done;
    };
  };
  const struct {
    int64_t* target;
    const char* name;
    int64_t def;
    const char* usage;
    std::optional<int64_t>* given;
  } counts[] = {
      {&flags.SessionIdleTimeout, "session-idle-timeout", 3600,
       "Seconds a session may stay unused before it is released, overridable via "
       "SESSION_IDLE_TIMEOUT env var",
       &flags.Given.sessionIdleTimeout},
      {&flags.MaxSessions, "max-sessions", 10000,
       "Most sessions held at once; past it the least recently used is released, overridable "
       "via MAX_SESSIONS env var",
       &flags.Given.maxSessions},
      {&flags.MaxCallsPerSession, "max-calls-per-session", 64,
       "Most tool calls in flight per session, overridable via MAX_CALLS_PER_SESSION env var",
       &flags.Given.maxCallsPerSession},
      {&flags.MaxCalls, "max-calls", 2048,
       "Most tool calls in flight in the process, overridable via MAX_CALLS env var",
       &flags.Given.maxCalls},
      {&flags.MaxCallsPerCredential, "max-calls-per-credential", 0,
       "Most tool calls in flight for one credential (Authorization value, or none) while "
       "another waits, and its share of the bytes of requests in flight; default a quarter of "
       "--max-calls, overridable via MAX_CALLS_PER_CREDENTIAL env var",
       &flags.Given.maxCallsPerCredential},
  };
  for (const auto& c : counts) {
    serve.AddInt64(c.target, c.name, c.def, c.usage, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max());
    given(c.name, [target = c.target, out = c.given] { *out = *target; });
  }
  serve.FindFlag("max-calls-per-credential")->defaultShown = false;
  serve.AddString(&flags.AllowedHosts, "allowed-hosts", "",
                  "Comma-separated Host names (with or without :port) the HTTP servers accept "
                  "besides loopback names, overridable via ALLOWED_HOSTS env var");
  given("allowed-hosts", [&flags] { flags.Given.allowedHosts = flags.AllowedHosts; });
  serve.AddString(&flags.AllowedOrigins, "allowed-origins", "",
                  "Comma-separated Origins the HTTP servers accept besides loopback origins, "
                  "overridable via ALLOWED_ORIGINS env var");
  given("allowed-origins", [&flags] { flags.Given.allowedOrigins = flags.AllowedOrigins; });
  serve.AddBool(&flags.StdioKeepAuthorization, "stdio-keep-authorization", false,
                "Send the Authorization given with --headers on stdio tool calls (by default they "
                "send none), overridable via STDIO_KEEP_AUTHORIZATION env var");
  given("stdio-keep-authorization",
        [&flags] { flags.Given.stdioKeepAuthorization = flags.StdioKeepAuthorization; });
}

util::HeaderSet CustomHeaders(const std::map<std::string, std::string>& pairs) {
  util::HeaderSet headers;
  for (const auto& [key, value] : pairs) headers.Add(key, value);
  return headers;
}

std::expected<void, util::Error> RunServe(const ServeFlags& flags) {
  auto cfg = config::WithEnvDefaults(
      flags.SSEAddr, flags.HTTPAddr, flags.DisableStdio, flags.BaseURL, flags.TLSSkipVerify,
      flags.TLSCACert, std::chrono::seconds(flags.TimeoutSeconds),
      std::make_shared<const util::HeaderSet>(CustomHeaders(flags.Headers)));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto limits = config::WithEnvLimits(flags.Given);
  if (!limits) return std::unexpected(std::move(limits.error()));
  cfg->limits = std::move(*limits);
  return StartServing(*cfg);
}

}  // namespace zrv::cmd
