#pragma once

// The images a node offers for deploying instances. Registered with the node tools.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> GetImages();

boost::asio::awaitable<mcp::ToolOutcome> handleGetImages(mcp::RequestContext ctx,
                                                         mcp::CallToolRequest request);

}  // namespace zrv::tools
