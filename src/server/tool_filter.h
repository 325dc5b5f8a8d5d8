#pragma once

// Which of the twenty tools a server offers: the selection made at start (read-only, tool sets,
// single tools, exclusions), and how one request's headers narrow it further.

#include <expected>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "mcp/server.h"
#include "util/error.h"

namespace zrv::server {

class ToolFilter {
 public:
  // Offers every tool.
  ToolFilter();

  // The selection of the settings: the tools of the sets (every set when neither sets nor tools
  // are given), and the single tools, less the excluded ones; under ReadOnly only those whose
  // read-only hint is true. A name that is no set or tool fails the whole selection, each fault
  // named with its variable ("TOOLSETS names an unknown tool set: Node").
  static std::expected<ToolFilter, util::Error> FromSettings(
      const config::AppConfig::Exposure& settings);

  bool Offers(std::string_view tool) const;
  const mcp::ToolNames& Offered() const { return *offered_; }

  // The narrowing a request asks for with X-MCP-Readonly (true, or any value that is not a
  // boolean, keeps only the read-only tools), X-MCP-Toolsets and X-MCP-Tools (only the tools of
  // the named sets and the named tools). A name this server does not offer, or that is no name
  // at all, adds nothing; a request never sees a tool the filter leaves out.
  mcp::ToolNarrowing Narrowing() const;

 private:
  std::shared_ptr<const mcp::ToolNames> offered_;
};

// Whether a call of the tool may change the platform: its read-only hint is not true.
bool ChangesPlatform(std::string_view tool);

}  // namespace zrv::server
