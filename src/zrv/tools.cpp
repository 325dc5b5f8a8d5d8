/*
 * Joins the tool groups into one table, in the order the loop lists them.
 */
#include "zrv/tools.h"

#include "zrv/clusters.h"
#include "zrv/instances.h"
#include "zrv/nodes.h"
#include "zrv/organizations.h"
#include "zrv/users.h"

namespace zrv::tools {

std::vector<ToolDefinition> AllTools() {
  std::vector<ToolDefinition> all;
  for (auto group : {OrganizationTools, UserTools, ClusterTools, NodeTools, InstanceTools}) {
    // Each call returns its own vector, so the definitions can be moved out.
    for (auto& tool : group()) all.push_back(std::move(tool));
  }
  return all;
}

}  // namespace zrv::tools
