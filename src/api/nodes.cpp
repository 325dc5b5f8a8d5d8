#include "api/nodes.h"

#include <map>
#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<GetNodeByIdResponse, APIError>> GetNodeById(
    const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  GetNodeByIdResponse out;
  if (auto r = co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}", &params), {}, out); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<GetNodeHardwareByIdResponse, APIError>> GetNodeHardwareById(
    const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  GetNodeHardwareByIdResponse out;
  if (auto r = co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}/hardware", &params), {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<GetNodeLicenseByIdResponse, APIError>> GetNodeLicenseById(
    const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  GetNodeLicenseByIdResponse out;
  if (auto r = co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}/license", &params), {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<std::vector<StoragePoolDetail>>, APIError>>
GetNodeStoragePoolsById(const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  std::optional<std::vector<StoragePoolDetail>> out;
  if (auto r =
          co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}/storage/pools", &params), {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<std::vector<NodePciDevice>>, APIError>>
GetNodePciDevicesById(const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  std::optional<std::vector<NodePciDevice>> out;
  if (auto r =
          co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}/hardware/pci", &params), {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
