/*
 * Declares the tools that list instances, by node or by cluster, and the one that changes an
 * instance's power state. Declare reads a call's arguments, obtains the client and passes both to
 * a handler here; the handler awaits one API call and lets Reply turn its result or error into the
 * outcome. Both lists go through the same API function and the same result shape.
 */
#include "zrv/instances.h"

#include <utility>

#include "zrv/utils.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

// The one real line break sits between the sentences.
const std::string kInstanceNote = HierarchyNote(
    "Instances are virtual machines (QEMU/KVM) or containers (LXC) that run on nodes within "
    "clusters.\n"
    "They utilize the compute resources of the nodes to perform various tasks and services.");

// Generic, so it takes whatever list type Reply hands over. The answer becomes an object with an
// "instances" key instead of a bare array.
auto listResult = [](auto list) { return getInstancesInNodeOrClusterResult{std::move(list)}; };
using Instances = api::AsWritten<std::optional<std::vector<api::InstanceList>>>;

asio::awaitable<mcp::ToolOutcome> handleGetInstancesInNode(const api::Client& client,
                                                           std::string nodeId) {
  // The node filter comes first and the cluster filter second. Both are strings, so the compiler
  // would not notice a swap; the filter not in use is passed as "".
  auto instances = co_await api::GetInstancesById<Instances>(client, std::move(nodeId), "");
  co_return Reply(std::move(instances), listResult);
}

asio::awaitable<mcp::ToolOutcome> handleGetInstancesInCluster(const api::Client& client,
                                                              std::string clusterId) {
  auto instances = co_await api::GetInstancesById<Instances>(client, "", std::move(clusterId));
  co_return Reply(std::move(instances), listResult);
}

// The parameters follow the order of Arguments in InstanceTools: node, instance, action.
// PowerInstance wants the instance before the node, so the two change places in the call.
asio::awaitable<mcp::ToolOutcome> handlePowerInstance(const api::Client& client, std::string nodeId,
                                                      std::string instanceId, std::string action) {
  // The operation refuses an action outside its four before sending anything.
  auto powered = co_await api::PowerInstance(client, std::move(instanceId), std::move(nodeId),
                                             api::enums::InstancePowerAction(std::move(action)));
  co_return Reply(std::move(powered), powerResult);
}

}  // namespace

// Success here means that the action was started, not that it has finished; the task id is what
// identifies the work still running.
powerInstanceResult powerResult(api::PowerInstanceResponse response) {
  return {"Power action initiated successfully", std::move(response.TaskId)};
}

// Declare checks the types of a handler's parameters, not their meaning: two string arguments in
// the wrong order still compile and send an id to the wrong place. The values in oneOf only inform
// the client, since Read does not compare against them.
std::vector<ToolDefinition> InstanceTools() {
  const ToolSet set = ToolSet::kInstance;
  return {
      Declare({.name = "get_instances_in_node",
               .title = "Get Instances in Node",
               .hints = kReadOnly,
               .description = "Retrieve instances deployed on a specific node" + kInstanceNote,
               .set = set},
              Arguments(kNodeIdArg), handleGetInstancesInNode),
      Declare({.name = "get_instances_in_cluster",
               .title = "Get Instances in Cluster",
               .hints = kReadOnly,
               .description = "Retrieve instances deployed on all nodes within a specific cluster" +
                              kInstanceNote,
               .set = set},
              Arguments(kClusterIdArg), handleGetInstancesInCluster),
      Declare({.name = "power_instance",
               .title = "Power Instance",
               .hints = {.readOnly = false},
               .description =
                   "Perform a power action on a specific instance (start, stop, restart, kill)",
               .set = set},
              Arguments(kNodeIdArg, kInstanceIdArg,
                        StringArg{.name = "action",
                                  .description =
                                      "Power action to perform. start = power on, stop = graceful "
                                      "shutdown (may do nothing if the guest OS does not support "
                                      "it), restart = graceful reboot, kill = immediate power "
                                      "off, like pulling the power plug",
                                  .required = true,
                                  .oneOf = {"start", "stop", "restart", "kill"}}),
              handlePowerInstance),
  };
}

}  // namespace zrv::tools
