#pragma once

// Node tools: a node's details (or the current node's), hardware, license, storage pools, the
// images it offers for deploying instances, and its PCI devices.

#include <optional>
#include <tuple>
#include <vector>

#include "api/images.h"
#include "api/nodes.h"
#include "util/json_record.h"
#include "zrv/tool.h"

namespace zrv::tools {

std::vector<ToolDefinition> NodeTools();

// The license as the tool shows it: the key is "REDACTED" unless the caller asked for it.
api::GetNodeLicenseByIdResponse redactLicenseKey(api::GetNodeLicenseByIdResponse license,
                                                 bool includeKey);

struct getNodeStoragePoolsByIdResult {
  std::optional<std::vector<api::StoragePoolDetail>> Pools;
};

struct getNodePciDevicesByIdResult {
  std::optional<std::vector<api::NodePciDevice>> Devices;
};

struct getImagesResult {
  std::optional<std::vector<api::ImageList>> Images;
};

}  // namespace zrv::tools

template <>
struct zrv::util::JsonFields<zrv::tools::getNodeStoragePoolsByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("pools", &zrv::tools::getNodeStoragePoolsByIdResult::Pools));
};

template <>
struct zrv::util::JsonFields<zrv::tools::getNodePciDevicesByIdResult> {
  static constexpr auto fields =
      std::make_tuple(Field("devices", &zrv::tools::getNodePciDevicesByIdResult::Devices));
};

template <>
struct zrv::util::JsonFields<zrv::tools::getImagesResult> {
  static constexpr auto fields =
      std::make_tuple(Field("images", &zrv::tools::getImagesResult::Images));
};
