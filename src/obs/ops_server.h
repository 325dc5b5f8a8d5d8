#pragma once

// The operations listener: /healthz, /readyz and /metrics over plain HTTP, for an orchestrator's
// probes and a metrics scraper. No session, no credentials, nothing reaches a tool.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/http_transport.h"

namespace zrv::obs {

// Whether the process is ready for MCP traffic: the platform's last health check passed, and
// the process is not draining. Not ready until the first check has answered.
class Readiness {
 public:
  // The outcome of a health check: nothing when it passed, else why not (one line).
  void Checked(std::optional<std::string> failure);
  // From now on never ready again: the process is stopping.
  void Drain();
  // Ready, or the reason why not.
  std::optional<std::string> NotReady() const;

 private:
  mutable std::mutex mu_;
  bool draining_ = false;
  std::optional<std::string> failure_ = "no platform health check has answered yet";
};

// Listens on addr (the address forms of the MCP listeners) and serves the three paths on ex. done
// is told once: the listen error, or nothing after Close.
std::shared_ptr<mcp::HTTPTransport> StartOpsServer(boost::asio::any_io_executor ex,
                                                   std::string addr,
                                                   std::shared_ptr<const Readiness> readiness,
                                                   mcp::TransportDone done);

}  // namespace zrv::obs
