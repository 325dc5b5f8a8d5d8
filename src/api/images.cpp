#include "api/images.h"

#include <utility>

namespace zrv::api {

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> ListImagesByNode(const Client& c,
                                                                     std::string nodeId) {
  // The platform's path names "images" twice.
  return GetById<As>(c, "/v1/nodes/{node_id}/images/images", std::move(nodeId), "ListImagesByNode");
}
template boost::asio::awaitable<std::expected<std::optional<std::vector<ImageList>>, APIError>>
ListImagesByNode(const Client&, std::string);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<ImageList>>>, APIError>>
ListImagesByNode(const Client&, std::string);

}  // namespace zrv::api
