#pragma once

// The health check of the node that the base URL reaches.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <tuple>

#include "api/client.h"
#include "api/error.h"
#include "util/json_record.h"

namespace zrv::api {

struct RunHealthcheckResponse {
  std::string Id;  // the answering node
  std::string ClusterIdHash;
  bool Healthy = false;
  int64_t Time = 0;
};

boost::asio::awaitable<std::expected<RunHealthcheckResponse, APIError>> RunHealthcheck(
    const Client& c);

}  // namespace zrv::api

namespace zrv::util {

template <>
struct JsonFields<api::RunHealthcheckResponse> {
  using T = api::RunHealthcheckResponse;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("cluster_id_hash", &T::ClusterIdHash),
                      Field("healthy", &T::Healthy), Field("time", &T::Time));
};

}  // namespace zrv::util
