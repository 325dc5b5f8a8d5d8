#pragma once

// The serve command: its flags, and the serve run that turns them into the active
// configuration and serves MCP.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "config/config.h"
#include "util/error.h"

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
};

// Registers the eight flags on the serve command, writing into flags.
void AddServeFlags(Command& serve, ServeFlags& flags);

// The header set of the --headers pairs: canonical names, values appended.
util::HeaderSet CustomHeaders(const std::map<std::string, std::string>& pairs);

// The serve run: resolves and validates the configuration from the flags and the environment,
// stores it as the active configuration, then serves until the end (StartServing).
std::expected<void, util::Error> RunServe(const ServeFlags& flags);

// The rest of the serve run, once the active configuration is stored: the API client check, the
// MCP server with its tools, the transports, and the wait for a signal or a transport's end.
std::expected<void, util::Error> StartServing(const config::AppConfig& cfg);

}  // namespace zrv::cmd
