#pragma once

// User tools: list an organization's users, end a user's sessions, delete a user.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> ListUsersInOrganizationById();
std::pair<mcp::Tool, mcp::ToolHandler> InvalidateUserSessionsById();
std::pair<mcp::Tool, mcp::ToolHandler> DeleteUserById();

boost::asio::awaitable<mcp::ToolOutcome> handleListUsersInOrganizationById(
    mcp::RequestContext ctx, mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleInvalidateUserSessionsById(
    mcp::RequestContext ctx, mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleDeleteUserById(mcp::RequestContext ctx,
                                                              mcp::CallToolRequest request);

}  // namespace zrv::tools
