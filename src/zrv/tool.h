#pragma once

// A tool declared once: name, title, hints, description, tool set, typed arguments with their
// schema facts, and a handler. Declare is the one adapter: it builds the tool's definition (the
// input schema from the arguments) and serves its calls by reading the arguments in their
// declared order (requiredParam / optionalParam, with their texts), then asking the session
// registry for the call's client, then handing both to the handler. The first step that fails
// ends the call with its error.
//
//   Declare({.name = "get_node_by_id", .title = "Get Node By ID", .hints = kReadOnly,
//            .description = "...", .set = ToolSet::kNode},
//           Arguments(kNodeIdArg), handleGetNodeById);
//
// where handleGetNodeById(const api::Client&, std::string nodeId) returns the outcome.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/client.h"
#include "mcp/types.h"
#include "session/session.h"
#include "util/error.h"
#include "zrv/utils.h"

namespace zrv::tools {

// The groups a server may offer, in registration order.
enum class ToolSet { kOrganization, kUser, kCluster, kNode, kInstance };

// A string argument and its schema facts. Only its presence and kind are checked on reading;
// the other facts tell the client what to send.
struct StringArg {
  using type = std::string;
  std::string name;
  std::string description;
  bool required = false;           // absent or "" is "missing required parameter: <name>"
  std::vector<std::string> oneOf;  // the schema's "enum"
  std::optional<int64_t> minLength;
  std::optional<int64_t> maxLength;
  std::string pattern;
};

// A boolean argument and its schema facts.
struct BoolArg {
  using type = bool;
  std::string name;
  std::string description;
  bool required = false;
  std::optional<bool> defaultValue;  // the schema's "default", and what an absent one reads as
  std::string refuseFalse;           // when set, false ends the call with this text once it is read
};

// The hints a client may show or act on; an unset one is not written.
struct Hints {
  std::optional<bool> readOnly;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> openWorld;
};

inline constexpr Hints kReadOnly{.readOnly = true};
inline constexpr Hints kDestructive{.destructive = true};

struct ToolInfo {
  std::string name;
  std::string title;
  Hints hints;
  std::string description;
  ToolSet set = ToolSet::kOrganization;
  // The current-node tools also write a failure to get the session's client to standard error.
  bool reportSessionFailure = false;
};

// A declared tool, ready to register with a server.
struct ToolDefinition {
  using Serve = std::function<boost::asio::awaitable<mcp::ToolOutcome>(
      std::shared_ptr<session::Registry>, mcp::RequestContext, mcp::CallToolRequest)>;

  ToolSet set = ToolSet::kOrganization;
  mcp::Tool tool;
  Serve serve;

  // The server's handler: each call asks `registry` for its client.
  mcp::ToolHandler Handler(std::shared_ptr<session::Registry> registry) const;
};

// The texts several declarations share, written once.

// "Unique <what> id (format: <prefix>-<xxx>)", required.
StringArg IdArg(std::string name, std::string_view what, std::string_view prefix);

inline const StringArg kOrganizationIdArg = IdArg("organization_id", "organization", "org");
inline const StringArg kUserIdArg = IdArg("user_id", "user", "user");
inline const StringArg kClusterIdArg = IdArg("cluster_id", "cluster", "cls");
inline const StringArg kNodeIdArg = IdArg("node_id", "node", "node");
inline const StringArg kInstanceIdArg = IdArg("instance_id", "instance", "inst");

// The footer of a description: the note about the resource, then the hierarchy. The "\n\n" pairs
// are printed characters, not line breaks.
std::string HierarchyNote(std::string_view note);

namespace detail {

mcp::ToolOption Schema(const StringArg& arg);
mcp::ToolOption Schema(const BoolArg& arg);
mcp::Tool Definition(const ToolInfo& info, const std::vector<mcp::ToolOption>& arguments);

std::expected<void, util::Error> Read(const StringArg& arg, const mcp::CallToolRequest& request,
                                      std::string& out);
std::expected<void, util::Error> Read(const BoolArg& arg, const mcp::CallToolRequest& request,
                                      bool& out);

template <class... A>
struct Declared {
  std::tuple<A...> arguments;
  std::function<boost::asio::awaitable<mcp::ToolOutcome>(const api::Client&, typename A::type...)>
      handler;
  bool reportSessionFailure = false;
};

template <class... A>
boost::asio::awaitable<mcp::ToolOutcome> Serve(std::shared_ptr<const Declared<A...>> tool,
                                               std::shared_ptr<session::Registry> registry,
                                               mcp::RequestContext ctx,
                                               mcp::CallToolRequest request) {
  std::tuple<typename A::type...> values;
  // In declared order; the first argument that does not read ends the call.
  std::expected<void, util::Error> read;
  auto readInOrder = [&]<size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(
        ((read = Read(std::get<I>(tool->arguments), request, std::get<I>(values))).has_value() &&
         ...));
  };
  readInOrder(std::index_sequence_for<A...>{});
  if (!read) co_return std::unexpected(std::move(read.error()));

  auto client = tool->reportSessionFailure ? clientForCurrentTool(*registry, ctx, request)
                                           : clientForRequest(*registry, ctx, request);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto call = [&](auto&... value) { return tool->handler(*client, std::move(value)...); };
  auto outcome = co_await std::apply(call, values);
  co_return outcome;
}

}  // namespace detail

// The arguments of a declaration, in the order they are read and their schema is written.
template <class... A>
std::tuple<A...> Arguments(A... arguments) {
  return std::tuple<A...>(std::move(arguments)...);
}

template <class... A, class Handler>
ToolDefinition Declare(ToolInfo info, std::tuple<A...> arguments, Handler handler) {
  static_assert(std::is_invocable_r_v<boost::asio::awaitable<mcp::ToolOutcome>, Handler,
                                      const api::Client&, typename A::type...>,
                "a handler takes the client and the arguments' values, in order");
  ToolDefinition def;
  def.set = info.set;
  def.tool = std::apply(
      [&](const auto&... arg) { return detail::Definition(info, {detail::Schema(arg)...}); },
      arguments);
  auto tool = std::make_shared<const detail::Declared<A...>>(
      detail::Declared<A...>{std::move(arguments), std::move(handler), info.reportSessionFailure});
  def.serve = [tool](std::shared_ptr<session::Registry> registry, mcp::RequestContext ctx,
                     mcp::CallToolRequest request) {
    return detail::Serve(tool, std::move(registry), std::move(ctx), std::move(request));
  };
  return def;
}

}  // namespace zrv::tools
