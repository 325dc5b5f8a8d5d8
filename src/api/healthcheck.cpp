/*
 * Fetches the node's health record with one awaited GET.
 */
#include "api/healthcheck.h"

#include <utility>

namespace zrv::api {

boost::asio::awaitable<std::expected<RunHealthcheckResponse, APIError>> RunHealthcheck(
    const Client& c) {
  // Lives in the coroutine frame, so Get can fill it across the suspension.
  RunHealthcheckResponse out;
  if (auto r = co_await c.Get("/v1/healthcheck", {}, out, "RunHealthcheck"); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
