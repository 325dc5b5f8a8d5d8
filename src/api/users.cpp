/*
 * Sends the requests that list users, delete a user and end a user's sessions, one coroutine for
 * each, through a Client. Each one turns away an empty id before a request goes out, gives the
 * client a result object to fill, and returns either that object or the client's error. The
 * session call also has a body, encoded from a struct private to this code.
 */
#include "api/users.h"

#include <map>
#include <utility>

namespace zrv::api {
namespace {

struct InvalidateUserSessionsRequest {
  std::string InvalidateCurrent;  // "true" or "false", as text
};

}  // namespace
}  // namespace zrv::api

// The api namespace is closed above because a specialization must be declared in a namespace that
// encloses zrv::util. It has to come before the ToJson call that relies on it.
template <>
struct zrv::util::JsonFields<zrv::api::InvalidateUserSessionsRequest> {
  static constexpr auto fields = std::make_tuple(
      Field("invalidate_current", &zrv::api::InvalidateUserSessionsRequest::InvalidateCurrent));
};

namespace zrv::api {

// c is held by reference and must outlive the awaitable; the id is taken by value, so the
// coroutine owns it.
template <class As>
boost::asio::awaitable<std::expected<As, APIError>> ListUsersInOrganizationById(
    const Client& c, std::string organizationId) {
  if (organizationId.empty())
    co_return std::unexpected(ArgumentError("organization_id is required"));
  Query query;
  query["organization_id"].push_back(std::move(organizationId));
  As out{};
  if (auto r = co_await c.Get("/v1/users", std::move(query), out, "ListUsersInOrganizationById");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}
// The template's body is visible only here, so a result type without an instantiation below would
// fail to link.
template boost::asio::awaitable<std::expected<std::optional<std::vector<UserList>>, APIError>>
ListUsersInOrganizationById(const Client&, std::string);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<UserList>>>, APIError>>
ListUsersInOrganizationById(const Client&, std::string);

boost::asio::awaitable<std::expected<DeleteUserByIdResponse, APIError>> DeleteUserById(
    const Client& c, std::string userId) {
  if (userId.empty()) co_return std::unexpected(ArgumentError("user_id is required"));
  const std::map<std::string, std::string> params{{"user_id", std::move(userId)}};
  DeleteUserByIdResponse out;
  if (auto r = co_await c.Delete(Client::ExpandPath("/v1/users/{user_id}", &params), {}, out,
                                 "DeleteUserById");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<InvalidateUserSessionsByIdResponse, APIError>>
InvalidateUserSessionsById(const Client& c, std::string userId, bool invalidateCurrent) {
  if (userId.empty()) co_return std::unexpected(ArgumentError("user_id is required"));
  const std::map<std::string, std::string> params{{"user_id", std::move(userId)}};
  // The flag is sent as a JSON string, "true" or "false", not as a JSON boolean.
  auto body = util::ToJson(InvalidateUserSessionsRequest{invalidateCurrent ? "true" : "false"});
  if (!body) co_return std::unexpected(EncodingError());
  InvalidateUserSessionsByIdResponse out;
  if (auto r =
          co_await c.Post(Client::ExpandPath("/v1/users/{user_id}/invalidate-sessions", &params),
                          {}, std::move(*body), out, "InvalidateUserSessionsById");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
