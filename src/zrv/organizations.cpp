#include "zrv/organizations.h"

#include <string>

#include "api/nodes.h"
#include "api/organizations.h"
#include "zrv/utils.h"

namespace zrv::tools {
namespace {

// The "\n\n" pairs are printed characters, not line breaks; the one real line break sits between
// the two sentences.
constexpr std::string_view kOrganizationHierarchyNote =
    "\\n\\n"
    "Organizations are the top-level entities within the Zorvane (ZRV) hierarchy.\n"
    "They represent distinct tenants within the cloud, each with its own users, storage, network "
    "configurations, and compute resources."
    "\\n\\n"
    "Hierarchy: [Organization -> Datacenters -> Clusters -> Nodes -> Instances]";

constexpr std::string_view kOrganizationIdDescription =
    "Unique organization id (format: org-<xxx>)";

}  // namespace

std::pair<mcp::Tool, mcp::ToolHandler> ListOrganizations() {
  return {
      mcp::NewTool(
          "list_organizations",
          {
              mcp::WithDescription("Retrieve a list of all organizations accessible to the user" +
                                   std::string(kOrganizationHierarchyNote)),
              mcp::WithToolAnnotation({.Title = "List Organizations", .ReadOnlyHint = true}),
          }),
      handleListOrganizations};
}

boost::asio::awaitable<mcp::ToolOutcome> handleListOrganizations(mcp::RequestContext ctx,
                                                                 mcp::CallToolRequest request) {
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto organizations = co_await api::ListOrganizations(*client);
  if (!organizations) co_return errorResult(organizations.error());
  co_return NewToolResultJSON(*organizations);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetOrganizationById() {
  return {
      mcp::NewTool(
          "get_organization_by_id",
          {
              mcp::WithDescription(
                  "Retrieve detailed information about a specific organization. This includes "
                  "the datacenters, clusters, and nodes within the organization. Use this tool "
                  "when asked for a tree/hierarchical view of infrastructure. Use this tool if "
                  "a list of nodes, clusters, or datacenters is needed."),
              mcp::WithToolAnnotation({.Title = "Get Organization By ID", .ReadOnlyHint = true}),
              mcp::WithString(
                  "organization_id",
                  {mcp::Required(), mcp::Description(std::string(kOrganizationIdDescription))}),
          }),
      handleGetOrganizationById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetOrganizationById(mcp::RequestContext ctx,
                                                                   mcp::CallToolRequest request) {
  return callWithId(std::move(ctx), std::move(request), "organization_id",
                    api::GetOrganizationById);
}

std::pair<mcp::Tool, mcp::ToolHandler> GetCurrentOrganization() {
  return {
      mcp::NewTool(
          "get_current_organization",
          {
              mcp::WithDescription(
                  "Retrieve detailed information about the organization associated with the "
                  "current node. Use this tool when asked for a tree/hierarchical view of "
                  "infrastructure for the current organization."),
              mcp::WithToolAnnotation({.Title = "Get Current Organization", .ReadOnlyHint = true}),
          }),
      handleGetCurrentOrganization};
}

boost::asio::awaitable<mcp::ToolOutcome> handleGetCurrentOrganization(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  auto client = clientForCurrentTool(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto node = co_await currentNode(*client);
  if (!node) co_return std::move(node.error());
  auto organization = co_await api::GetOrganizationById(*client, node->Node.OrganizationId);
  if (!organization) co_return errorResult(organization.error());
  co_return NewToolResultJSON(*organization);
}

std::pair<mcp::Tool, mcp::ToolHandler> CreateOrganization() {
  return {mcp::NewTool(
              "create_organization",
              {
                  mcp::WithDescription(
                      "Create a new organization within the Zorvane (ZRV). Organizations are "
                      "top-level entities that represent distinct tenants within the cloud."),
                  mcp::WithToolAnnotation({.Title = "Create Organization"}),
                  mcp::WithString("name", {mcp::Required(), mcp::MinLength(3), mcp::MaxLength(64),
                                           mcp::Pattern(nameRegex(3, 64)),
                                           mcp::Description("The name of the new organization.")}),
                  mcp::WithString("description",
                                  {mcp::MaxLength(512),
                                   mcp::Description("A brief description of the organization.")}),
              }),
          handleCreateOrganization};
}

boost::asio::awaitable<mcp::ToolOutcome> handleCreateOrganization(mcp::RequestContext ctx,
                                                                  mcp::CallToolRequest request) {
  auto name = requiredParam<std::string>(request, "name");
  if (!name) co_return errorResult(name.error());
  auto description = optionalParam<std::string>(request, "description");
  if (!description) co_return errorResult(description.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto created = co_await api::CreateOrganization(*client, *name, *description);
  if (!created) co_return errorResult(created.error());
  co_return NewToolResultJSON(*created);
}

std::pair<mcp::Tool, mcp::ToolHandler> DeleteOrganizationById() {
  return {mcp::NewTool(
              "delete_organization_by_id",
              {
                  mcp::WithDescription(
                      "Delete an existing organization. The organization must be empty of any "
                      "datacenters (and consequently clusters and nodes) before it can be "
                      "deleted."),
                  mcp::WithToolAnnotation(
                      {.Title = "Delete Organization By ID", .DestructiveHint = true}),
                  mcp::WithString(
                      "organization_id",
                      {mcp::Required(), mcp::Description(std::string(kOrganizationIdDescription))}),
                  mcp::WithBoolean("are_you_sure",
                                   {mcp::Required(),
                                    mcp::Description("A safety check to prevent accidental "
                                                     "deletions. Must be set to true to proceed "
                                                     "with deletion.")}),
              }),
          handleDeleteOrganizationById};
}

boost::asio::awaitable<mcp::ToolOutcome> handleDeleteOrganizationById(
    mcp::RequestContext ctx, mcp::CallToolRequest request) {
  auto organizationId = requiredParam<std::string>(request, "organization_id");
  if (!organizationId) co_return errorResult(organizationId.error());
  auto sure = requiredParam<bool>(request, "are_you_sure");
  if (!sure) co_return errorResult(sure.error());
  if (!*sure) {
    co_return mcp::NewToolResultError(
        "Deletion not confirmed. Set 'are_you_sure' to true to proceed.");
  }
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto deleted = co_await api::DeleteOrganizationById(*client, *organizationId);
  if (!deleted) co_return errorResult(deleted.error());
  co_return mcp::NewToolResultText("Organization " + *organizationId + " deleted successfully.");
}

}  // namespace zrv::tools
