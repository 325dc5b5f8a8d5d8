#include "server/tools.h"

#include <utility>

#include "zrv/clusters.h"
#include "zrv/images.h"
#include "zrv/instances.h"
#include "zrv/nodes.h"
#include "zrv/organizations.h"
#include "zrv/users.h"

namespace zrv::server {
namespace {

void add(mcp::MCPServer& server, std::pair<mcp::Tool, mcp::ToolHandler> tool) {
  server.AddTool(std::move(tool.first), std::move(tool.second));
}

}  // namespace

void AddTools(mcp::MCPServer& server) {
  addOrganizationTools(server);
  addUserTools(server);
  addClusterTools(server);
  addNodeTools(server);
  addInstanceTools(server);
}

void addOrganizationTools(mcp::MCPServer& server) {
  add(server, tools::ListOrganizations());
  add(server, tools::GetOrganizationById());
  add(server, tools::GetCurrentOrganization());
  add(server, tools::CreateOrganization());
  add(server, tools::DeleteOrganizationById());
}

void addUserTools(mcp::MCPServer& server) {
  add(server, tools::ListUsersInOrganizationById());
  add(server, tools::InvalidateUserSessionsById());
  add(server, tools::DeleteUserById());
}

void addClusterTools(mcp::MCPServer& server) {
  add(server, tools::GetClusterHardwareById());
  add(server, tools::GetClusterLicensingById());
}

void addNodeTools(mcp::MCPServer& server) {
  add(server, tools::GetNodeById());
  add(server, tools::GetCurrentNode());
  add(server, tools::GetNodeHardwareById());
  add(server, tools::GetNodeLicenseById());
  add(server, tools::GetNodeStoragePoolsById());
  add(server, tools::GetImages());
  add(server, tools::GetNodePciDevicesById());
}

void addInstanceTools(mcp::MCPServer& server) {
  add(server, tools::GetInstancesInNode());
  add(server, tools::GetInstancesInCluster());
  add(server, tools::PowerInstance());
}

}  // namespace zrv::server
