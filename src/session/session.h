#pragma once

// The session registry: one platform client per MCP session, built from the active configuration.
// Each tool call gets a call client, a copy that shares the session client's HTTP client and
// carries the call's own Authorization.

#include <chrono>
#include <expected>
#include <string>

#include "api/client.h"
#include "util/error.h"

namespace zrv::session {

// Builds a client for the session and stores it, replacing any earlier entry under the id.
std::expected<void, util::Error> RegisterSession(const std::string& id);

// Drops the session's entry; an unknown id changes nothing.
void UnregisterSession(const std::string& id);

// Applies the authorization to the session's client (an empty one removes Authorization) and
// returns a call client with its own copy of the headers. An unknown id gets a new entry.
std::expected<api::Client, util::Error> GetSession(const std::string& id,
                                                   const std::string& authorization);

namespace detail {
// The time limit of session clients: the configured one, or 10 s when that is zero or negative.
std::chrono::nanoseconds clientTimeout(std::chrono::nanoseconds configured);
}  // namespace detail

}  // namespace zrv::session
