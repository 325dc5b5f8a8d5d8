#include "zrv/instances.h"

#include <optional>
#include <string>
#include <vector>

#include "api/instances.h"
#include "zrv/utils.h"

namespace zrv::tools {

// Both list tools answer in this one shape, whichever filter they used.
struct getInstancesInNodeOrClusterResult {
  std::optional<std::vector<api::InstanceList>> Instances;
};

struct powerInstanceResult {
  std::string Message;
  std::string TaskId;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::getInstancesInNodeOrClusterResult> {
  static constexpr auto fields = std::make_tuple(
      Field("instances", &zrv::tools::getInstancesInNodeOrClusterResult::Instances));
};

template <>
struct zrv::util::JsonFields<zrv::tools::powerInstanceResult> {
  static constexpr auto fields =
      std::make_tuple(Field("message", &zrv::tools::powerInstanceResult::Message),
                      Field("task_id", &zrv::tools::powerInstanceResult::TaskId));
};

namespace zrv::tools {
namespace {

// The "\n\n" pairs are printed characters; the one real line break sits between the sentences.
constexpr std::string_view kInstanceHierarchyNote =
    "\\n\\n"
    "Instances are virtual machines (QEMU/KVM) or containers (LXC) that run on nodes within "
    "clusters.\n"
    "They utilize the compute resources of the nodes to perform various tasks and services."
    "\\n\\n"
    "Hierarchy: [Organization -> Datacenters -> Clusters -> Nodes -> Instances]";

constexpr std::string_view kNodeIdDescription = "Unique node id (format: node-<xxx>)";

// Lists by exactly one filter: the node id or the cluster id, the other left empty.
boost::asio::awaitable<mcp::ToolOutcome> listInstances(const mcp::RequestContext& ctx,
                                                       const mcp::CallToolRequest& request,
                                                       std::string_view param, bool byNode) {
  auto id = requiredParam<std::string>(request, param);
  if (!id) co_return errorResult(id.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  std::string nodeId, clusterId;
  (byNode ? nodeId : clusterId) = std::move(*id);
  auto instances = co_await api::GetInstancesById(*client, nodeId, clusterId);
  if (!instances) co_return errorResult(instances.error());
  co_return NewToolResultJSON(getInstancesInNodeOrClusterResult{std::move(*instances)});
}

}  // namespace

std::pair<mcp::Tool, mcp::ToolHandler> GetInstancesInNode() {
  return {mcp::NewTool(
              "get_instances_in_node",
              {
                  mcp::WithDescription("Retrieve instances deployed on a specific node" +
                                       std::string(kInstanceHierarchyNote)),
                  mcp::WithToolAnnotation({.Title = "Get Instances in Node", .ReadOnlyHint = true}),
                  mcp::WithString("node_id", {mcp::Required(),
                                              mcp::Description(std::string(kNodeIdDescription))}),
              }),
          handleGetInstancesInNode};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetInstancesInNode(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request) {
  co_return co_await listInstances(ctx, request, "node_id", true);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetInstancesInCluster() {
  return {
      mcp::NewTool(
          "get_instances_in_cluster",
          {
              mcp::WithDescription(
                  "Retrieve instances deployed on all nodes within a specific cluster" +
                  std::string(kInstanceHierarchyNote)),
              mcp::WithToolAnnotation({.Title = "Get Instances in Cluster", .ReadOnlyHint = true}),
              mcp::WithString(
                  "cluster_id",
                  {mcp::Required(), mcp::Description("Unique cluster id (format: cls-<xxx>)")}),
          }),
      handleGetInstancesInCluster};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetInstancesInCluster(mcp::RequestContext ctx,
                                                                     mcp::CallToolRequest request) {
  co_return co_await listInstances(ctx, request, "cluster_id", false);
}

std::pair<mcp::Tool, mcp::ToolHandler> PowerInstance() {
  return {mcp::NewTool(
              "power_instance",
              {
                  mcp::WithDescription(
                      "Perform a power action on a specific instance (start, stop, restart, kill)"),
                  mcp::WithToolAnnotation({.Title = "Power Instance", .ReadOnlyHint = false}),
                  mcp::WithString("node_id", {mcp::Required(),
                                              mcp::Description(std::string(kNodeIdDescription))}),
                  mcp::WithString("instance_id",
                                  {mcp::Required(),
                                   mcp::Description("Unique instance id (format: inst-<xxx>)")}),
                  mcp::WithString(
                      "action",
                      {mcp::Enum({"start", "stop", "restart", "kill"}), mcp::Required(),
                       mcp::Description(
                           "Power action to perform. start = power on, stop = graceful shutdown "
                           "(may do nothing if the guest OS does not support it), restart = "
                           "graceful reboot, kill = immediate power off, like pulling the power "
                           "plug")}),
              }),
          handlePowerInstance};
}

boost::asio::awaitable<mcp::ToolOutcome> handlePowerInstance(mcp::RequestContext ctx,
                                                             mcp::CallToolRequest request) {
  auto nodeId = requiredParam<std::string>(request, "node_id");
  if (!nodeId) co_return errorResult(nodeId.error());
  auto instanceId = requiredParam<std::string>(request, "instance_id");
  if (!instanceId) co_return errorResult(instanceId.error());
  auto action = requiredParam<std::string>(request, "action");
  if (!action) co_return errorResult(action.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  // The operation refuses an action outside its four before sending anything.
  auto powered = co_await api::PowerInstance(*client, *instanceId, *nodeId,
                                             api::enums::InstancePowerAction(*action));
  if (!powered) co_return errorResult(powered.error());
  co_return NewToolResultJSON(
      powerInstanceResult{"Power action initiated successfully", std::move(powered->TaskId)});
}

}  // namespace zrv::tools
