#pragma once

// MCP over streamable HTTP on /mcp: POST carries one JSON-RPC message and gets its answer as the
// response body, GET holds a server-to-client event stream open, DELETE ends a session.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "mcp/http_transport.h"
#include "mcp/server.h"

namespace zrv::mcp {

// Listens on addr as StartSSE does and serves on ex.
std::shared_ptr<HTTPTransport> StartStreamableHTTP(Dispatcher& server,
                                                   boost::asio::any_io_executor ex,
                                                   std::string addr, TransportDone done,
                                                   HTTPOptions options);

// How many remembered sessions the evictions of every streamable HTTP transport have looked at,
// released or not. For tests.
size_t SessionEvictionLooks();

}  // namespace zrv::mcp
