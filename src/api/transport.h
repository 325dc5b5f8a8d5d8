#pragma once

// What the platform client needs of HTTP: one request sent, its final answer back. HttpClient
// (api/http_client.h) is the real one; tests may answer in memory.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zrv::util {
class JsonEventSink;
}

namespace zrv::api {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The byte cap of a success answer that decodes into one record with no list in it.
inline constexpr size_t kMaxRecordBody = 1u << 20;

// Takes the elements of a top-level array answer one at a time, in order, each as soon as it is
// complete; they are then not kept in the answer.
using ElementSink = std::function<void(boost::json::value element)>;

// How a success answer is read.
struct AnswerReading {
  size_t maxBytes = 0;   // the JSON text's byte cap; 0: the transport's own
  ElementSink elements;  // when set, and the answer is an array: where its elements go
  // When set: where the transport may send the JSON text's events instead of building its
  // value. A transport that does, and whose sink took the whole text, says so (decoded).
  util::JsonEventSink* record = nullptr;
  // With a record or element sink, when set: whether a JSON text is exactly what writing the
  // value it decodes to gives. A transport may then read the text without parsing it and, when
  // this holds, hand the text itself back (canonicalJson) with nothing sent to the sinks;
  // otherwise the text is parsed at the end, with the outcome parsing along would have had.
  bool (*canonical)(std::string_view text) = nullptr;
};

struct HttpRequest {
  std::string method;
  std::string url;
  // How many of the URL's first bytes many requests share (the base URL and API prefix, ending
  // in "/"), or 0. A transport may keep what it works out from that start.
  size_t urlStart = 0;
  HeaderFields headers;  // sent in this order, after Host
  // headers[originHeadersAt, originHeadersAt + originHeaders) are the configured headers and
  // credentials: they go only to the first request's origin (scheme, host and port). A redirect
  // to another origin drops them, and Authorization wherever it stands.
  size_t originHeadersAt = 0;
  size_t originHeaders = 0;
  std::optional<std::string> body;
  AnswerReading reading;
};

// The final answer of an exchange (redirects already followed).
struct HttpResponse {
  int64_t status = 0;
  std::string statusText;  // the status line after the protocol, as sent: "503 Service Unavailable"
  // 2xx: the first JSON value of the body, or why it did not arrive whole or decode (the rest of
  // the body is not read).
  std::expected<boost::json::value, util::Error> json =
      std::unexpected(util::Error(util::ErrorKind::kBadAnswer, ""));
  // Whether the JSON value was a top-level array whose elements went to the request's element
  // sink (it is then an empty array).
  bool streamed = false;
  // Whether the request's record sink took the JSON text whole (json is then null).
  bool decoded = false;
  // The JSON text itself, when the request's canonical test held for it (json is then null and
  // the sinks got nothing).
  std::optional<std::string> canonicalJson;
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
