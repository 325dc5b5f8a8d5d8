#pragma once

// The process's settings: the record the serve command resolves from its flags and the
// environment, and hands to what reads it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/header_set.h"

namespace zrv::config {

struct AppConfig {
  std::string SSEAddr;   // empty: the SSE transport is off
  std::string HTTPAddr;  // empty: the streamable HTTP transport is off
  bool DisableStdio = false;
  std::string ZRVBaseURL;
  bool ZRVInsecureTLS = false;
  std::string ZRVCACertPath;  // empty: none
  std::chrono::nanoseconds ZRVDefaultTimeout{0};
  // Shared by every copy of the record and read-only once WithEnvDefaults returns; may be null.
  std::shared_ptr<const util::HeaderSet> ZRVCustomHeaders;

  // What one client may make the process hold.
  struct Limits {
    int64_t SessionIdleTimeoutSeconds = 3600;  // a session unused this long is released
    int64_t MaxSessions = 10000;               // past it the least recently used is released
    int64_t MaxCallsPerSession = 64;           // tool calls in flight per session
    int64_t MaxCalls = 2048;                   // tool calls in flight in the process
    // Tool calls in flight, and the share of the request byte budget, one credential may hold
    // while another wants some; resolved to a quarter of MaxCalls unless given.
    int64_t MaxCallsPerCredential = 512;
    std::vector<std::string> AllowedHosts;    // extra Host names ("name" or "name:port")
    std::vector<std::string> AllowedOrigins;  // extra Origins
    // Not a limit, but resolved the same way: stdio calls act with the Authorization of the
    // configured headers. Off, stdio calls carry no Authorization.
    bool StdioKeepAuthorization = false;
  };
  Limits limits;

  // What a shared service offers, records and listens with. Every field at its default changes
  // nothing on any transport.
  struct Exposure {
    bool ReadOnly = false;  // only the tools whose read-only hint is true
    // The tool sets and single tools offered; nothing given offers every set, while tools given
    // alone offer just themselves. Items are trimmed and the empty ones dropped.
    std::optional<std::vector<std::string>> Toolsets;
    std::optional<std::vector<std::string>> Tools;
    std::vector<std::string> ExcludeTools;    // taken away last
    std::string AuditLog;                     // empty: off; "-": standard error
    std::string ListenTLSCert, ListenTLSKey;  // both or neither; the HTTP listeners serve HTTPS
  };
  Exposure exposure;
  // What the process shows of itself. Every setting off by default.
  struct Operations {
    std::string OpsAddr;                 // the operations listener (probes, metrics); empty: off
    bool JSONLogs = false;               // log lines as JSON objects; off: the text lines
    bool PropagateTraceContext = false;  // a call's W3C trace context goes on to the platform
  };
  Operations operations;
};

// The limits given as flags on the command line; what is not given comes from the environment
// (SESSION_IDLE_TIMEOUT, MAX_SESSIONS, MAX_CALLS_PER_SESSION, MAX_CALLS, MAX_CALLS_PER_CREDENTIAL,
// ALLOWED_HOSTS, ALLOWED_ORIGINS, STDIO_KEEP_AUTHORIZATION; empty counts as unset), else from the
// defaults (MAX_CALLS_PER_CREDENTIAL: a quarter of MAX_CALLS, at least 1).
struct GivenLimits {
  std::optional<int64_t> sessionIdleTimeout, maxSessions, maxCallsPerSession, maxCalls;
  std::optional<int64_t> maxCallsPerCredential;
  std::optional<std::string> allowedHosts, allowedOrigins;  // comma-separated
  std::optional<bool> stdioKeepAuthorization;
};

// The exposure settings given as flags on the command line; what is not given comes from the
// environment (READ_ONLY, TOOLSETS, TOOLS, EXCLUDE_TOOLS, AUDIT_LOG, LISTEN_TLS_CERT,
// LISTEN_TLS_KEY; empty counts as unset).
struct GivenExposure {
  std::optional<bool> readOnly;
  std::optional<std::string> toolsets, tools, excludeTools;  // comma-separated
  std::optional<std::string> auditLog, listenTLSCert, listenTLSKey;
};

// Resolves the exposure settings. A malformed READ_ONLY ends the call with "invalid READ_ONLY:
// value"; a TLS certificate without its key, or the other way round, is reported as a fault.
// Which names a list may hold, and whether the files can be used, the serve run checks before
// anything listens.
std::expected<AppConfig::Exposure, util::Error> WithEnvExposure(const GivenExposure& given);

// A comma-separated list: items trimmed of spaces, the empty ones dropped.
std::vector<std::string> SplitList(std::string_view text);

// Resolves the limits. A malformed variable ends the call with "invalid NAME: value"; otherwise
// every count that is not > 0, and an idle timeout past kMaxTimeoutSeconds, is reported
// together, as WithEnvDefaults reports its faults.
std::expected<AppConfig::Limits, util::Error> WithEnvLimits(const GivenLimits& given);

// The operations settings given as flags; what is not given comes from OPS_ADDR, LOG_FORMAT and
// PROPAGATE_TRACE_CONTEXT (empty counts as unset), else from the defaults.
struct GivenOperations {
  std::optional<std::string> opsAddr, logFormat;
  std::optional<bool> propagateTraceContext;
};

// Resolves the operations settings: a malformed variable is "invalid NAME: value", and a log
// format other than text or json is "LOG_FORMAT must be text or json".
std::expected<AppConfig::Operations, util::Error> WithEnvOperations(const GivenOperations& given);

// Every fault found in a configuration, in the order found, as one kInvalidArgument error:
// "validation failed" when there is none, else the faults joined by "; ".
util::Error validationError(const std::vector<std::string>& msgs);

// Fills empty settings from the environment (SSE_ADDR, HTTP_ADDR, BASE_URL, TLS_CA_CERT), lets
// TLS_SKIP_VERIFY and DISABLE_STDIO override the switches and TIMEOUT a non-positive timeout,
// then validates the result. A variable set to the empty text counts as unset. A malformed
// TLS_SKIP_VERIFY, DISABLE_STDIO or TIMEOUT ends the call with that one message; otherwise every
// fault is reported together.
std::expected<AppConfig, util::Error> WithEnvDefaults(
    std::string sseAddr, std::string httpAddr, bool disableStdio, std::string baseURL,
    bool insecureTLS, std::string caCertPath, std::chrono::nanoseconds timeout,
    std::shared_ptr<const util::HeaderSet> customHeaders);

// The boolean spellings the program accepts, from flags and from the environment:
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);

// The longest timeout, in whole seconds, that a signed 64-bit count of nanoseconds holds.
inline constexpr int64_t kMaxTimeoutSeconds =
    std::chrono::nanoseconds::max().count() / std::nano::den;

}  // namespace zrv::config
