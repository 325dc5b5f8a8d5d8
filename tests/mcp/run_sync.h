#pragma once

// Runs a server coroutine to its end on a private loop, for tests of the dispatcher.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/server.h"

namespace zrv::mcp::testing {

inline RequestContext TestContext(std::string session_id = "test-session") {
  return {std::make_shared<const ClientSession>(ClientSession{std::move(session_id)})};
}

// The answer to one message, or nothing when the server does not answer.
inline std::optional<std::string> Handle(MCPServer& server, std::string message,
                                         util::HeaderSet header = {},
                                         RequestContext ctx = TestContext()) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io, server.HandleMessage(std::move(ctx), std::move(message), std::move(header)),
      boost::asio::use_future);
  io.run();
  return answer.get();
}

// The same through HandleParsed, with whether the answer holds a result.
inline std::optional<Answer> HandleParsed(MCPServer& server, std::string_view message,
                                          RequestContext ctx = TestContext()) {
  boost::asio::io_context io;
  auto answer =
      boost::asio::co_spawn(io, server.HandleParsed(std::move(ctx), jsonrpc::Parse(message), {}),
                            boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace zrv::mcp::testing
