#pragma once

// The simulator's installation: organizations with their datacenters and clusters, nodes with
// their hardware, licenses, storage pools, PCI devices and images, instances with a power state,
// and users. Loaded from a seed document and changed by the platform's write operations; one
// reader-writer lock guards it, so requests on any thread may use it at once.
//
// Handle() is the platform's REST API over the model: it takes a request's method, target and
// body and gives the status and JSON body the platform answers, error bodies in the platform's
// form {"code":N,"message":"..."}.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/clusters.h"
#include "api/healthcheck.h"
#include "api/images.h"
#include "api/instances.h"
#include "api/nodes.h"
#include "api/organizations.h"
#include "api/users.h"
#include "util/json_record.h"

namespace zrv::sim {

// One node and everything the platform reports about it.
struct SeedNode {
  api::NodeDetail Node;
  std::string Hostname;
  api::NodeOs Os;
  api::NodeTime Time;
  std::string ZrvVersion;
  api::GetNodeHardwareByIdResponse Hardware;
  api::GetNodeLicenseByIdResponse License;
  std::optional<std::vector<api::StoragePoolDetail>> StoragePools;
  std::optional<std::vector<api::NodePciDevice>> PciDevices;
  std::optional<std::vector<api::ImageList>> Images;
};

// Instance power states.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kPaused = "paused";

// An instance with its power state, which the platform sends beside the instance's fields.
struct SeedInstance : api::InstanceList {
  std::string PowerState;
};

// A user and how many sessions it has open.
struct SeedUser : api::UserList {
  int64_t ActiveSessions = 0;
};

// The whole seed document. Organizations list their datacenters and clusters; the nodes under an
// organization are the nodes that name it.
struct Seed {
  std::string CurrentNode;  // the node that answers the health check
  std::string ClusterIdHash;
  std::optional<std::vector<api::OrganizationDetail>> Organizations;
  std::optional<std::vector<SeedNode>> Nodes;
  std::optional<std::vector<SeedInstance>> Instances;
  std::optional<std::vector<SeedUser>> Users;
};

// Reads a seed document; the text says what is wrong when it does not read or does not hold
// together (an unknown organization, node or cluster referenced, a duplicate id).
std::expected<Seed, std::string> ParseSeed(std::string_view json);

struct ApiRequest {
  std::string_view method;
  std::string_view target;  // path and query as sent
  std::string_view body;
};

// What a client can make the installation store: organizations in all (past it a creation gets
// 507) and the bytes of each of their texts (400).
inline constexpr size_t kMaxOrganizations = 1000;
inline constexpr size_t kMaxFieldBytes = 1024;

struct ApiAnswer {
  unsigned status = 200;
  std::string body;
  std::string allow;  // for 405: the methods the path takes
};

// The platform's error body.
ApiAnswer ErrorAnswer(unsigned status, std::string_view message);

class Model {
 public:
  explicit Model(Seed seed);

  ApiAnswer Handle(const ApiRequest& request);

  // Puts the installation back as the seed had it.
  void Reset();

 private:
  ApiAnswer Answer(const ApiRequest& request);
  ApiAnswer Dispatch(std::string_view method, const std::vector<std::string>& segments,
                     const std::map<std::string, std::string>& query, std::string_view body);

  ApiAnswer Healthcheck();
  ApiAnswer ListOrganizations();
  ApiAnswer GetOrganization(const std::string& id);
  ApiAnswer CreateOrganization(std::string_view body);
  ApiAnswer DeleteOrganization(const std::string& id);
  ApiAnswer ListUsers(const std::map<std::string, std::string>& query);
  ApiAnswer DeleteUser(const std::string& id);
  ApiAnswer InvalidateSessions(const std::string& id, std::string_view body);
  ApiAnswer ClusterHardware(const std::string& id);
  ApiAnswer ClusterLicensing(const std::string& id);
  ApiAnswer GetNode(const std::string& id, std::string_view part);
  ApiAnswer ListInstances(const std::map<std::string, std::string>& query);
  ApiAnswer PowerInstance(const std::string& id, const std::map<std::string, std::string>& query,
                          std::string_view body);

  api::OrganizationDetail DetailOf(const api::OrganizationDetail& org) const;
  const api::ClusterList* FindCluster(std::string_view id) const;
  SeedNode* FindNode(std::string_view id);

  const Seed seed_;
  mutable std::shared_mutex mu_;
  // Every change counts up; an answer read at one count stays true until the next.
  std::atomic<uint64_t> generation_{0};
  // Answers to GET requests by target, valid for their generation and second (answers carry the
  // time in seconds), so that the same read is not written again for every request.
  struct Cached {
    uint64_t generation = 0;
    int64_t second = 0;
    ApiAnswer answer;
  };
  std::mutex cacheMu_;
  std::map<std::string, Cached, std::less<>> cache_;

  Seed state_;
  int64_t nextOrganization_ = 1;
  int64_t nextTask_ = 1;
  int64_t started_ = 0;  // when the model was (re)started, in seconds since the epoch
};

}  // namespace zrv::sim

namespace zrv::util {

template <>
struct JsonFields<sim::SeedNode> {
  using T = sim::SeedNode;
  static constexpr auto fields =
      std::make_tuple(Field("node", &T::Node), Field("hostname", &T::Hostname), Field("os", &T::Os),
                      Field("time", &T::Time), Field("zrv_version", &T::ZrvVersion),
                      Field("hardware", &T::Hardware), Field("license", &T::License),
                      Field("storage_pools", &T::StoragePools),
                      Field("pci_devices", &T::PciDevices), Field("images", &T::Images));
};

template <>
struct JsonFields<sim::SeedInstance> {
  static constexpr auto fields = std::make_tuple(
      Embed<api::InstanceList>(), Field("power_state", &sim::SeedInstance::PowerState));
};

template <>
struct JsonFields<sim::SeedUser> {
  static constexpr auto fields = std::make_tuple(
      Embed<api::UserList>(), Field("active_sessions", &sim::SeedUser::ActiveSessions));
};

template <>
struct JsonFields<sim::Seed> {
  using T = sim::Seed;
  static constexpr auto fields = std::make_tuple(
      Field("current_node", &T::CurrentNode), Field("cluster_id_hash", &T::ClusterIdHash),
      Field("organizations", &T::Organizations), Field("nodes", &T::Nodes),
      Field("instances", &T::Instances), Field("users", &T::Users));
};

}  // namespace zrv::util
