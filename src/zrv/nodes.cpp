/*
 * Declares the tools that read a node's data and holds the handler behind each one. Every handler
 * receives a client that is ready to use and awaits its lookup; most take a node id, while the
 * current-node handler finds the node through the client itself. Reply, or NewToolResultJSON for
 * the current node, builds the answer. List results are first wrapped in a record with one named
 * key, and a license passes through redactLicenseKey before it is sent.
 */
#include "zrv/nodes.h"

#include <string>
#include <utility>

#include "zrv/utils.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

// HierarchyNote starts with its own separator, so the note is appended straight to a description
// without a space. It is built during static initialization, so NodeTools must not be called from
// another source file's static initializer, where this string may not exist yet.
const std::string kNodeNote = HierarchyNote(
    "Nodes are servers that provide the compute resources within Zorvane (ZRV). They are "
    "organized in clusters, and host instances (virtual machines or containers) that run "
    "workloads.");

// With no second argument to Reply, the node is answered as the API call returned it, without a
// wrapping key.
asio::awaitable<mcp::ToolOutcome> handleGetNodeById(const api::Client& client, std::string nodeId) {
  auto node = co_await api::GetNodeById<api::AsWritten<api::GetNodeByIdResponse>>(
      client, std::move(nodeId));
  co_return Reply(std::move(node));
}

// Takes no id, which matches the empty Arguments() in its declaration.
asio::awaitable<mcp::ToolOutcome> handleGetCurrentNode(const api::Client& client) {
  auto node = co_await currentNode(client);
  // The error already has the outcome's error type and is passed on as it is. This check must come
  // before *node, because dereferencing an expected that holds an error is undefined behaviour.
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return NewToolResultJSON(*node);
}

asio::awaitable<mcp::ToolOutcome> handleGetNodeHardwareById(const api::Client& client,
                                                            std::string nodeId) {
  auto hardware =
      co_await api::GetNodeHardwareById<api::AsWritten<api::GetNodeHardwareByIdResponse>>(
          client, std::move(nodeId));
  co_return Reply(std::move(hardware));
}

// includeKey does not change the request: the license is fetched the same way in both cases, and
// the key is replaced here, before the answer is built.
asio::awaitable<mcp::ToolOutcome> handleGetNodeLicenseById(const api::Client& client,
                                                           std::string nodeId, bool includeKey) {
  auto license = co_await api::GetNodeLicenseById(client, std::move(nodeId));
  // This handler works on the typed response, because the Key field has to be reachable to be
  // overwritten. The flag is captured by value.
  co_return Reply(std::move(license), [includeKey](api::GetNodeLicenseByIdResponse l) {
    return redactLicenseKey(std::move(l), includeKey);
  });
}

asio::awaitable<mcp::ToolOutcome> handleGetNodeStoragePoolsById(const api::Client& client,
                                                                std::string nodeId) {
  auto pools = co_await api::GetNodeStoragePoolsById<
      api::AsWritten<std::optional<std::vector<api::StoragePoolDetail>>>>(client,
                                                                          std::move(nodeId));
  // The record gives the list its "pools" key. The list is optional, so the record can tell a list
  // that is absent from one that is empty.
  co_return Reply(std::move(pools),
                  [](auto list) { return getNodeStoragePoolsByIdResult{std::move(list)}; });
}

asio::awaitable<mcp::ToolOutcome> handleGetImages(const api::Client& client, std::string nodeId) {
  auto images =
      co_await api::ListImagesByNode<api::AsWritten<std::optional<std::vector<api::ImageList>>>>(
          client, std::move(nodeId));
  // Same pattern as the storage pools, under the key "images".
  co_return Reply(std::move(images), [](auto list) { return getImagesResult{std::move(list)}; });
}

asio::awaitable<mcp::ToolOutcome> handleGetNodePciDevicesById(const api::Client& client,
                                                              std::string nodeId) {
  auto devices = co_await api::GetNodePciDevicesById<
      api::AsWritten<std::optional<std::vector<api::NodePciDevice>>>>(client, std::move(nodeId));
  // The record's key is "devices". GPUs arrive in this list with the other PCI devices; nothing
  // here filters them.
  co_return Reply(std::move(devices),
                  [](auto list) { return getNodePciDevicesByIdResult{std::move(list)}; });
}

}  // namespace

// Takes the license by value, so a caller that passes a copy keeps its own key. The replacement
// does not look at the old value, and the other fields stay as they were.
api::GetNodeLicenseByIdResponse redactLicenseKey(api::GetNodeLicenseByIdResponse license,
                                                 bool includeKey) {
  if (!includeKey) license.Key = "REDACTED";
  return license;
}

// Each handler's parameters must match its Arguments in number, order and type, or the
// static_assert in Declare stops the build. For include_key, defaultValue serves twice: it is
// written into the schema and it is what Read yields when the argument is absent, so a call
// without it gets "REDACTED".
std::vector<ToolDefinition> NodeTools() {
  const ToolSet set = ToolSet::kNode;
  return {
      Declare({.name = "get_node_by_id",
               .title = "Get Node By ID",
               .hints = kReadOnly,
               .description = "Retrieve detailed information about a specific node" + kNodeNote,
               .set = set},
              Arguments(kNodeIdArg), handleGetNodeById),
      Declare({.name = "get_current_node",
               .title = "Get Current Node",
               .hints = kReadOnly,
               .description = "Retrieve detailed information about the current node",
               .set = set,
               .reportSessionFailure = true},
              Arguments(), handleGetCurrentNode),
      Declare({.name = "get_node_hardware_by_id",
               .title = "Get Node Hardware By ID",
               .hints = kReadOnly,
               .description = "Retrieve detailed hardware information (CPU, memory, disks, USB "
                              "devices) about a specific node.",
               .set = set},
              Arguments(kNodeIdArg), handleGetNodeHardwareById),
      Declare({.name = "get_node_license_by_id",
               .title = "Get Node License By ID",
               .hints = kReadOnly,
               .description = "Retrieve license information about a specific node.",
               .set = set},
              Arguments(kNodeIdArg,
                        BoolArg{.name = "include_key",
                                .description = "Whether to include the license key in the "
                                               "response. This may expose sensitive information.",
                                .defaultValue = false}),
              handleGetNodeLicenseById),
      Declare({.name = "get_node_storagepools_by_id",
               .title = "Get Node Storage Pools By ID",
               .hints = kReadOnly,
               .description = "Retrieve storage pool information for a specific node.",
               .set = set},
              Arguments(kNodeIdArg), handleGetNodeStoragePoolsById),
      Declare({.name = "get_images",
               .title = "Get Images",
               .hints = kReadOnly,
               .description = "Retrieve images for instance deployment on a specific node",
               .set = set},
              Arguments(kNodeIdArg), handleGetImages),
      Declare({.name = "get_node_pcidevices_by_id",
               .title = "Get Node PCI Devices By ID",
               .hints = kReadOnly,
               .description = "Retrieve PCI device information for a specific node. Use this tool "
                              "if the user asks for GPUs, which are PCI devices.",
               .set = set},
              Arguments(kNodeIdArg), handleGetNodePciDevicesById),
  };
}

}  // namespace zrv::tools
