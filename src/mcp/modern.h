#pragma once

// MCP 2026-07-28, served beside the handshake era: a request that names its protocol version in
// its `_meta` carries its version, client identity and capabilities with it, and is served
// without a session or `initialize`. This file says which requests those are and which of them
// are sound; the server answers them (server.cpp) and the transports carry them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/errors.h"
#include "mcp/jsonrpc.h"
#include "util/header_set.h"

namespace zrv::mcp::modern {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";
// Every version this server speaks, the newest first: the one without a handshake, then those
// an `initialize` negotiates.
inline constexpr std::array<std::string_view, 4> kSupportedVersions = {"2026-07-28", "2025-06-18",
                                                                       "2025-03-26", "2024-11-05"};

inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// How long a client may keep a list or discovery result, and who may share it: the tools never
// change while the process runs and are the same for every caller.
inline constexpr int kCacheTtlMs = 300000;
inline constexpr std::string_view kCacheScope = "public";

// Whether the message is of this era: its params' `_meta` carries a per-request field of it (a
// protocol version, client capabilities or client identity), which no client of the handshake
// era sends.
bool DeclaresVersion(const jsonrpc::Message& m);

// Makes a message one of the handshake era, as the SSE transport (which this era does not have)
// serves every message: its per-request fields are dropped from its `_meta`, which that era
// ignores.
void ServeAsLegacy(jsonrpc::Message& m);

// What is wrong with a request of this era's `_meta`: a missing or malformed required field
// (-32602), or a version this era does not serve (-32022, with the supported versions).
std::optional<RpcError> CheckMeta(const jsonrpc::Message& m);

// What is wrong with the headers of a request of this era over HTTP (-32020): a missing
// MCP-Protocol-Version, Mcp-Method or Mcp-Name, or one that says other than the body. The body's
// own faults are CheckMeta's.
std::optional<RpcError> CheckHeaders(const jsonrpc::Message& m, const util::HeaderSet& headers);

// The HTTP status that answers a request refused with `err`, or 0 for the usual 200.
int RefusalStatus(const RpcError& err);

// The value of an Mcp-Name or Mcp-Param-* header: as sent, or decoded from its
// "=?base64?...?=" form; nothing when that form does not decode.
std::optional<std::string> HeaderValue(std::string_view value);

}  // namespace zrv::mcp::modern
