#include "zrv/nodes.h"

#include <optional>
#include <string>
#include <vector>

#include "api/nodes.h"
#include "zrv/utils.h"

namespace zrv::tools {

struct getNodeStoragePoolsByIdResult {
  std::optional<std::vector<api::StoragePoolDetail>> Pools;
};

struct getNodePciDevicesByIdResult {
  std::optional<std::vector<api::NodePciDevice>> Devices;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::getNodeStoragePoolsByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("pools", &zrv::tools::getNodeStoragePoolsByIdResult::Pools));
};

template <>
struct zrv::util::JsonFields<zrv::tools::getNodePciDevicesByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("devices", &zrv::tools::getNodePciDevicesByIdResult::Devices));
};

namespace zrv::tools {
namespace {

// The "\n\n" pairs are printed characters; this note holds no line break.
constexpr std::string_view kNodeHierarchyNote =
    "\\n\\n"
    "Nodes are servers that provide the compute resources within Zorvane (ZRV). They are "
    "organized in clusters, and host instances (virtual machines or containers) that run "
    "workloads."
    "\\n\\n"
    "Hierarchy: [Organization -> Datacenters -> Clusters -> Nodes -> Instances]";

mcp::ToolOption nodeIdParam() {
  return mcp::WithString(
      "node_id", {mcp::Required(), mcp::Description("Unique node id (format: node-<xxx>)")});
}

mcp::ToolOption readOnly(std::string title) {
  return mcp::WithToolAnnotation({.Title = std::move(title), .ReadOnlyHint = true});
}

}  // namespace

std::pair<mcp::Tool, mcp::ToolHandler> GetNodeById() {
  return {
      mcp::NewTool("get_node_by_id",
                   {
                       mcp::WithDescription("Retrieve detailed information about a specific node" +
                                            std::string(kNodeHierarchyNote)),
                       readOnly("Get Node By ID"),
                       nodeIdParam(),
                   }),
      handleGetNodeById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeById(mcp::RequestContext ctx,
                                                           mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "node_id", api::GetNodeById);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetCurrentNode() {
  return {
      mcp::NewTool("get_current_node",
                   {
                       mcp::WithDescription("Retrieve detailed information about the current node"),
                       readOnly("Get Current Node"),
                   }),
      handleGetCurrentNode};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetCurrentNode(mcp::RequestContext ctx,
                                                              mcp::CallToolRequest request) {
  auto client = clientForCurrentTool(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto node = co_await currentNode(*client);
  if (!node) co_return std::move(node.error());
  co_return NewToolResultJSON(*node);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetNodeHardwareById() {
  return {mcp::NewTool("get_node_hardware_by_id",
                       {
                           mcp::WithDescription(
                               "Retrieve detailed hardware information (CPU, memory, disks, USB "
                               "devices) about a specific node."),
                           readOnly("Get Node Hardware By ID"),
                           nodeIdParam(),
                       }),
          handleGetNodeHardwareById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeHardwareById(mcp::RequestContext ctx,
                                                                   mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "node_id", api::GetNodeHardwareById);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetNodeLicenseById() {
  return {
      mcp::NewTool("get_node_license_by_id",
                   {
                       mcp::WithDescription("Retrieve license information about a specific node."),
                       readOnly("Get Node License By ID"),
                       nodeIdParam(),
                       mcp::WithBoolean(
                           "include_key",
                           {mcp::Description("Whether to include the license key in the "
                                             "response. This may expose sensitive information."),
                            mcp::DefaultBool(false)}),
                   }),
      handleGetNodeLicenseById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeLicenseById(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request) {
  auto nodeId = requiredParam<std::string>(request, "node_id");
  if (!nodeId) co_return errorResult(nodeId.error());
  auto includeKey = optionalParam<bool>(request, "include_key");
  if (!includeKey) co_return errorResult(includeKey.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto license = co_await api::GetNodeLicenseById(*client, *nodeId);
  if (!license) co_return errorResult(license.error());
  if (!*includeKey) license->Key = "REDACTED";
  co_return NewToolResultJSON(*license);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetNodeStoragePoolsById() {
  return {mcp::NewTool(
              "get_node_storagepools_by_id",
              {
                  mcp::WithDescription("Retrieve storage pool information for a specific node."),
                  readOnly("Get Node Storage Pools By ID"),
                  nodeIdParam(),
              }),
          handleGetNodeStoragePoolsById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodeStoragePoolsById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "node_id", api::GetNodeStoragePoolsById,
                    [](auto list) { return getNodeStoragePoolsByIdResult{std::move(list)}; });
}

std::pair<mcp::Tool, mcp::ToolHandler> GetNodePciDevicesById() {
  return {mcp::NewTool("get_node_pcidevices_by_id",
                       {
                           mcp::WithDescription(
                               "Retrieve PCI device information for a specific node. Use this tool "
                               "if the user asks for GPUs, which are PCI devices."),
                           readOnly("Get Node PCI Devices By ID"),
                           nodeIdParam(),
                       }),
          handleGetNodePciDevicesById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetNodePciDevicesById(mcp::RequestContext ctx,
                                                                     mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "node_id", api::GetNodePciDevicesById,
                    [](auto list) { return getNodePciDevicesByIdResult{std::move(list)}; });
}

}  // namespace zrv::tools
