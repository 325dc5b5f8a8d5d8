#pragma once

// What every tool shares: reading its arguments, finding the calling session's client, and
// making its result. Every failure is an error with its kind: an argument kInvalidArgument, a
// missing session kNoSession, a platform fault the kind FromAPIError gives it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/client.h"
#include "api/nodes.h"
#include "mcp/types.h"
#include "session/session.h"
#include "util/error.h"
#include "util/json_record.h"

namespace zrv::tools {

// The platform client's error as the one error type: same text, and the kind its cause carries.
util::Error FromAPIError(const api::APIError& err);

namespace detail {

// Type names as the platform's tooling prints them in argument errors.
template <class T>
constexpr std::string_view kindName() {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool>,
                "tool arguments are strings or booleans");
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else {
    return "bool";
  }
}

// The name of the kind of a decoded JSON value: every number is a float64.
std::string_view kindName(const boost::json::value& v);

// The named argument, or null when it is absent or the arguments are not an object.
const boost::json::value* findArgument(const mcp::CallToolRequest& request, std::string_view name);

}  // namespace detail

// Reads a required argument of kind T (std::string or bool). Absent, or an empty string, is
// "missing required parameter: <name>"; any other kind is "parameter <name> is not of type <T>".
template <class T>
std::expected<T, util::Error> requiredParam(const mcp::CallToolRequest& request,
                                            std::string_view name) {
  auto missing = [&] {
    return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument,
                                       "missing required parameter: " + std::string(name)));
  };
  const boost::json::value* v = detail::findArgument(request, name);
  if (v == nullptr) return missing();
  auto wrongKind = [&] {
    return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument,
                                       "parameter " + std::string(name) + " is not of type " +
                                           std::string(detail::kindName<T>())));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    const boost::json::string* s = v->if_string();
    if (s == nullptr) return wrongKind();
    if (s->empty()) return missing();
    return std::string(s->data(), s->size());
  } else {
    const bool* b = v->if_bool();
    if (b == nullptr) return wrongKind();
    return *b;
  }
}

// Reads an optional argument of kind T: absent gives `absent` ("" or false unless given); any
// other kind is "parameter <name> is not of type <T>, is <kind found>".
template <class T>
std::expected<T, util::Error> optionalParam(const mcp::CallToolRequest& request,
                                            std::string_view name, T absent = T{}) {
  const boost::json::value* v = detail::findArgument(request, name);
  if (v == nullptr) return absent;
  if constexpr (std::is_same_v<T, std::string>) {
    if (const boost::json::string* s = v->if_string()) return std::string(s->data(), s->size());
  } else {
    if (const bool* b = v->if_bool()) return *b;
  }
  return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument,
                                     "parameter " + std::string(name) + " is not of type " +
                                         std::string(detail::kindName<T>()) + ", is " +
                                         std::string(detail::kindName(*v))));
}

// The calling session's call client from the registry, carrying the request's Authorization (or
// none); a stdio call carries the configured one. A call outside any session is "missing session
// context".
std::expected<api::Client, util::Error> clientForRequest(session::Registry& registry,
                                                         const mcp::RequestContext& ctx,
                                                         const mcp::CallToolRequest& request);

// clientForRequest for the current-node and current-organization tools, which also write a
// failure to standard error as "Error retrieving session: <err>", with no log prefix.
std::expected<api::Client, util::Error> clientForCurrentTool(session::Registry& registry,
                                                             const mcp::RequestContext& ctx,
                                                             const mcp::CallToolRequest& request);

// The node that answers the platform's health check: the health check, then that node's record.
// A node that reports itself unhealthy is "Node is not healthy" (kPlatformRefused); a failing
// request is its error.
boost::asio::awaitable<std::expected<api::GetNodeByIdResponse, util::Error>> currentNode(
    const api::Client& client);

// "^[a-zA-Z0-9_-]{min,max}$"
std::string nameRegex(int64_t min, int64_t max);

// A JSON result of the value, or the failure "unable to marshal JSON: <why>": a fault of this
// process (kInternal), which the client gets as a JSON-RPC internal error.
template <class T>
mcp::ToolOutcome NewToolResultJSON(const T& value) {
  auto json = util::ToJson(value);
  if (!json) {
    return std::unexpected(
        util::Error(util::ErrorKind::kInternal, "unable to marshal JSON: " + json.error()));
  }
  return mcp::NewToolResultJSONText(std::move(*json));
}

// An operation's answer as the tool's outcome: its value, passed through `shape` (a wrapper
// record, say), as a JSON result, or its error.
template <class T, class Shape = std::identity>
mcp::ToolOutcome Reply(std::expected<T, api::APIError> answer, Shape shape = {}) {
  if (!answer) return std::unexpected(FromAPIError(answer.error()));
  return NewToolResultJSON(shape(std::move(*answer)));
}

// The same for a value handed on as it is: its text as the answer brought it, when that is
// already what writing the value gives.
template <class T>
mcp::ToolOutcome Reply(std::expected<api::AsWritten<T>, api::APIError> answer) {
  if (!answer) return std::unexpected(FromAPIError(answer.error()));
  if (answer->json) return mcp::NewToolResultJSONText(std::move(*answer->json));
  return NewToolResultJSON(answer->value);
}

// And for a value that `wrap` puts in a record of that one member: the record written around the
// text, as writing the record would write it.
template <class T, class Wrap>
mcp::ToolOutcome Reply(std::expected<api::AsWritten<T>, api::APIError> answer, Wrap wrap) {
  if (!answer) return std::unexpected(FromAPIError(answer.error()));
  if (!answer->json) return NewToolResultJSON(wrap(std::move(answer->value)));
  using Record = decltype(wrap(std::move(answer->value)));
  static_assert(util::json_detail::kFieldCount<Record> == 1,
                "a wrapper record has one member, the value");
  static_assert(
      std::is_same_v<
          std::remove_cvref_t<decltype(std::declval<Record&>().*
                                       (std::get<0>(util::json_detail::kFlat<Record>).member))>,
          T>,
      "a wrapper record has one member, the value");
  const std::string_view key = util::json_detail::kQuotedKeys<Record>[0];
  std::string json;
  json.reserve(key.size() + answer->json->size() + 2);
  json.append("{").append(key).append(*answer->json).append("}");
  return mcp::NewToolResultJSONText(std::move(json));
}

}  // namespace zrv::tools
