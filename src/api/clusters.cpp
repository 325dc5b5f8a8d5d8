#include "api/clusters.h"

#include <map>
#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<GetClusterHardwareByIdResponse, APIError>>
GetClusterHardwareById(const Client& c, std::string clusterId) {
  if (clusterId.empty()) co_return std::unexpected(NewAPIError(400, "cluster_id is required"));
  const std::map<std::string, std::string> params{{"cluster_id", std::move(clusterId)}};
  GetClusterHardwareByIdResponse out;
  if (auto r = co_await c.Get(Client::ExpandPath("/v1/clusters/{cluster_id}/hardware", &params), {},
                              out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<GetClusterLicensingByIdResponse, APIError>>
GetClusterLicensingById(const Client& c, std::string clusterId) {
  if (clusterId.empty()) co_return std::unexpected(NewAPIError(400, "cluster_id is required"));
  const std::map<std::string, std::string> params{{"cluster_id", std::move(clusterId)}};
  GetClusterLicensingByIdResponse out;
  if (auto r = co_await c.Get(Client::ExpandPath("/v1/clusters/{cluster_id}/licensing", &params),
                              {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
