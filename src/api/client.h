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
#include "util/header_set.h"
#include "util/json_record.h"

namespace zrv::api {

// The shared HTTP client: transport, TLS settings, connection pool and overall time limit.
// Safe for concurrent use; copies of a Client share it.
class HttpClient;

using Query = std::map<std::string, std::vector<std::string>>;

// A success answer: its status and the first JSON value of its body, or why that did not decode.
struct JsonAnswer {
  int64_t status = 0;
  std::expected<boost::json::value, std::string> value;
};

struct Client {
  std::shared_ptr<HttpClient> HTTP;
  std::string BaseURL;  // the parsed base URL, serialised, trailing slashes removed
  std::string APIPrefix = "/api";
  util::HeaderSet Headers;

  // Fills {name} placeholders with the value percent-encoded as one path segment.
  static std::string ExpandPath(std::string_view tmpl,
                                const std::map<std::string, std::string>* params);
  std::string newURL(std::string_view path, const Query* query) const;

  // Sends a request and reads a success answer's JSON, or returns the APIError of Do.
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
    auto fail = [&](std::string why) {
      return std::unexpected(
          WrapAPIError(util::Error(std::move(why)), answer->status, "decoding response"));
    };
    if (!answer->value) return fail(std::move(answer->value.error()));
    T fresh{};
    if (auto r = util::FromJson(*answer->value, fresh); !r) return fail(std::move(r.error()));
    dest = std::move(fresh);
    return {};
  }
};

// Builds a client: TLS trust, base URL, time limit (zero or negative: none) and a canonical copy
// of the header set (absent: empty).
std::expected<Client, APIError> NewClient(std::string_view baseURL, bool insecureSkipVerify,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view caCertPath,
                                          const util::HeaderSet* headers);

}  // namespace zrv::api
