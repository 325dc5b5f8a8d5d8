#include "api/instances.h"

#include <map>
#include <utility>

namespace zrv::api {
namespace {

struct PowerInstanceRequest {
  std::string Action;
};

}  // namespace
}  // namespace zrv::api

// Specialized at global scope because the record lives in another namespace than JsonFields, and
// ahead of PowerInstance, whose ToJson call needs the mapping.
template <>
struct zrv::util::JsonFields<zrv::api::PowerInstanceRequest> {
  static constexpr auto fields =
      std::make_tuple(Field("action", &zrv::api::PowerInstanceRequest::Action));
};

namespace zrv::api {

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetInstancesById(const Client& c,
                                                                     std::string nodeId,
                                                                     std::string clusterId) {
  if (!nodeId.empty() && !clusterId.empty())
    co_return std::unexpected(
        ArgumentError("only one of node_id or cluster_id should be provided"));
  if (nodeId.empty() && clusterId.empty())
    co_return std::unexpected(ArgumentError("either node_id or cluster_id is required"));
  Query query;
  if (!nodeId.empty())
    query["node_id"].push_back(std::move(nodeId));
  else
    query["cluster_id"].push_back(std::move(clusterId));
  As out{};
  if (auto r = co_await c.Get("/v1/instances", std::move(query), out, "GetInstancesById"); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}
template boost::asio::awaitable<std::expected<std::optional<std::vector<InstanceList>>, APIError>>
GetInstancesById(const Client&, std::string, std::string);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<InstanceList>>>, APIError>>
GetInstancesById(const Client&, std::string, std::string);

boost::asio::awaitable<std::expected<PowerInstanceResponse, APIError>> PowerInstance(
    const Client& c, std::string instanceId, std::string nodeId,
    enums::InstancePowerAction action) {
  if (instanceId.empty() || nodeId.empty())
    co_return std::unexpected(ArgumentError("node_id and instance_id are required"));
  if (!action.IsValid()) co_return std::unexpected(ArgumentError("invalid action"));
  const std::map<std::string, std::string> params{{"instance_id", std::move(instanceId)}};
  auto body = util::ToJson(PowerInstanceRequest{action.String()});
  if (!body) co_return std::unexpected(EncodingError());
  Query query;
  query["node_id"].push_back(std::move(nodeId));
  PowerInstanceResponse out;
  if (auto r = co_await c.Post(Client::ExpandPath("/v1/instances/{instance_id}/power", &params),
                               std::move(query), std::move(*body), out, "PowerInstance");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
