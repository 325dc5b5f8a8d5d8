/*
 * Declares the serve command's flags and turns their parsed values into the configuration the
 * server starts with. Parsing writes each value into a ServeFlags. Many flags also record in an
 * optional that they were typed, because the value alone cannot tell a typed default from an
 * untouched one. RunServe then hands the values and those records to the config functions, which
 * combine them with the environment, and starts serving only when all of them succeed.
 */
#include "cmd/serve.h"

#include <chrono>
#include <limits>
#include <optional>

#include "cmd/command.h"

namespace zrv::cmd {

// Setters registered here keep pointers into flags, so flags must stay in place until parsing is
// over. The flags up to --headers store only their value; the later ones also go through given,
// which notes that they were typed.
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
  // Lets shell completion offer file names for this flag. The lookup cannot be null, as the flag
  // was added just above.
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
      // A rejected value is not recorded as given.
      if (done) note();
      return done;
    };
  };
  // One row for each numeric limit: where the value goes, its flag, default and help, and the
  // optional that records a typed value.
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
    // The full int64 range is allowed, so zero and negative numbers are accepted here and passed
    // on to config::WithEnvLimits.
    serve.AddInt64(c.target, c.name, c.def, c.usage, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max());
    // The two pointers are copied out of the row because the table is gone by the time parsing
    // calls this. With "--max-calls 100" the setter stores 100 in MaxCalls, then this copies it to
    // Given.maxCalls. Without the flag MaxCalls holds 2048 and Given.maxCalls is left untouched.
    given(c.name, [target = c.target, out = c.given] { *out = *target; });
  }
  serve.FindFlag("max-calls-per-credential")->defaultShown = false;
  serve.AddString(&flags.AllowedHosts, "allowed-hosts", "",
                  "Comma-separated Host names (with or without :port) the HTTP servers accept "
                  "besides loopback names, overridable via ALLOWED_HOSTS env var");
  // An empty value typed on purpose also counts: "--allowed-hosts=" records an empty string, which
  // differs from no record at all.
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

  // What a shared service offers, records and listens with; a flag given wins over its variable.
  serve.AddBool(&flags.ReadOnly, "read-only", false,
                "Offer only the tools that do not change the platform (read-only hint), "
                "overridable via READ_ONLY env var");
  // "--read-only=false" records false, so an explicit no can be told from a flag left out.
  given("read-only", [&flags] { flags.GivenExposure.readOnly = flags.ReadOnly; });
  // The text flags share one setup: an empty default, a record when typed, and a last column that
  // says whether completion offers file names.
  const struct {
    std::string* target;
    const char* name;
    const char* usage;
    std::optional<std::string>* given;
    bool file;
  } texts[] = {
      {&flags.Toolsets, "toolsets",
       "Comma-separated tool sets to offer (organization, user, cluster, node, instance; default "
       "all), overridable via TOOLSETS env var",
       &flags.GivenExposure.toolsets, false},
      {&flags.Tools, "tools",
       "Comma-separated tools to offer besides the tool sets (alone: only these), overridable via "
       "TOOLS env var",
       &flags.GivenExposure.tools, false},
      {&flags.ExcludeTools, "exclude-tools",
       "Comma-separated tools never to offer, overridable via EXCLUDE_TOOLS env var",
       &flags.GivenExposure.excludeTools, false},
      {&flags.AuditLog, "audit-log",
       "File to append one JSON line to for every call of a tool that changes the platform (- "
       "for standard error), overridable via AUDIT_LOG env var",
       &flags.GivenExposure.auditLog, true},
      {&flags.ListenTLSCert, "listen-tls-cert",
       "PEM certificate chain for HTTPS on the SSE and HTTP listeners (with --listen-tls-key), "
       "overridable via LISTEN_TLS_CERT env var",
       &flags.GivenExposure.listenTLSCert, true},
      {&flags.ListenTLSKey, "listen-tls-key",
       "PEM private key of --listen-tls-cert, overridable via LISTEN_TLS_KEY env var",
       &flags.GivenExposure.listenTLSKey, true},
  };
  for (const auto& t : texts) {
    serve.AddString(t.target, t.name, "", t.usage);
    serve.FindFlag(t.name)->completesFiles = t.file;
    // As with the counts, the pointers are captured by value and the text is read only after the
    // setter has stored it.
    given(t.name, [target = t.target, out = t.given] { *out = *target; });
  }
  serve.AddString(&flags.OpsAddr, "ops-addr", "",
                  "Operations listen address for /healthz, /readyz and /metrics, empty for none, "
                  "overridable via OPS_ADDR env var");
  given("ops-addr", [&flags] { flags.GivenOps.opsAddr = flags.OpsAddr; });
  serve.AddString(&flags.LogFormat, "log-format", "text",
                  "Log line format, text or json, overridable via LOG_FORMAT env var");
  // Any text is accepted and recorded at this point; parsing does not compare it with the two
  // formats named in the help.
  given("log-format", [&flags] { flags.GivenOps.logFormat = flags.LogFormat; });
  serve.AddBool(&flags.PropagateTraceContext, "propagate-trace-context", false,
                "Send a tool call's W3C traceparent and tracestate on its platform requests, "
                "overridable via PROPAGATE_TRACE_CONTEXT env var");
  given("propagate-trace-context",
        [&flags] { flags.GivenOps.propagateTraceContext = flags.PropagateTraceContext; });
}

// The map compares names byte by byte, so "X-Id" and "x-id" are separate entries and both are
// added, "X-Id" first because the map is walked in sorted order.
util::HeaderSet CustomHeaders(const std::map<std::string, std::string>& pairs) {
  util::HeaderSet headers;
  for (const auto& [key, value] : pairs) headers.Add(key, value);
  return headers;
}

// Builds the configuration in four steps: the base settings, then limits, exposure and operations
// laid over it. The first step that fails ends the run before StartServing is reached, and its
// error goes back to Command::Execute, which prints it with the usage and returns 1.
std::expected<void, util::Error> RunServe(const ServeFlags& flags) {
  auto cfg = config::WithEnvDefaults(
      flags.SSEAddr, flags.HTTPAddr, flags.DisableStdio, flags.BaseURL, flags.TLSSkipVerify,
      flags.TLSCACert, std::chrono::seconds(flags.TimeoutSeconds),
      std::make_shared<const util::HeaderSet>(CustomHeaders(flags.Headers)));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto limits = config::WithEnvLimits(flags.Given);
  if (!limits) return std::unexpected(std::move(limits.error()));
  // Stored only after the check above, since cfg must hold a value and limits must have succeeded
  // before either is dereferenced.
  cfg->limits = std::move(*limits);
  auto exposure = config::WithEnvExposure(flags.GivenExposure);
  if (!exposure) return std::unexpected(std::move(exposure.error()));
  cfg->exposure = std::move(*exposure);
  auto ops = config::WithEnvOperations(flags.GivenOps);
  if (!ops) return std::unexpected(std::move(ops.error()));
  cfg->operations = std::move(*ops);
  // An error from the server itself is returned the same way as a configuration error.
  return StartServing(*cfg);
}

}  // namespace zrv::cmd
