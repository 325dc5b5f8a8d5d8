/*
 * Turns a storage pool type into its display name.
 */
#include "api/enum/storage_pool_type.h"

namespace zrv::api::enums {

std::string String(StoragePoolTypeEnum t) {
  switch (t) {
    case StoragePoolTypeEnum::Directory:
      return "Directory";
    case StoragePoolTypeEnum::ISCSI:
      return "iSCSI";
    case StoragePoolTypeEnum::LVM:
      return "LVM";
    case StoragePoolTypeEnum::NetFS:
      return "NetFS";
    case StoragePoolTypeEnum::RBD:
      return "RBD";
    case StoragePoolTypeEnum::ZFS:
      return "ZFS";
  }
  // The enum can hold any int64_t, so a value outside 0 to 5 passes every case: 9 gives
  // "StoragePoolTypeEnum(9)".
  return "StoragePoolTypeEnum(" + std::to_string(static_cast<int64_t>(t)) + ")";
}

}  // namespace zrv::api::enums
