#pragma once

// JSON-RPC batches, which MCP 2025-03-26 (and only it) has servers accept: an array of messages
// whose answers come back as one array, in the order of their requests.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "util/header_set.h"

namespace zrv::mcp {

// The protocol version whose sessions may send batches.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

// Whether a message text is a batch: a JSON array (it may still fail to parse).
bool IsBatch(std::string_view text);

// Serves a batch of the session in ctx: each member as if it came alone (its tool calls at once,
// beside each other), an `initialize` refused, as it may not be part of a batch. The answer is
// the array of the members' answers; nothing when no member is answered (all were
// notifications). A text that is not JSON gets the parse error, an empty array one -32600.
boost::asio::awaitable<std::optional<std::string>> ServeBatch(Dispatcher& dispatcher,
                                                              std::string_view transport,
                                                              RequestContext ctx, std::string text,
                                                              util::HeaderSet header);

}  // namespace zrv::mcp
