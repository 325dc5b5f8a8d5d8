#include "zrv/users.h"

#include <optional>
#include <string>
#include <vector>

#include "api/users.h"
#include "zrv/utils.h"

namespace zrv::tools {

struct listUsersInOrganizationByIdResult {
  std::optional<std::vector<api::UserList>> Users;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::listUsersInOrganizationByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("users", &zrv::tools::listUsersInOrganizationByIdResult::Users));
};

namespace zrv::tools {
namespace {

constexpr std::string_view kUserIdDescription = "Unique user id (format: user-<xxx>)";

}  // namespace

std::pair<mcp::Tool, mcp::ToolHandler> ListUsersInOrganizationById() {
  return {mcp::NewTool(
              "list_users_in_organization_by_id",
              {
                  mcp::WithDescription("List all users in a specific organization by its ID"),
                  mcp::WithToolAnnotation(
                      {.Title = "List Users In Organization By ID", .ReadOnlyHint = true}),
                  mcp::WithString("organization_id",
                                  {mcp::Required(),
                                   mcp::Description("Unique organization id (format: org-<xxx>)")}),
              }),
          handleListUsersInOrganizationById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleListUsersInOrganizationById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "organization_id",
                    api::ListUsersInOrganizationById,
                    [](auto list) { return listUsersInOrganizationByIdResult{std::move(list)}; });
}

std::pair<mcp::Tool, mcp::ToolHandler> InvalidateUserSessionsById() {
  return {mcp::NewTool(
              "invalidate_user_sessions_by_id",
              {
                  mcp::WithDescription("Invalidate all sessions for a specific user by its ID"),
                  mcp::WithToolAnnotation(
                      {.Title = "Invalidate User Sessions By ID", .DestructiveHint = true}),
                  mcp::WithString("user_id", {mcp::Required(),
                                              mcp::Description(std::string(kUserIdDescription))}),
              }),
          handleInvalidateUserSessionsById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleInvalidateUserSessionsById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  auto userId = requiredParam<std::string>(request, "user_id");
  if (!userId) co_return errorResult(userId.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  // The tool never ends the caller's own current session.
  auto invalidated = co_await api::InvalidateUserSessionsById(*client, *userId, false);
  if (!invalidated) co_return errorResult(invalidated.error());
  co_return mcp::NewToolResultText("User sessions invalidated successfully");
}

std::pair<mcp::Tool, mcp::ToolHandler> DeleteUserById() {
  return {mcp::NewTool(
              "delete_user_by_id",
              {
                  mcp::WithDescription("Delete a user by its ID"),
                  mcp::WithToolAnnotation({.Title = "Delete User By ID", .DestructiveHint = true}),
                  mcp::WithString("user_id", {mcp::Required(),
                                              mcp::Description(std::string(kUserIdDescription))}),
              }),
          handleDeleteUserById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleDeleteUserById(mcp::RequestContext ctx,
                                                              mcp::CallToolRequest request) {
  auto userId = requiredParam<std::string>(request, "user_id");
  if (!userId) co_return errorResult(userId.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto deleted = co_await api::DeleteUserById(*client, *userId);
  if (!deleted) co_return errorResult(deleted.error());
  co_return mcp::NewToolResultText("User deleted successfully");
}

}  // namespace zrv::tools
