#pragma once

// The HTTP client under Client: one road to the platform for http:// and https://, addresses and
// host names. Each request is an HTTP/1.1 exchange, read by Beast's parser, on a connection of the
// awaiting coroutine's own event loop; for https the connection is a TLS stream (OpenSSL) over
// the same TCP stream, and nothing else differs. Each loop keeps a pool of kept-alive connections
// per client settings. A request holds no thread while it waits on the network and crosses none;
// cancelling the awaiting coroutine closes its connection at once.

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

// Counters of this process's platform connections, for tests and benchmarks: host-name lookups
// started (each loop keeps their answers for a minute), connections opened, and TLS handshakes
// that resumed an earlier session.
struct ConnectionCounts {
  size_t lookups = 0;
  size_t opened = 0;
  size_t resumed = 0;
};
ConnectionCounts Counts();

// The connection pool of one client's settings on one event loop. Connections are opened as the
// requests in flight need them, so the call limits bound how many exist; an idle one is closed
// once unused this long, when the platform closes it, or past this many idle ones (the defaults
// of HttpClient::Options).
inline constexpr std::chrono::seconds kMaxIdleConnectionAge{60};
inline constexpr size_t kMaxIdleConnections = 4096;

class HttpClient final : public Transport {
 public:
  struct Options {
    bool insecureSkipVerify = false;
    // The only trusted roots when set; otherwise the system's. Shared, never modified.
    std::shared_ptr<x509_store_st> roots;
    // Overall limit of one exchange: lookup, connect, TLS, redirects, request and body. Zero or
    // negative: none.
    std::chrono::nanoseconds timeout{0};
    // Tests only: "host:port:address[,address]..." entries that override name lookup.
    std::vector<std::string> resolve;
    // Idle connections kept per loop, and how long one may stay unused.
    size_t maxIdleConnections = kMaxIdleConnections;
    std::chrono::nanoseconds maxIdleAge = kMaxIdleConnectionAge;
  };

  explicit HttpClient(Options options);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects. Fails only when no answer arrives
  // (kPlatformUnreachable: lookup, connect, TLS, time limit, cancellation, redirects) or the
  // request holds a header or URL that cannot be sent (kInvalidArgument).
  boost::asio::awaitable<std::expected<HttpResponse, util::Error>> Do(
      HttpRequest request) const override;

  // Whether the client can send to the URL: an absolute http or https URL with a host
  // (kInvalidArgument when not).
  static std::expected<void, util::Error> CheckURL(const std::string& url);
  // The same, for a URL whose first `fixed` bytes many requests share (the base URL and API
  // prefix, ending in "/"): that start is parsed once per thread.
  static std::expected<void, util::Error> CheckURL(const std::string& url, size_t fixed);

  const Options& options() const { return options_; }

  struct Shared;  // the settings and TLS context the connections use

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zrv::api
