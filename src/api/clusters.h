#pragma once

// Cluster hardware totals and licensing, and their operations.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "api/client.h"
#include "api/error.h"
#include "util/json_record.h"

namespace zrv::api {

// The hardware totals of one cluster.
struct GetClusterHardwareByIdResponse {
  bool Partial = false;
  int64_t Vcpus = 0;
  int64_t MemoryGB = 0;
  int64_t StorageGB = 0;
};

struct ClusterLicenseSummary {
  std::string Status;
  std::string NextExpiry;
};

struct NodeLicenseState {
  bool Ok = false;
  std::string Expiry;
};

// The license state of one cluster's nodes. The platform sends "cluster" and "nodes"; they are
// written back as "Cluster" and "Nodes".
struct GetClusterLicensingByIdResponse {
  ClusterLicenseSummary Cluster;
  std::optional<std::map<std::string, NodeLicenseState>> Nodes;  // by the platform's node key
};

// As: the record, or AsWritten<record> for a tool that hands it on as JSON (so for the next one).
template <class As = GetClusterHardwareByIdResponse>
boost::asio::awaitable<std::expected<As, APIError>> GetClusterHardwareById(const Client& c,
                                                                           std::string clusterId);

template <class As = GetClusterLicensingByIdResponse>
boost::asio::awaitable<std::expected<As, APIError>> GetClusterLicensingById(const Client& c,
                                                                            std::string clusterId);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::GetClusterHardwareByIdResponse> {
  using T = api::GetClusterHardwareByIdResponse;
  static constexpr auto fields =
      std::make_tuple(Field("partial", &T::Partial), Field("vcpus", &T::Vcpus),
                      Field("memory_gb", &T::MemoryGB), Field("storage_gb", &T::StorageGB));
};

template <>
struct JsonFields<api::ClusterLicenseSummary> {
  using T = api::ClusterLicenseSummary;
  static constexpr auto fields =
      std::make_tuple(Field("status", &T::Status), Field("next_expiry", &T::NextExpiry));
};

template <>
struct JsonFields<api::NodeLicenseState> {
  using T = api::NodeLicenseState;
  static constexpr auto fields = std::make_tuple(Field("ok", &T::Ok), Field("expiry", &T::Expiry));
};

// Reading matches keys ignoring letter case, so "Cluster" and "Nodes" also read the platform's
// lower-case keys.
template <>
struct JsonFields<api::GetClusterLicensingByIdResponse> {
  using T = api::GetClusterLicensingByIdResponse;
  static constexpr auto fields =
      std::make_tuple(Field("Cluster", &T::Cluster), Field("Nodes", &T::Nodes));
};

}  // namespace zrv::util
