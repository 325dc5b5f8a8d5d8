#pragma once

// The HTTP transfer layer under Client, driven by the awaiting coroutine's own event loop. A
// request to an http:// platform is an HTTP/1.1 exchange on a connection of the loop's own pool;
// any other (https, a redirect's next hop, a URL only curl's parse takes) goes through libcurl's
// multi interface, whose sockets and timer live on the same loop.
// Both give the same request bytes, the same reading of answers and curl's texts for transport
// faults. A request holds no thread while it waits on the network and crosses none; its
// completion is posted to the awaiting coroutine's executor, and cancelling that coroutine
// removes the transfer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/transport.h"
#include "util/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace zrv::api {

// Bounds on what one answer may hold in memory.
inline constexpr size_t kMaxSuccessBody = 64u << 20;  // JSON text fed to the decoder
inline constexpr size_t kMaxErrorBody = 1u << 20;     // error text kept; reading stops there
inline constexpr int kMaxRedirectChain = 10;          // requests in one exchange

// Shape limits of a success answer, past anything a real record has: nesting, and the members
// or elements of one object or array (the elements of a list answer, decoded as they arrive, are
// not counted).
inline constexpr size_t kMaxAnswerDepth = 16;
inline constexpr size_t kMaxAnswerWidth = 100000;
// The process's budget for success answers held in memory as JSON values, while they are read
// and until they are decoded. Past it an answer fails (kLimit).
inline constexpr size_t kAnswerMemoryBudget = 512u << 20;
// Sets the budget; returns the one it replaces. For tests.
size_t SetAnswerMemoryBudget(size_t bytes);
// Host-name lookups the plain exchanges of this process have started (each loop keeps their
// answers for a minute). For tests.
size_t PlainNameLookups();

// The connection pool of one client's settings on one event loop (a serving process has one
// such pool per loop): idle platform connections kept for reuse, and how long one may stay
// unused (seconds). Transfers in flight are not limited by it; each opens a connection when none
// is idle.
inline constexpr long kMaxIdleConnections = 64;
inline constexpr long kMaxIdleConnectionAge = 60;

class HttpClient final : public Transport {
 public:
  struct Options {
    bool insecureSkipVerify = false;
    // The only trusted roots when set; otherwise the system's. Shared, never modified.
    std::shared_ptr<x509_store_st> roots;
    // Overall limit of one exchange: connect, redirects, body. Zero or negative: none.
    std::chrono::nanoseconds timeout{0};
    // Tests only: "host:port:address" entries that override name resolution.
    std::vector<std::string> resolve;
    // Tests only: false sends every request through libcurl, none as a plain exchange.
    bool plainExchanges = true;
  };

  explicit HttpClient(Options options);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects. Fails only when no answer arrives
  // (kPlatformUnreachable: connect, TLS, time limit, cancellation, redirects) or the request
  // holds a header that cannot be sent (kInvalidArgument).
  boost::asio::awaitable<std::expected<HttpResponse, util::Error>> Do(
      HttpRequest request) const override;

  // Whether the transfer layer accepts the URL (kInvalidArgument when not).
  static std::expected<void, util::Error> CheckURL(const std::string& url);
  // The same, for a URL whose first `fixed` bytes are the same for many requests (the base URL
  // and API prefix, ending in "/"): once such a start has passed, a URL made of it and a tail of
  // plain path and query bytes passes without being parsed again.
  static std::expected<void, util::Error> CheckURL(const std::string& url, size_t fixed);

  const Options& options() const { return options_; }

  struct Shared;  // the settings the transfers use

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zrv::api
