#pragma once

// The one table of the twenty tools.

#include <vector>

#include "zrv/tool.h"

namespace zrv::tools {

// Every tool, in registration order: the organization, user, cluster, node and instance tools.
std::vector<ToolDefinition> AllTools();

}  // namespace zrv::tools
