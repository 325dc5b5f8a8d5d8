#pragma once

#include <cstdint>
#include <string>

namespace zrv::api::enums {

// The kind of a node's storage pool. Read and written as its integer.
enum class StoragePoolTypeEnum : int64_t {
  Directory = 0,
  ISCSI = 1,
  LVM = 2,
  NetFS = 3,
  RBD = 4,
  ZFS = 5,
};

// The display name: "Directory", "iSCSI", "LVM", "NetFS", "RBD", "ZFS"; other values as
// "StoragePoolTypeEnum(n)".
std::string String(StoragePoolTypeEnum t);

}  // namespace zrv::api::enums
