#pragma once

// JSON-RPC 2.0 messages: sorting one incoming text into request, notification, client answer or
// fault, and writing the server's answers.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json_writer.h"

namespace zrv::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
// A sound request the server will not take now: a cap on work in flight is reached.
inline constexpr int kServerBusy = -32000;
// Codes of the 2026-07-28 revision.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// How deeply a message may nest its arrays and objects; a deeper one is not read.
inline constexpr size_t kMaxDepth = 32;

// A request id: a string or a number, or null. A number keeps the text it came as, and the answer
// echoes that text: 18446744073709551616 or 1.0 come back as they were sent.
struct Id {
  Id() = default;
  Id(std::nullptr_t) {}                              // NOLINT(google-explicit-constructor)
  Id(boost::json::value v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  boost::json::value value;
  std::string number;  // a number's text as received; empty otherwise
};

struct Message {
  enum class Kind {
    kRequest,       // has an id: answered
    kNotification,  // no id: served, never answered
    kResponse,      // an answer from the client: accepted, never answered
    kParseError,    // not JSON: answered -32700 with id null
    kInvalid,       // JSON, but no valid message: answered -32600
  };
  Kind kind = Kind::kParseError;
  // The request's id as parsed: a string or a number. Null for a notification, and for an
  // invalid message whose id cannot be echoed.
  Id id;
  std::string method;
  // The params member: an object or an array, or null when absent. A tool call's arguments are
  // held as compactly as what reads them needs: a named argument that is an array or an object
  // keeps its kind but not its members (tools take strings and booleans, and name only the kind
  // of anything else).
  boost::json::value params;
  // kParseError: the text is JSON, but nests deeper than kMaxDepth.
  bool tooDeep = false;
  // The bytes the message's values took when it was parsed (its arena), for the budget of
  // requests in flight.
  size_t parsedBytes = 0;

  bool IsToolCall() const { return kind == Kind::kRequest && method == "tools/call"; }
};

// Sorts one message text. Never fails: faults come back as kParseError or kInvalid.
Message Parse(std::string_view text);

// Puts `from` in `to` with the storage it has: a message's values live in the message's arena,
// and assigning one would copy it out into the storage of `to`.
void Adopt(boost::json::value& to, boost::json::value&& from);

// {"jsonrpc":"2.0","id":<id>,"result":<result_json>}; result_json is written as is.
std::string ResultAnswer(const Id& id, std::string_view result_json);

// The same answer written in place: this writes it up to the result, which the caller writes
// next and then closes with EndObject. result_size is about how long the result will be.
void BeginResultAnswer(util::JsonWriter& w, const Id& id, size_t result_size);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
std::string ErrorAnswer(const Id& id, int code, std::string_view message);
// The same with a data member, whose JSON text is written as is.
std::string ErrorAnswer(const Id& id, int code, std::string_view message,
                        std::string_view data_json);

}  // namespace zrv::mcp::jsonrpc
