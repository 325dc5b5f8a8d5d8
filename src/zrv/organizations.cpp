/*
 * Declares the organization tools and the coroutines that serve them. OrganizationTools ties each
 * description and argument list to a handler through Declare, whose adapter reads the arguments,
 * obtains the client and only then runs the handler. The handlers make their API calls and turn
 * the results into tool outcomes, mostly through Reply; deletion builds its own confirmation text.
 * They share no mutable state, so each call depends only on its client and arguments.
 */
#include "zrv/organizations.h"

#include <string>
#include <utility>

#include "api/organizations.h"
#include "zrv/utils.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

// The one real line break sits between the two sentences.
const std::string kOrganizationNote = HierarchyNote(
    "Organizations are the top-level entities within the Zorvane (ZRV) hierarchy.\n"
    "They represent distinct tenants within the cloud, each with its own users, storage, network "
    "configurations, and compute resources.");

// The client may be taken by reference although this is a coroutine: the adapter in tool.h keeps
// it in its own frame while it awaits the handler. The same holds for the other handlers here.
asio::awaitable<mcp::ToolOutcome> handleListOrganizations(const api::Client& client) {
  auto organizations = co_await api::ListOrganizations<
      api::AsWritten<std::optional<std::vector<api::OrganizationDetail>>>>(client);
  co_return Reply(std::move(organizations));
}

// The id is taken by value so that it lives in the coroutine's frame, whatever becomes of the
// caller's string while the call is suspended.
asio::awaitable<mcp::ToolOutcome> handleGetOrganizationById(const api::Client& client,
                                                            std::string organizationId) {
  auto organization = co_await api::GetOrganizationById<api::AsWritten<api::OrganizationDetail>>(
      client, std::move(organizationId));
  co_return Reply(std::move(organization));
}

// Works in two steps, since the caller names no organization: the current node is looked up first,
// and its OrganizationId then selects what to fetch. The second request depends on the first, so
// they cannot run side by side.
asio::awaitable<mcp::ToolOutcome> handleGetCurrentOrganization(const api::Client& client) {
  auto node = co_await currentNode(client);
  // Without a node there is no id to ask for, so the call ends here. The error is passed on as it
  // is, without the FromAPIError step that deletion needs.
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto organization = co_await api::GetOrganizationById<api::AsWritten<api::OrganizationDetail>>(
      client, node->Node.OrganizationId);
  co_return Reply(std::move(organization));
}

// The length limits and pattern in the declaration only inform the client through the schema.
// Reading does not enforce them, so a two-character name would still be handed to
// CreateOrganization.
asio::awaitable<mcp::ToolOutcome> handleCreateOrganization(const api::Client& client,
                                                           std::string name,
                                                           std::string description) {
  auto created = co_await api::CreateOrganization(client, std::move(name), std::move(description));
  co_return Reply(std::move(created));
}

// The flag has no use in the body, but it must stay in the signature: Declare requires the
// parameters to match the declared arguments in number and order. A false value has already ended
// the call through refuseFalse, before a client was even requested.
asio::awaitable<mcp::ToolOutcome> handleDeleteOrganizationById(const api::Client& client,
                                                               std::string organizationId,
                                                               bool /*sure: refused when false*/) {
  // The id is not moved here, unlike in the handlers above, because the confirmation text below
  // still needs it.
  auto deleted = co_await api::DeleteOrganizationById(client, organizationId);
  // Checked by hand rather than through Reply, as success is answered with a fixed sentence
  // instead of the API's result.
  if (!deleted) co_return std::unexpected(FromAPIError(deleted.error()));
  co_return mcp::NewToolResultText(organizationDeletedText(organizationId));
}

}  // namespace

std::string organizationDeletedText(std::string_view organizationId) {
  // The view is turned into a string first because the standard library long had no operator+ for
  // a string and a view. "org-1" gives "Organization org-1 deleted successfully."
  return "Organization " + std::string(organizationId) + " deleted successfully.";
}

// Call this only once static initialization is done, since kOrganizationNote is a namespace-scope
// string constructed at run time.
std::vector<ToolDefinition> OrganizationTools() {
  const ToolSet set = ToolSet::kOrganization;
  // Arguments are listed in the order of the handler's parameters. A wrong type fails to compile,
  // but swapping two strings, such as name and description of create_organization, would compile
  // and send each in the other's place. The vector copies its entries from the braced list; that
  // is cheap for the serving part, as copies share one declaration through a shared_ptr.
  return {
      Declare({.name = "list_organizations",
               .title = "List Organizations",
               .hints = kReadOnly,
               .description = "Retrieve a list of all organizations accessible to the user" +
                              kOrganizationNote,
               .set = set},
              Arguments(), handleListOrganizations),
      Declare({.name = "get_organization_by_id",
               .title = "Get Organization By ID",
               .hints = kReadOnly,
               .description =
                   "Retrieve detailed information about a specific organization. This includes "
                   "the datacenters, clusters, and nodes within the organization. Use this tool "
                   "when asked for a tree/hierarchical view of infrastructure. Use this tool if "
                   "a list of nodes, clusters, or datacenters is needed.",
               .set = set},
              Arguments(kOrganizationIdArg), handleGetOrganizationById),
      Declare({.name = "get_current_organization",
               .title = "Get Current Organization",
               .hints = kReadOnly,
               .description =
                   "Retrieve detailed information about the organization associated with the "
                   "current node. Use this tool when asked for a tree/hierarchical view of "
                   "infrastructure for the current organization.",
               .set = set,
               .reportSessionFailure = true},
              Arguments(), handleGetCurrentOrganization),
      Declare(
          {.name = "create_organization",
           .title = "Create Organization",
           .description = "Create a new organization within the Zorvane (ZRV). Organizations are "
                          "top-level entities that represent distinct tenants within the cloud.",
           .set = set},
          Arguments(StringArg{.name = "name",
                              .description = "The name of the new organization.",
                              .required = true,
                              .minLength = 3,
                              .maxLength = 64,
                              .pattern = nameRegex(3, 64)},
                    StringArg{.name = "description",
                              .description = "A brief description of the organization.",
                              .maxLength = 512}),
          handleCreateOrganization),
      Declare(
          {.name = "delete_organization_by_id",
           .title = "Delete Organization By ID",
           .hints = kDestructive,
           .description = "Delete an existing organization. The organization must be empty of any "
                          "datacenters (and consequently clusters and nodes) before it can be "
                          "deleted.",
           .set = set},
          Arguments(kOrganizationIdArg,
                    BoolArg{.name = "are_you_sure",
                            .description = "A safety check to prevent accidental deletions. "
                                           "Must be set to true to proceed with deletion.",
                            .required = true,
                            .refuseFalse = "Deletion not confirmed. Set 'are_you_sure' to "
                                           "true to proceed."}),
          handleDeleteOrganizationById),
  };
}

}  // namespace zrv::tools
