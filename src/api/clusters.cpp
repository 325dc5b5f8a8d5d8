#include "api/clusters.h"

#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<GetClusterHardwareByIdResponse, APIError>>
GetClusterHardwareById(const Client& c, std::string clusterId) {
  return GetById<GetClusterHardwareByIdResponse>(c, "/v1/clusters/{cluster_id}/hardware",
                                                 std::move(clusterId));
}

boost::asio::awaitable<std::expected<GetClusterLicensingByIdResponse, APIError>>
GetClusterLicensingById(const Client& c, std::string clusterId) {
  return GetById<GetClusterLicensingByIdResponse>(c, "/v1/clusters/{cluster_id}/licensing",
                                                  std::move(clusterId));
}

}  // namespace zrv::api
