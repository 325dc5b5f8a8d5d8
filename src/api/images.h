#pragma once

// Images that instances can be deployed from, and their operation.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "api/enum/instance_type.h"
#include "api/error.h"
#include "util/json_record.h"

namespace zrv::api {

// One image.
struct ImageList {
  std::string Name;
  int64_t SizeMB = 0;
  std::string Creation;
  enums::InstanceTypeEnum Type{};
  std::string StoragePoolId;
};

// As: the list, or AsWritten of it for a tool that hands it on as JSON.
template <class As = std::optional<std::vector<ImageList>>>
boost::asio::awaitable<std::expected<As, APIError>> ListImagesByNode(const Client& c,
                                                                     std::string nodeId);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::ImageList> {
  using T = api::ImageList;
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("size", &T::SizeMB), Field("creation", &T::Creation),
      Field("type", &T::Type), Field("storage_pool_id", &T::StoragePoolId));
};

}  // namespace zrv::util
