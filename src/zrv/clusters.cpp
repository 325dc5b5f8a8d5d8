/*
 * Declares the two read-only cluster tools and the coroutines that answer them. Each declaration
 * ties a tool's name and description to its argument and its handler. A handler takes the cluster
 * id, awaits the matching API call and passes the result through Reply to get the tool's outcome.
 * The handlers keep no state between calls.
 */
#include "zrv/clusters.h"

#include <string>
#include <utility>

#include "api/clusters.h"
#include "zrv/utils.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

// The id is taken by value so that the coroutine's frame owns it while suspended; the client is
// only referenced and must outlive the coroutine.
asio::awaitable<mcp::ToolOutcome> handleGetClusterHardwareById(const api::Client& client,
                                                               std::string clusterId) {
  auto hardware =
      co_await api::GetClusterHardwareById<api::AsWritten<api::GetClusterHardwareByIdResponse>>(
          client, std::move(clusterId));
  co_return Reply(std::move(hardware));
}

asio::awaitable<mcp::ToolOutcome> handleGetClusterLicensingById(const api::Client& client,
                                                                std::string clusterId) {
  auto licensing =
      co_await api::GetClusterLicensingById<api::AsWritten<api::GetClusterLicensingByIdResponse>>(
          client, std::move(clusterId));
  co_return Reply(std::move(licensing));
}

}  // namespace

std::vector<ToolDefinition> ClusterTools() {
  const ToolSet set = ToolSet::kCluster;
  // Each entry pairs one declared argument with a handler that takes one string after the client,
  // so change the two together.
  return {
      Declare({.name = "get_cluster_hardware_by_id",
               .title = "Get Cluster Hardware By ID",
               .hints = kReadOnly,
               .description = "Retrieve aggregated hardware information about all nodes in a "
                              "specific cluster",
               .set = set},
              Arguments(kClusterIdArg), handleGetClusterHardwareById),
      Declare({.name = "get_cluster_licensing_by_id",
               .title = "Get Cluster License By ID",
               .hints = kReadOnly,
               .description =
                   "Retrieve aggregated licensing information about all nodes in a specific "
                   "cluster. Only nodes that have licensing information will be included in "
                   "the response. There is no separate 'cluster license', licenses only exist "
                   "for individual nodes.",
               .set = set},
              Arguments(kClusterIdArg), handleGetClusterLicensingById),
  };
}

}  // namespace zrv::tools
