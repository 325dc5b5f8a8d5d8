/*
 * Cluster reads that differ only in path template, operation name and answer type; GetById does
 * the shared work and yields the record or an APIError.
 */
#include "api/clusters.h"

#include <utility>

namespace zrv::api {

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetClusterHardwareById(const Client& c,
                                                                           std::string clusterId) {
  // A plain function, not a coroutine: it returns GetById's awaitable unawaited, and its own
  // clusterId ends on return, so the id is moved on.
  return GetById<As>(c, "/v1/clusters/{cluster_id}/hardware", std::move(clusterId),
                     "GetClusterHardwareById");
}
// The header only declares the template, so each form callers use is instantiated here; any other
// As would compile there but fail to link.
template boost::asio::awaitable<std::expected<GetClusterHardwareByIdResponse, APIError>>
GetClusterHardwareById(const Client&, std::string);
template boost::asio::awaitable<std::expected<AsWritten<GetClusterHardwareByIdResponse>, APIError>>
GetClusterHardwareById(const Client&, std::string);

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetClusterLicensingById(const Client& c,
                                                                            std::string clusterId) {
  return GetById<As>(c, "/v1/clusters/{cluster_id}/licensing", std::move(clusterId),
                     "GetClusterLicensingById");
}
template boost::asio::awaitable<std::expected<GetClusterLicensingByIdResponse, APIError>>
GetClusterLicensingById(const Client&, std::string);
template boost::asio::awaitable<std::expected<AsWritten<GetClusterLicensingByIdResponse>, APIError>>
GetClusterLicensingById(const Client&, std::string);

}  // namespace zrv::api
