#pragma once

// What the serve run sees of an HTTP transport: the bound port and a way to stop accepting.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zrv::mcp {

class FairShare;
class ListenerTLS;  // mcp/listener_tls.h

// Told exactly once when a transport ends: an error when it could not listen or failed while
// serving, nothing when it was closed.
using TransportDone = std::function<void(std::optional<util::Error>)>;

// What the HTTP transports allow one client to make them hold, and whom they serve.
struct HTTPOptions {
  // Sessions the streamable HTTP transport remembers: one unused this long is forgotten, and past
  // maxSessions the least recently used is.
  std::chrono::seconds sessionIdleTimeout{3600};
  size_t maxSessions = 10000;
  // Host names ("name" for any port, or "name:port") a connection to a loopback address accepts
  // besides localhost, 127.0.0.1 and [::1]; and the Origins accepted besides loopback ones.
  std::vector<std::string> allowedHosts;
  std::vector<std::string> allowedOrigins;
  // The bytes that requests in flight may hold, shared by the transports the serve run starts
  // (mcp/fair_share.h); none: a transport makes a budget of its own.
  std::shared_ptr<FairShare> requestBudget;
  // The event loops accepted connections are served on, in turn, each run by one thread; none:
  // the transport's own executor, a strand per connection.
  std::vector<boost::asio::any_io_executor> connectionLoops;
  // Serve HTTPS with these: none, plain HTTP.
  std::shared_ptr<const ListenerTLS> tls;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // The bound TCP port; 0 when listening failed.
  virtual uint16_t port() const = 0;
  // Stops accepting connections; the transport then ends without error. Open connections are
  // left to finish on their own.
  virtual void Close() = 0;
};

}  // namespace zrv::mcp
