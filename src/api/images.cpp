#include "api/images.h"

#include <map>
#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<std::optional<std::vector<ImageList>>, APIError>>
ListImagesByNode(const Client& c, std::string nodeId) {
  if (nodeId.empty()) co_return std::unexpected(NewAPIError(400, "node_id is required"));
  const std::map<std::string, std::string> params{{"node_id", std::move(nodeId)}};
  std::optional<std::vector<ImageList>> out;
  // The platform's path names "images" twice.
  if (auto r =
          co_await c.Get(Client::ExpandPath("/v1/nodes/{node_id}/images/images", &params), {}, out);
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
