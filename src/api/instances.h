#pragma once

// Instances (virtual machines and containers), and the operations on them.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "api/enum/instance_power_action.h"
#include "api/error.h"
#include "util/json_record.h"

namespace zrv::api {

struct InstanceCpu {
  int64_t Sockets = 0;
  int64_t Cores = 0;
  int64_t Threads = 0;
};

// One instance.
struct InstanceList {
  std::string Id;  // "inst-..."
  std::string NodeId;
  int64_t Type = 0;  // the platform's plain integer
  std::string Name;
  InstanceCpu Cpu;
  int64_t Vcpus = 0;
  int64_t Memory = 0;
  std::string Creation;
  bool Autostart = false;
  int64_t BootOrder = 0;
};

struct PowerInstanceResponse {
  std::string TaskId;  // the platform task that carries out the action
};

// The instances of one node or of one cluster: exactly one of the two ids may be given.
// As: the list, or AsWritten of it for a tool that hands it on as JSON.
template <class As = std::optional<std::vector<InstanceList>>>
boost::asio::awaitable<std::expected<As, APIError>> GetInstancesById(const Client& c,
                                                                     std::string nodeId,
                                                                     std::string clusterId);

boost::asio::awaitable<std::expected<PowerInstanceResponse, APIError>> PowerInstance(
    const Client& c, std::string instanceId, std::string nodeId, enums::InstancePowerAction action);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::InstanceCpu> {
  using T = api::InstanceCpu;
  static constexpr auto fields = std::make_tuple(
      Field("sockets", &T::Sockets), Field("cores", &T::Cores), Field("threads", &T::Threads));
};

template <>
struct JsonFields<api::InstanceList> {
  using T = api::InstanceList;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("node_id", &T::NodeId), Field("type", &T::Type),
                      Field("name", &T::Name), Field("cpu", &T::Cpu), Field("vcpus", &T::Vcpus),
                      Field("memory", &T::Memory), Field("creation", &T::Creation),
                      Field("autostart", &T::Autostart), Field("boot_order", &T::BootOrder));
};

template <>
struct JsonFields<api::PowerInstanceResponse> {
  static constexpr auto fields =
      std::make_tuple(Field("task_id", &api::PowerInstanceResponse::TaskId));
};

}  // namespace zrv::util
