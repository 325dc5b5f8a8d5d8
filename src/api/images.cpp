#include "api/images.h"

#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<std::optional<std::vector<ImageList>>, APIError>>
ListImagesByNode(const Client& c, std::string nodeId) {
  // The platform's path names "images" twice.
  return GetById<std::optional<std::vector<ImageList>>>(c, "/v1/nodes/{node_id}/images/images",
                                                        std::move(nodeId));
}

}  // namespace zrv::api
