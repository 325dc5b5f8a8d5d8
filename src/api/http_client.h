#pragma once

// The HTTP transfer layer under Client: libcurl's multi interface on one process-wide transfer
// thread. A request holds no thread while it waits on the network; its completion is handed
// back to the awaiting coroutine's executor, and cancelling that coroutine removes the transfer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace zrv::api {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderFields headers;  // sent in this order, after Host
  std::optional<std::string> body;
};

// The final answer of an exchange (redirects already followed).
struct HttpResponse {
  int64_t status = 0;
  std::string statusText;  // the status line after the protocol, as sent: "503 Service Unavailable"
  // 2xx: the first JSON value of the body, or why it did not decode (the rest is not read).
  std::expected<boost::json::value, std::string> json = std::unexpected(std::string());
  // Other statuses: the body, up to kMaxErrorBody bytes.
  std::string body;
};

// Bounds on what one answer may hold in memory.
inline constexpr size_t kMaxSuccessBody = 64u << 20;  // JSON text fed to the decoder
inline constexpr size_t kMaxErrorBody = 1u << 20;     // error text kept; reading stops there
inline constexpr int kMaxRedirectChain = 10;          // requests in one exchange

class HttpClient {
 public:
  struct Options {
    bool insecureSkipVerify = false;
    // The only trusted roots when set; otherwise the system's. Shared, never modified.
    std::shared_ptr<x509_store_st> roots;
    // Overall limit of one exchange: connect, redirects, body. Zero or negative: none.
    std::chrono::nanoseconds timeout{0};
    // Tests only: "host:port:address" entries that override name resolution.
    std::vector<std::string> resolve;
  };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects. Fails only when no answer arrives.
  boost::asio::awaitable<std::expected<HttpResponse, util::Error>> Do(HttpRequest request) const;

  // Whether the transfer layer accepts the URL.
  static std::expected<void, util::Error> CheckURL(const std::string& url);

  const Options& options() const { return options_; }

  struct Shared;  // the connection pool and settings the transfers use

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

// Redirect rule for credentials: whether `sub` is `parent` or one of its subdomains (host names,
// no ports; letter case ignored).
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace zrv::api
