#pragma once

// Organization tools: list, show, find the current one, create and delete.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> ListOrganizations();
std::pair<mcp::Tool, mcp::ToolHandler> GetOrganizationById();
std::pair<mcp::Tool, mcp::ToolHandler> GetCurrentOrganization();
std::pair<mcp::Tool, mcp::ToolHandler> CreateOrganization();
std::pair<mcp::Tool, mcp::ToolHandler> DeleteOrganizationById();

boost::asio::awaitable<mcp::ToolOutcome> handleListOrganizations(mcp::RequestContext ctx,
                                                                 mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetOrganizationById(mcp::RequestContext ctx,
                                                                   mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetCurrentOrganization(mcp::RequestContext ctx,
                                                                      mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleCreateOrganization(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleDeleteOrganizationById(mcp::RequestContext ctx,
                                                                      mcp::CallToolRequest request);

}  // namespace zrv::tools
