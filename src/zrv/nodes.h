#pragma once

// Node tools: a node's details (or the current node's), hardware, license, storage pools and PCI
// devices. The node group also registers get_images (zrv/images.h).

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "mcp/types.h"

namespace zrv::tools {

std::pair<mcp::Tool, mcp::ToolHandler> GetNodeById();
std::pair<mcp::Tool, mcp::ToolHandler> GetCurrentNode();
std::pair<mcp::Tool, mcp::ToolHandler> GetNodeHardwareById();
std::pair<mcp::Tool, mcp::ToolHandler> GetNodeLicenseById();
std::pair<mcp::Tool, mcp::ToolHandler> GetNodeStoragePoolsById();
std::pair<mcp::Tool, mcp::ToolHandler> GetNodePciDevicesById();

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeById(mcp::RequestContext ctx,
                                                           mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetCurrentNode(mcp::RequestContext ctx,
                                                              mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeHardwareById(mcp::RequestContext ctx,
                                                                   mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeLicenseById(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeStoragePoolsById(
    mcp::RequestContext ctx, mcp::CallToolRequest request);
boost::asio::awaitable<mcp::ToolOutcome> handleGetNodePciDevicesById(mcp::RequestContext ctx,
                                                                     mcp::CallToolRequest request);

}  // namespace zrv::tools
