#pragma once

#include <cstdint>
#include <string>

namespace zrv::api::enums {

// The kind of instance an image is for. Read and written as its integer.
enum class InstanceTypeEnum : int64_t {
  Docker = 0,
  Lxc = 1,
  Qemu = 2,
  Podman = 3,
};

// The display name: "docker", "lxc", "qemu", "podman"; other values as "InstanceTypeEnum(n)".
std::string String(InstanceTypeEnum t);

}  // namespace zrv::api::enums
