#include "api/organizations.h"

#include <map>
#include <utility>

namespace zrv::api {
namespace {

// The members are filled by position below, description first; swapping them here would still
// compile and send each text under the other's name.
struct CreateOrganizationRequest {
  std::string Description;
  std::string Name;
};

}  // namespace
}  // namespace zrv::api

template <>
struct zrv::util::JsonFields<zrv::api::CreateOrganizationRequest> {
  using T = zrv::api::CreateOrganizationRequest;
  static constexpr auto fields =
      std::make_tuple(Field("description", &T::Description), Field("name", &T::Name));
};

namespace zrv::api {

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> ListOrganizations(const Client& c) {
  As out{};
  if (auto r = co_await c.Get("/v1/organizations", {}, out, "ListOrganizations"); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}
template boost::asio::awaitable<
    std::expected<std::optional<std::vector<OrganizationDetail>>, APIError>>
ListOrganizations(const Client&);
template boost::asio::awaitable<
    std::expected<AsWritten<std::optional<std::vector<OrganizationDetail>>>, APIError>>
ListOrganizations(const Client&);

template <class As>
boost::asio::awaitable<std::expected<As, APIError>> GetOrganizationById(
    const Client& c, std::string organizationId) {
  return GetById<As>(c, "/v1/organizations/{organization_id}", std::move(organizationId),
                     "GetOrganizationById");
}
template boost::asio::awaitable<std::expected<OrganizationDetail, APIError>> GetOrganizationById(
    const Client&, std::string);
template boost::asio::awaitable<std::expected<AsWritten<OrganizationDetail>, APIError>>
GetOrganizationById(const Client&, std::string);

boost::asio::awaitable<std::expected<CreateOrganizationResponse, APIError>> CreateOrganization(
    const Client& c, std::string name, std::string description) {
  if (name.empty()) co_return std::unexpected(ArgumentError("name is required"));
  auto body = util::ToJson(CreateOrganizationRequest{std::move(description), std::move(name)});
  if (!body) co_return std::unexpected(EncodingError());
  CreateOrganizationResponse out;
  if (auto r =
          co_await c.Post("/v1/organizations", {}, std::move(*body), out, "CreateOrganization");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

boost::asio::awaitable<std::expected<DeleteOrganizationByIdResponse, APIError>>
DeleteOrganizationById(const Client& c, std::string organizationId) {
  if (organizationId.empty())
    co_return std::unexpected(ArgumentError("organization_id is required"));
  const std::map<std::string, std::string> params{{"organization_id", std::move(organizationId)}};
  DeleteOrganizationByIdResponse out;
  if (auto r = co_await c.Delete(Client::ExpandPath("/v1/organizations/{organization_id}", &params),
                                 {}, out, "DeleteOrganizationById");
      !r)
    co_return std::unexpected(std::move(r.error()));
  co_return out;
}

}  // namespace zrv::api
