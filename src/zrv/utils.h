#pragma once

// What every tool shares: reading its arguments, finding the calling session's client, and
// making its JSON result.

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
#include "util/error.h"
#include "util/json_record.h"

namespace zrv::tools {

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
  const boost::json::value* v = detail::findArgument(request, name);
  if (v == nullptr) {
    return std::unexpected(util::Error("missing required parameter: " + std::string(name)));
  }
  auto wrongKind = [&] {
    return std::unexpected(util::Error("parameter " + std::string(name) + " is not of type " +
                                       std::string(detail::kindName<T>())));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    const boost::json::string* s = v->if_string();
    if (s == nullptr) return wrongKind();
    if (s->empty()) {
      return std::unexpected(util::Error("missing required parameter: " + std::string(name)));
    }
    return std::string(s->data(), s->size());
  } else {
    const bool* b = v->if_bool();
    if (b == nullptr) return wrongKind();
    return *b;
  }
}

// Reads an optional argument of kind T: absent gives "" or false; any other kind is
// "parameter <name> is not of type <T>, is <kind found>".
template <class T>
std::expected<T, util::Error> optionalParam(const mcp::CallToolRequest& request,
                                            std::string_view name) {
  const boost::json::value* v = detail::findArgument(request, name);
  if (v == nullptr) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (const boost::json::string* s = v->if_string()) return std::string(s->data(), s->size());
  } else {
    if (const bool* b = v->if_bool()) return *b;
  }
  return std::unexpected(util::Error("parameter " + std::string(name) + " is not of type " +
                                     std::string(detail::kindName<T>()) + ", is " +
                                     std::string(detail::kindName(*v))));
}

// The calling session's call client, carrying the request's Authorization (or none).
std::expected<api::Client, util::Error> clientForRequest(const mcp::RequestContext& ctx,
                                                         const mcp::CallToolRequest& request);

// clientForRequest for the current-node and current-organization tools, which also write a
// failure to standard error as "Error retrieving session: <err>", with no log prefix.
std::expected<api::Client, util::Error> clientForCurrentTool(const mcp::RequestContext& ctx,
                                                             const mcp::CallToolRequest& request);

// The node that answers the platform's health check: the health check, then that node's record.
// A node that reports itself unhealthy ends the call with "Node is not healthy", a failing request
// with its error text; either way the error holds the result that ends the call.
boost::asio::awaitable<std::expected<api::GetNodeByIdResponse, mcp::ToolOutcome>> currentNode(
    const api::Client& client);

// "^[a-zA-Z0-9_-]{min,max}$"
std::string nameRegex(int64_t min, int64_t max);

// A JSON result of the value, or the failure "unable to marshal JSON: <why>".
template <class T>
mcp::ToolOutcome NewToolResultJSON(const T& value) {
  auto json = util::ToJson(value);
  if (!json) return std::unexpected(util::Error("unable to marshal JSON: " + json.error()));
  return mcp::NewToolResultJSONText(std::move(*json));
}

// An error result holding the error's text.
inline mcp::ToolOutcome errorResult(const util::Error& err) {
  return mcp::NewToolResultError(err.text());
}
inline mcp::ToolOutcome errorResult(const api::APIError& err) {
  return mcp::NewToolResultError(err.Error());
}

// The road of the tools that take one id: read it as a required string, resolve the session's
// client, call the operation with the id, and return its answer, passed through `shape` (a
// wrapper record, say), as a JSON result. The first failing step gives an error result.
template <class Operation, class Shape = std::identity>
boost::asio::awaitable<mcp::ToolOutcome> callWithId(mcp::RequestContext ctx,
                                                    mcp::CallToolRequest request, const char* param,
                                                    Operation operation, Shape shape = {}) {
  auto id = requiredParam<std::string>(request, param);
  if (!id) co_return errorResult(id.error());
  auto client = clientForRequest(ctx, request);
  if (!client) co_return errorResult(client.error());
  auto answer = co_await operation(*client, *id);
  if (!answer) co_return errorResult(answer.error());
  co_return NewToolResultJSON(shape(std::move(*answer)));
}

}  // namespace zrv::tools
