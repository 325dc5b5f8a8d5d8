#pragma once

// What the platform client needs of HTTP: one request sent, its final answer back. HttpClient
// (api/http_client.h) is the real one; tests may answer in memory.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zrv::api {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderFields headers;  // sent in this order, after Host
  // headers[originHeadersAt, originHeadersAt + originHeaders) are the configured headers and
  // credentials: they go only to the first request's origin (scheme, host and port). A redirect
  // to another origin drops them, and Authorization wherever it stands.
  size_t originHeadersAt = 0;
  size_t originHeaders = 0;
  std::optional<std::string> body;
};

// The final answer of an exchange (redirects already followed).
struct HttpResponse {
  int64_t status = 0;
  std::string statusText;  // the status line after the protocol, as sent: "503 Service Unavailable"
  // 2xx: the first JSON value of the body, or why it did not arrive whole or decode (the rest of
  // the body is not read).
  std::expected<boost::json::value, util::Error> json =
      std::unexpected(util::Error(util::ErrorKind::kBadAnswer, ""));
  // Other statuses: the body, up to a bound the transport sets.
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the request and returns its final answer, whatever its status. Fails only when no
  // answer arrives (kPlatformUnreachable) or the request cannot be sent as given.
  virtual boost::asio::awaitable<std::expected<HttpResponse, util::Error>> Do(
      HttpRequest request) const = 0;
};

}  // namespace zrv::api
