#pragma once

// The serve command: its flags, and the serve run that turns them into the configuration and
// the platform transport, and serves MCP with them.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/tool_filter.h"
#include "util/error.h"

namespace zrv::api {
class Transport;
}
namespace zrv::mcp {
class ListenerTLS;
}
namespace zrv::server {
class AuditLog;
}

namespace zrv::cmd {

class Command;

// The values of the serve command's flags, defaults included.
struct ServeFlags {
  std::string SSEAddr = ":2222";
  std::string HTTPAddr = ":2223";
  bool DisableStdio = false;
  std::string BaseURL;
  bool TLSSkipVerify = false;
  std::string TLSCACert;
  int64_t TimeoutSeconds = 10;
  std::map<std::string, std::string> Headers;  // key as typed -> value
  // The limits; those given on the command line are also in Given, which decides whether the
  // environment is read for them.
  int64_t SessionIdleTimeout = 3600;
  int64_t MaxSessions = 10000;
  int64_t MaxCallsPerSession = 64;
  int64_t MaxCalls = 2048;
  int64_t MaxCallsPerCredential = 0;  // not given: a quarter of MaxCalls
  std::string AllowedHosts;
  std::string AllowedOrigins;
  bool StdioKeepAuthorization = false;
  config::GivenLimits Given;
  // What a shared service offers, records and listens with; given ones in GivenExposure.
  bool ReadOnly = false;
  std::string Toolsets, Tools, ExcludeTools, AuditLog, ListenTLSCert, ListenTLSKey;
  config::GivenExposure GivenExposure;
  // The operations settings, resolved as the limits are.
  std::string OpsAddr;
  std::string LogFormat = "text";
  bool PropagateTraceContext = false;
  config::GivenOperations GivenOps;
};

// Registers the serve command's flags, writing into flags.
void AddServeFlags(Command& serve, ServeFlags& flags);

// The header set of the --headers pairs: canonical names, values appended.
util::HeaderSet CustomHeaders(const std::map<std::string, std::string>& pairs);

// The serve run: resolves and validates the configuration from the flags and the environment,
// then serves with it until the end (StartServing).
std::expected<void, util::Error> RunServe(const ServeFlags& flags);

// What the exposure settings make, once checked: the tools offered, the audit log opened for
// appending, the listeners' TLS. Every default leaves each as it was: every tool, no audit, plain
// HTTP.
struct Exposure {
  server::ToolFilter tools;
  std::shared_ptr<server::AuditLog> audit;
  std::shared_ptr<const mcp::ListenerTLS> tls;
};

// Checks the exposure settings and makes what they ask for; every fault found is reported
// together, before anything listens. The audit log is opened last, and only when the rest is
// sound, as opening it may create its file.
std::expected<Exposure, util::Error> PrepareExposure(const config::AppConfig& cfg);

// The rest of the serve run, once the configuration is resolved: the process settings (signal
// mask, SIGPIPE, open-file limit), the platform transport and the API client check over it, then
// a Serving with both until it ends.
std::expected<void, util::Error> StartServing(const config::AppConfig& cfg);

// What serves: the MCP server with its tools, the loop with one thread per core, the enabled
// transports, and the wait for a termination signal or the first transport's end. It lives on
// the stack of whoever runs it; docs/threads.md has the threads and locks it owns.
class Serving {
 public:
  // Builds the session registry, whose every client reaches the platform through `platform`, and
  // the server with every tool; starts the loop threads, then each enabled transport with its log
  // line: SSE, streamable HTTP, stdio. SIGINT and SIGTERM are taken on the loop from now on;
  // StartServing blocks them in every other thread first.
  Serving(const config::AppConfig& cfg, std::shared_ptr<const api::Transport> platform,
          const Exposure& exposure = {});
  // Stops the loop and joins its threads; what the loop still holds (connections, streams, tool
  // calls under way) is dropped, and no session hook runs. A stdio reader still blocked on its
  // input is the one thread left: it keeps the server and the loop alive until the process
  // exits. Tests therefore run a Serving with stdio off.
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Blocks until the run ends and gives its result. The first of these ends it: a transport's end
  // (its error, or success when it was closed or stdio's input ended), Stop, or a signal, which
  // is logged as "shutdown signal received: interrupt|terminated" and ends the run with success
  // one second later; nothing cuts that second short, and later signals change nothing.
  std::expected<void, util::Error> Wait();
  // Ends the run now, with success. Any thread may call it.
  void Stop();

  // The TCP port an HTTP transport listens on; 0 when it is disabled or could not listen.
  uint16_t SSEPort() const;
  uint16_t HTTPPort() const;
  // The operations listener's port; 0 when it is off or could not listen.
  uint16_t OpsPort() const;

 private:
  // The operations listener, its log line "Serving operations at <addr>", and the platform
  // health check behind its readiness probe.
  void StartOperations(const config::AppConfig& cfg);

  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> loop_;
  std::thread stdio_;
};

}  // namespace zrv::cmd
