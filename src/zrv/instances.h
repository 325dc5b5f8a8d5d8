#pragma once

// Instance tools: list a node's or a cluster's instances, and power one.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/instances.h"
#include "util/json_record.h"
#include "zrv/tool.h"

namespace zrv::tools {

std::vector<ToolDefinition> InstanceTools();

// Both list tools answer in this one shape, whichever filter they used.
struct getInstancesInNodeOrClusterResult {
  std::optional<std::vector<api::InstanceList>> Instances;
};

struct powerInstanceResult {
  std::string Message;
  std::string TaskId;
};

// The answer to a power action the platform took on: the task that carries it out.
powerInstanceResult powerResult(api::PowerInstanceResponse response);

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::getInstancesInNodeOrClusterResult> {
  static constexpr auto fields = std::make_tuple(
      Field("instances", &zrv::tools::getInstancesInNodeOrClusterResult::Instances));
};

template <>
struct zrv::util::JsonFields<zrv::tools::powerInstanceResult> {
  static constexpr auto fields =
      std::make_tuple(Field("message", &zrv::tools::powerInstanceResult::Message),
                      Field("task_id", &zrv::tools::powerInstanceResult::TaskId));
};
