#pragma once

// Organization tools: list, show, find the current one, create and delete.

#include <string>
#include <string_view>
#include <vector>

#include "zrv/tool.h"

namespace zrv::tools {

std::vector<ToolDefinition> OrganizationTools();

// The text that confirms a deletion.
std::string organizationDeletedText(std::string_view organizationId);

}  // namespace zrv::tools
