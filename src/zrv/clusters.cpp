#include "zrv/clusters.h"

#include <string>

#include "api/clusters.h"
#include "zrv/utils.h"

namespace zrv::tools {
namespace {

mcp::ToolOption clusterIdParam() {
  return mcp::WithString(
      "cluster_id", {mcp::Required(), mcp::Description("Unique cluster id (format: cls-<xxx>)")});
}

}  // namespace

std::pair<mcp::Tool, mcp::ToolHandler> GetClusterHardwareById() {
  return {mcp::NewTool("get_cluster_hardware_by_id",
                       {
                           mcp::WithDescription("Retrieve aggregated hardware information about "
                                                "all nodes in a specific cluster"),
                           mcp::WithToolAnnotation(
                               {.Title = "Get Cluster Hardware By ID", .ReadOnlyHint = true}),
                           clusterIdParam(),
                       }),
          handleGetClusterHardwareById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetClusterHardwareById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "cluster_id", api::GetClusterHardwareById);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetClusterLicensingById() {
  return {
      mcp::NewTool(
          "get_cluster_licensing_by_id",
          {
              mcp::WithDescription(
                  "Retrieve aggregated licensing information about all nodes in a specific "
                  "cluster. Only nodes that have licensing information will be included in "
                  "the response. There is no separate 'cluster license', licenses only exist "
                  "for individual nodes."),
              mcp::WithToolAnnotation({.Title = "Get Cluster License By ID", .ReadOnlyHint = true}),
              clusterIdParam(),
          }),
      handleGetClusterLicensingById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetClusterLicensingById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "cluster_id", api::GetClusterLicensingById);
}

}  // namespace zrv::tools
