#pragma once

// Cluster tools: a cluster's aggregated hardware and its nodes' license state.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> GetClusterHardwareById();
std::pair<mcp::Tool, mcp::ToolHandler> GetClusterLicensingById();

boost::asio::awaitable<mcp::ToolOutcome> handleGetClusterHardwareById(mcp::RequestContext ctx,
                                                                      mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetClusterLicensingById(
    mcp::RequestContext ctx, mcp::CallToolRequest request);

}  // namespace zrv::tools
