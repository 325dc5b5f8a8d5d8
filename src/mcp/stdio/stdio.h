#pragma once

// MCP over a pair of file descriptors, one JSON-RPC message per line: the stdio transport.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <vector>

#include "mcp/server.h"
#include "util/error.h"

namespace zrv::mcp::stdio {

struct StdioOptions {
  size_t workers = 5;       // tool calls running at once
  size_t queue_size = 100;  // tool calls waiting for a worker
  // Where the workers run, dealt in turn, each loop run by one thread; empty: all on the
  // executor given to ServeStdio. Loops run by threads of their own let the calls of one stdio
  // session use every core.
  std::vector<boost::asio::any_io_executor> workerLoops;
  // The longest line served. A longer one is answered as a parse error without being held in
  // memory, so endless input without a line break cannot exhaust memory.
  size_t max_line = size_t{8} << 20;
};

// Serves the one stdio session ("stdio") until `in_fd` ends: registers the session, reads lines
// on the calling thread, serves every message but tools/call there in input order, queues tool
// calls to workers (on `ex` unless options.workerLoops says otherwise), and writes each answer to
// `out_fd` as one whole line. At the end of input it waits for the tool calls under way,
// unregisters the session and returns. A read error is logged as "Error reading input: <err>" and
// returned.
//
// Blocks the calling thread, which must not be the only one running `ex`: the messages it reads
// are served on `ex`. The descriptors stay open and may be a file, a pipe, a socket or a tty.
std::expected<void, util::Error> ServeStdio(Dispatcher& server, boost::asio::any_io_executor ex,
                                            int in_fd, int out_fd, StdioOptions options = {});

}  // namespace zrv::mcp::stdio
