#pragma once

// The platform API client. Requests are coroutines on the caller's executor; cancelling the
// calling coroutine (its cancellation slot) aborts the exchange.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/transport.h"
#include "util/header_set.h"
#include "util/json_record.h"

namespace zrv::api {

using Query = std::map<std::string, std::vector<std::string>>;

// A success answer: its status and the first JSON value of its body, or why that did not arrive
// whole or decode.
struct JsonAnswer {
  int64_t status = 0;
  std::expected<boost::json::value, util::Error> value;
};

struct Client {
  // The shared HTTP transport (NewClient's holds the TLS settings, connection pool and overall
  // time limit). Safe for concurrent use; copies of a Client share it.
  std::shared_ptr<const Transport> HTTP;
  std::string BaseURL;  // the parsed base URL, serialised, trailing slashes removed
  std::string APIPrefix = "/api";
  util::HeaderSet Headers;

  // Fills {name} placeholders with the value percent-encoded as one path segment.
  static std::string ExpandPath(std::string_view tmpl,
                                const std::map<std::string, std::string>* params);
  std::string newURL(std::string_view path, const Query* query) const;

  // Sends a request and reads a success answer's JSON. A fault before sending is "creating
  // request", no answer "request failed" (the transport's error as the cause), a failure status
  // the platform's error body, or its text as a kPlatformRefused cause.
  boost::asio::awaitable<std::expected<JsonAnswer, APIError>> Send(
      std::string method, std::string path, Query query, std::optional<std::string> body) const;

  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Get(std::string path, Query query,
                                                            T& dest) const {
    co_return Decode(co_await Send("GET", std::move(path), std::move(query), std::nullopt), dest);
  }
  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Post(std::string path, Query query,
                                                             std::string body, T& dest) const {
    co_return Decode(co_await Send("POST", std::move(path), std::move(query), std::move(body)),
                     dest);
  }
  template <class T>
  boost::asio::awaitable<std::expected<void, APIError>> Delete(std::string path, Query query,
                                                               T& dest) const {
    co_return Decode(co_await Send("DELETE", std::move(path), std::move(query), std::nullopt),
                     dest);
  }

 private:
  template <class T>
  static std::expected<void, APIError> Decode(std::expected<JsonAnswer, APIError> answer, T& dest) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto fail = [&](util::Error why) {
      return std::unexpected(WrapAPIError(std::move(why), answer->status, "decoding response"));
    };
    if (!answer->value) return fail(std::move(answer->value.error()));
    T fresh{};
    if (auto r = util::FromJson(*answer->value, fresh); !r) {
      return fail(util::Error(util::ErrorKind::kBadAnswer, std::move(r.error())));
    }
    dest = std::move(fresh);
    return {};
  }
};

namespace detail {
// The name of the one placeholder in a path template: "node_id" of "/v1/nodes/{node_id}/pci".
std::string_view PlaceholderOf(std::string_view pathTemplate);
}  // namespace detail

// The road of the operations that GET one record (or list) by its id: the template's one
// {placeholder} filled with the id as one path segment. An empty id is refused before anything
// is sent, as "<placeholder> is required". The template must outlive the call (a literal): the
// coroutine runs only once awaited.
template <class T>
boost::asio::awaitable<std::expected<T, APIError>> GetById(const Client& c,
                                                           std::string_view pathTemplate,
                                                           std::string id) {
  const std::string param(detail::PlaceholderOf(pathTemplate));
  if (id.empty()) co_return std::unexpected(ArgumentError(param + " is required"));
  const std::map<std::string, std::string> params{{param, std::move(id)}};
  T out{};
  if (auto r = co_await c.Get(Client::ExpandPath(pathTemplate, &params), {}, out); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return out;
}

// Builds a client: TLS trust, base URL, time limit (zero or negative: none) and a canonical copy
// of the header set (absent: empty). A setting that cannot be used is a kInvalidArgument cause.
std::expected<Client, APIError> NewClient(std::string_view baseURL, bool insecureSkipVerify,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view caCertPath,
                                          const util::HeaderSet* headers);

}  // namespace zrv::api
