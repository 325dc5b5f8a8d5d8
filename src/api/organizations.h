/*
 * Defines the records that organization answers decode into, declares the awaitable calls that ask
 * for them, and gives each record a JsonFields table pairing JSON names with members. A detail
 * record gathers an organization with flat lists of its datacenters, clusters and nodes, which
 * refer to each other by id. The tables are what links a struct to its JSON, so a new member needs
 * an entry there as well. A failed call returns an APIError in place of the record.
 */
#pragma once

// Organizations: the records of an organization and what lies under it, and their operations.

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

// Both coordinates start at 0, which is also a real place, so zeros alone do not show that a
// location was given.
struct DatacenterLocation {
  double Latitude = 0;
  double Longitude = 0;
};

// One datacenter.
struct DatacenterList {
  std::string Id;
  std::string OrganizationId;
  std::string Name;
  DatacenterLocation Location;
  // Kept as text; nothing here parses it into a time.
  std::string Creation;
  std::string Description;
};

// One cluster.
struct ClusterList {
  std::string Id;  // "cls-..."
  std::string OrganizationId;
  // Ties the cluster to a datacenter by its Id, since the lists in OrganizationDetail are not
  // nested.
  std::string DatacenterId;
  std::string Name;
  std::string Creation;
  std::string Description;
  int64_t NodeCount = 0;
  int64_t FaultTolerance = 0;
  bool Standalone = false;
  std::string LeaderId;
  // Starts false beside an empty LeaderId, so a default record says it has no leader.
  bool HasLeader = false;
};

// One node in summary.
struct NodeList {
  std::string Id;  // "node-..."
  std::string OrganizationId;
  std::string ClusterId;
  std::string Name;
  std::string Description;
  std::string IpAddress;
  std::string WolMac;
  std::string Creation;
  bool Alive = false;
  std::string LastSeen;
  bool Joining = false;
};

struct OrganizationInfo {
  std::string Id;  // "org-..."
  std::string Name;
  std::string Creation;
  std::string Description;
};

// One organization with everything under it.
struct OrganizationDetail {
  OrganizationInfo Organization;
  // An unset optional and an empty vector are different states, so test the optional before
  // walking the list; the same holds for the two below.
  std::optional<std::vector<DatacenterList>> Datacenters;
  std::optional<std::vector<ClusterList>> Clusters;
  std::optional<std::vector<NodeList>> Nodes;
};

// Carries the new id alone; reading the rest of the record takes a GetOrganizationById with it.
struct CreateOrganizationResponse {
  std::string Id;
};

// Has no members, so success itself is the whole result; the type keeps the call in the same
// expected form as the others.
struct DeleteOrganizationByIdResponse {};

// As: the list, or AsWritten of it for a tool that hands it on as JSON.
template <class As = std::optional<std::vector<OrganizationDetail>>>
boost::asio::awaitable<std::expected<As, APIError>> ListOrganizations(const Client& c);

// As: the record, or AsWritten<OrganizationDetail> for a tool that hands it on as JSON.
template <class As = OrganizationDetail>
boost::asio::awaitable<std::expected<As, APIError>> GetOrganizationById(const Client& c,
                                                                        std::string organizationId);

// An empty description is sent as "".
boost::asio::awaitable<std::expected<CreateOrganizationResponse, APIError>> CreateOrganization(
    const Client& c, std::string name, std::string description);

// An empty organizationId gives an argument error before any request is made.
boost::asio::awaitable<std::expected<DeleteOrganizationByIdResponse, APIError>>
DeleteOrganizationById(const Client& c, std::string organizationId);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::DatacenterLocation> {
  using T = api::DatacenterLocation;
  // The strings are the names used in JSON and the pointers say which member each belongs to, so a
  // member can be renamed without changing the JSON.
  static constexpr auto fields =
      std::make_tuple(Field("latitude", &T::Latitude), Field("longitude", &T::Longitude));
};

template <>
struct JsonFields<api::DatacenterList> {
  using T = api::DatacenterList;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("organization_id", &T::OrganizationId),
                      Field("name", &T::Name), Field("location", &T::Location),
                      Field("creation", &T::Creation), Field("description", &T::Description));
};

template <>
struct JsonFields<api::ClusterList> {
  using T = api::ClusterList;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::Id), Field("organization_id", &T::OrganizationId),
      Field("datacenter_id", &T::DatacenterId), Field("name", &T::Name),
      Field("creation", &T::Creation), Field("description", &T::Description),
      Field("node_count", &T::NodeCount), Field("fault_tolerance", &T::FaultTolerance),
      Field("standalone", &T::Standalone), Field("leader_id", &T::LeaderId),
      Field("has_leader", &T::HasLeader));
};

template <>
struct JsonFields<api::NodeList> {
  using T = api::NodeList;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::Id), Field("organization_id", &T::OrganizationId),
      Field("cluster_id", &T::ClusterId), Field("name", &T::Name),
      Field("description", &T::Description), Field("ip_address", &T::IpAddress),
      Field("wol_mac", &T::WolMac), Field("creation", &T::Creation), Field("alive", &T::Alive),
      Field("last_seen", &T::LastSeen), Field("joining", &T::Joining));
};

template <>
struct JsonFields<api::OrganizationInfo> {
  using T = api::OrganizationInfo;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("name", &T::Name), Field("creation", &T::Creation),
                      Field("description", &T::Description));
};

template <>
struct JsonFields<api::OrganizationDetail> {
  using T = api::OrganizationDetail;
  // The organization's own fields sit one level down, under "organization", with the three lists
  // beside that key.
  static constexpr auto fields = std::make_tuple(
      Field("organization", &T::Organization), Field("datacenters", &T::Datacenters),
      Field("clusters", &T::Clusters), Field("nodes", &T::Nodes));
};

template <>
struct JsonFields<api::CreateOrganizationResponse> {
  static constexpr auto fields = std::make_tuple(Field("id", &api::CreateOrganizationResponse::Id));
};

template <>
struct JsonFields<api::DeleteOrganizationByIdResponse> {
  // An empty tuple: there is no member to read or write, yet the specialization exists for code
  // that looks it up.
  static constexpr auto fields = std::make_tuple();
};

}  // namespace zrv::util
