#pragma once

// Cluster tools: a cluster's aggregated hardware and its nodes' license state.

#include <vector>

#include "zrv/tool.h"

namespace zrv::tools {

std::vector<ToolDefinition> ClusterTools();

}  // namespace zrv::tools
