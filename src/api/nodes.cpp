#include "api/nodes.h"

#include <utility>

namespace zrv::api {

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeById(const Client& c,
                                                                std::string nodeId) {
  return GetById<As>(c, "/v1/nodes/{node_id}", std::move(nodeId), "GetNodeById");
}
template boost::asio::awaitable<std::expected<GetNodeByIdResponse, APIError>> GetNodeById(
    const Client&, std::string);
template boost::asio::awaitable<std::expected<AsWritten<GetNodeByIdResponse>, APIError>>
GetNodeById(const Client&, std::string);

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeHardwareById(const Client& c,
                                                                        std::string nodeId) {
  return GetById<As>(c, "/v1/nodes/{node_id}/hardware", std::move(nodeId), "GetNodeHardwareById");
}
template boost::asio::awaitable<std::expected<GetNodeHardwareByIdResponse, APIError>>
GetNodeHardwareById(const Client&, std::string);
template boost::asio::awaitable<std::expected<AsWritten<GetNodeHardwareByIdResponse>, APIError>>
GetNodeHardwareById(const Client&, std::string);

boost::asio::awaitable<std::expected<GetNodeLicenseByIdResponse, APIError>> GetNodeLicenseById(
    const Client& c, std::string nodeId) {
  return GetById<GetNodeLicenseByIdResponse>(c, "/v1/nodes/{node_id}/license", std::move(nodeId),
                                             "GetNodeLicenseById");
}

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeStoragePoolsById(const Client& c,
                                                                            std::string nodeId) {
  return GetById<As>(c, "/v1/nodes/{node_id}/storage/pools", std::move(nodeId),
                     "GetNodeStoragePoolsById");
}
template boost::asio::awaitable<
    std::expected<std::optional<std::vector<StoragePoolDetail>>, APIError>>
GetNodeStoragePoolsById(const Client&, std::string);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<StoragePoolDetail>>>, APIError>>
GetNodeStoragePoolsById(const Client&, std::string);

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetNodePciDevicesById(const Client& c,
                                                                          std::string nodeId) {
  return GetById<As>(c, "/v1/nodes/{node_id}/hardware/pci", std::move(nodeId),
                     "GetNodePciDevicesById");
}
template boost::asio::awaitable<std::expected<std::optional<std::vector<NodePciDevice>>, APIError>>
GetNodePciDevicesById(const Client&, std::string);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<NodePciDevice>>>, APIError>>
GetNodePciDevicesById(const Client&, std::string);

}  // namespace zrv::api
