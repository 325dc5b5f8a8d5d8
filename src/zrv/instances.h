#pragma once

// Instance tools: list a node's or a cluster's instances, and power one.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> GetInstancesInNode();
std::pair<mcp::Tool, mcp::ToolHandler> GetInstancesInCluster();
std::pair<mcp::Tool, mcp::ToolHandler> PowerInstance();

boost::asio::awaitable<mcp::ToolOutcome> handleGetInstancesInNode(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetInstancesInCluster(mcp::RequestContext ctx,
                                                                     mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handlePowerInstance(mcp::RequestContext ctx,
                                                             mcp::CallToolRequest request);

}  // namespace zrv::tools
