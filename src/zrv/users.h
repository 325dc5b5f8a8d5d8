#pragma once

// User tools: list an organization's users, end a user's sessions, delete a user.

#include <optional>
#include <tuple>
#include <vector>

#include "api/users.h"
#include "util/json_record.h"
#include "zrv/tool.h"

namespace zrv::tools {

std::vector<ToolDefinition> UserTools();

struct listUsersInOrganizationByIdResult {
  std::optional<std::vector<api::UserList>> Users;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::listUsersInOrganizationByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("users", &zrv::tools::listUsersInOrganizationByIdResult::Users));
};
