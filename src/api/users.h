#pragma once

// Users of an organization, and the operations on them.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "api/error.h"
#include "util/json_record.h"

namespace zrv::api {

// One user of an organization.
struct UserList {
  std::string Id;  // "user-..."
  std::string OrganizationId;
  std::string Username;
  bool Enabled = false;
  bool Locked = false;
  std::string Expiry;
  bool Expired = false;
  bool MfaEnabled = false;
  bool IsRoot = false;
  std::string LinuxUser;
  std::string Description;
  std::string Creation;
};

struct DeleteUserByIdResponse {};

struct InvalidateUserSessionsByIdResponse {};

// As: the list, or AsWritten of it for a tool that hands it on as JSON.
template <class As = std::optional<std::vector<UserList>>>
boost::asio::awaitable<std::expected<As, APIError>> ListUsersInOrganizationById(
    const Client& c, std::string organizationId);

boost::asio::awaitable<std::expected<DeleteUserByIdResponse, APIError>> DeleteUserById(
    const Client& c, std::string userId);

// Ends the user's sessions; invalidateCurrent also ends the one making the request.
boost::asio::awaitable<std::expected<InvalidateUserSessionsByIdResponse, APIError>>
InvalidateUserSessionsById(const Client& c, std::string userId, bool invalidateCurrent);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::UserList> {
  using T = api::UserList;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("organization_id", &T::OrganizationId),
                      Field("username", &T::Username), Field("enabled", &T::Enabled),
                      Field("locked", &T::Locked), Field("expiry", &T::Expiry),
                      Field("expired", &T::Expired), Field("mfa_enabled", &T::MfaEnabled),
                      Field("is_root", &T::IsRoot), Field("linux_user", &T::LinuxUser),
                      Field("description", &T::Description), Field("creation", &T::Creation));
};

template <>
struct JsonFields<api::DeleteUserByIdResponse> {
  static constexpr auto fields = std::make_tuple();
};

template <>
struct JsonFields<api::InvalidateUserSessionsByIdResponse> {
  static constexpr auto fields = std::make_tuple();
};

}  // namespace zrv::util
