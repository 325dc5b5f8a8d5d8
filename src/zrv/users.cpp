/*
 * Declares the user tools and the coroutines that run them. Each handler takes a client and one ID
 * string, awaits one platform operation and turns its answer into a tool outcome: JSON for the
 * list, a fixed sentence for the other two, or the platform's error mapped by FromAPIError.
 * UserTools ties each handler to its name, hints and argument.
 */
#include "zrv/users.h"

#include <string>
#include <utility>

#include "zrv/utils.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

asio::awaitable<mcp::ToolOutcome> handleListUsersInOrganizationById(const api::Client& client,
                                                                    std::string organizationId) {
  auto users = co_await api::ListUsersInOrganizationById<
      api::AsWritten<std::optional<std::vector<api::UserList>>>>(client, std::move(organizationId));
  // An answer of [] becomes {"users":[]}. When AsWritten kept the answer's text, Reply writes the
  // key around that text and never runs the lambda; otherwise the lambda's record is encoded.
  co_return Reply(std::move(users),
                  [](auto list) { return listUsersInOrganizationByIdResult{std::move(list)}; });
}

asio::awaitable<mcp::ToolOutcome> handleInvalidateUserSessionsById(const api::Client& client,
                                                                   std::string userId) {
  // The tool never ends the caller's own current session.
  auto invalidated = co_await api::InvalidateUserSessionsById(client, std::move(userId), false);
  if (!invalidated) co_return std::unexpected(FromAPIError(invalidated.error()));
  co_return mcp::NewToolResultText("User sessions invalidated successfully");
}

asio::awaitable<mcp::ToolOutcome> handleDeleteUserById(const api::Client& client,
                                                       std::string userId) {
  auto deleted = co_await api::DeleteUserById(client, std::move(userId));
  // On failure the outcome carries the platform error's text and kind, and the success sentence
  // below is not reached.
  if (!deleted) co_return std::unexpected(FromAPIError(deleted.error()));
  co_return mcp::NewToolResultText("User deleted successfully");
}

}  // namespace

std::vector<ToolDefinition> UserTools() {
  const ToolSet set = ToolSet::kUser;
  // Listing is marked read-only; the other two change state on the platform and are marked
  // destructive.
  return {
      Declare({.name = "list_users_in_organization_by_id",
               .title = "List Users In Organization By ID",
               .hints = kReadOnly,
               .description = "List all users in a specific organization by its ID",
               .set = set},
              Arguments(kOrganizationIdArg), handleListUsersInOrganizationById),
      Declare({.name = "invalidate_user_sessions_by_id",
               .title = "Invalidate User Sessions By ID",
               .hints = kDestructive,
               .description = "Invalidate all sessions for a specific user by its ID",
               .set = set},
              Arguments(kUserIdArg), handleInvalidateUserSessionsById),
      Declare({.name = "delete_user_by_id",
               .title = "Delete User By ID",
               .hints = kDestructive,
               .description = "Delete a user by its ID",
               .set = set},
              Arguments(kUserIdArg), handleDeleteUserById),
  };
}

}  // namespace zrv::tools
