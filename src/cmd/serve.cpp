#include "cmd/serve.h"

#include <chrono>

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
  config::Set(*cfg);
  return StartServing(*cfg);
}

}  // namespace zrv::cmd
