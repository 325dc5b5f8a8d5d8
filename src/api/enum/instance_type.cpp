/*
 * Turns an instance type into its display name.
 */
#include "api/enum/instance_type.h"

namespace zrv::api::enums {

std::string String(InstanceTypeEnum t) {
  switch (t) {
    case InstanceTypeEnum::Docker:
      return "docker";
    case InstanceTypeEnum::Lxc:
      return "lxc";
    case InstanceTypeEnum::Qemu:
      return "qemu";
    case InstanceTypeEnum::Podman:
      return "podman";
  }
  // Reached when the integer matches no enumerator: 7 gives "InstanceTypeEnum(7)".
  return "InstanceTypeEnum(" + std::to_string(static_cast<int64_t>(t)) + ")";
}

}  // namespace zrv::api::enums
