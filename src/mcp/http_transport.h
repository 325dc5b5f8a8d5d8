#pragma once

// What the serve run sees of an HTTP transport: the bound port and a way to stop accepting.

#include <cstdint>
#include <functional>
#include <optional>

#include "util/error.h"

namespace zrv::mcp {

// Told exactly once when a transport ends: an error when it could not listen or failed while
// serving, nothing when it was closed.
using TransportDone = std::function<void(std::optional<util::Error>)>;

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
