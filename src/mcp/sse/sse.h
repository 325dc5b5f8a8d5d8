#pragma once

// MCP over HTTP with Server-Sent Events: GET /sse opens a session's event stream, POST
// /message?sessionId=<id> delivers one JSON-RPC message whose answer goes out on that stream.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "mcp/http_transport.h"
#include "mcp/server.h"

namespace zrv::mcp {

// Listens on addr (":2222" for every interface, "host:port", "[::1]:port"; port 0 picks a free
// one) and serves on ex. A listen failure reaches done as "listen tcp <addr>: ...". The server
// must outlive the transport's connections.
std::shared_ptr<HTTPTransport> StartSSE(Dispatcher& server, boost::asio::any_io_executor ex,
                                        std::string addr, TransportDone done, HTTPOptions options);

}  // namespace zrv::mcp
