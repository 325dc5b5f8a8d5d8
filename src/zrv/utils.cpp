#include "zrv/utils.h"

#include <charconv>
#include <cstdio>

#include "api/healthcheck.h"
#include "util/logger.h"

namespace zrv::tools {

// The client turns every exchange into a value or an APIError, whose text is fixed: the cause's
// text when it has one, else its message. Every error the client makes itself has a cause with
// the kind: a transfer fault is kPlatformUnreachable, a failure status whose body is not the
// platform's error record kPlatformRefused, an answer that does not decode kBadAnswer, an
// operation's refusal of its own values (status 400) or a setting that cannot be used
// kInvalidArgument. An error without a cause is the platform's own error record ({"code",
// "message"}): a refusal too, whatever code it carries. A fault inside the client (a transfer
// that could not be set up, memory) ends the call as any failed exchange does, with an error
// result (mcp/errors.cpp renders the kinds): to the caller the platform gave no answer.
util::Error FromAPIError(const api::APIError& err) {
  if (!err.Err) return util::Error(util::ErrorKind::kPlatformRefused, err.Error());
  util::ErrorKind kind = err.Err->kind();
  if (kind == util::ErrorKind::kInternal) kind = util::ErrorKind::kPlatformUnreachable;
  return util::Error(kind, err.Error());
}

namespace detail {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "<nil>";
}

const boost::json::value* findArgument(const mcp::CallToolRequest& request, std::string_view name) {
  const boost::json::object* args = request.arguments.if_object();
  return args == nullptr ? nullptr : args->if_contains(name);
}

}  // namespace detail

std::expected<api::Client, util::Error> clientForRequest(session::Registry& registry,
                                                         const mcp::RequestContext& ctx,
                                                         const mcp::CallToolRequest& request) {
  if (!ctx.session) {
    return std::unexpected(util::Error(util::ErrorKind::kNoSession, "missing session context"));
  }
  // The stdio transport's one session has no HTTP request and so no caller credential of its
  // own: its calls act with the configured headers, Authorization included. A call that came in
  // an HTTP request acts with that request's Authorization or with none, never the configured one.
  auto client =
      ctx.session->id == "stdio" && request.header.empty() && registry.StdioKeepsAuthorization()
          ? registry.GetConfiguredSession(ctx.session->id)
          : registry.GetSession(ctx.session->id, request.header.Get("Authorization"));
  // The call's trace context, when the server passes it on, goes with each of its requests.
  if (client && !request.traceparent.empty()) {
    client->Trace = {request.traceparent, request.tracestate};
  }
  return client;
}

std::expected<api::Client, util::Error> clientForCurrentTool(session::Registry& registry,
                                                             const mcp::RequestContext& ctx,
                                                             const mcp::CallToolRequest& request) {
  auto client = clientForRequest(registry, ctx, request);
  if (!client) {
    util::LogBare("Error retrieving session: " + client.error().text(),
                  {{"tool", request.name}, {"error", client.error().text()}});
  }
  return client;
}

std::string nameRegex(int64_t min, int64_t max) {
  auto decimal = [](int64_t n) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  };
  return "^[a-zA-Z0-9_-]{" + decimal(min) + "," + decimal(max) + "}$";
}

boost::asio::awaitable<std::expected<api::GetNodeByIdResponse, util::Error>> currentNode(
    const api::Client& client) {
  auto health = co_await api::RunHealthcheck(client);
  if (!health) co_return std::unexpected(FromAPIError(health.error()));
  if (!health->Healthy) {
    // The platform answered, but its node says it cannot serve.
    co_return std::unexpected(
        util::Error(util::ErrorKind::kPlatformRefused, "Node is not healthy"));
  }
  auto node = co_await api::GetNodeById(client, health->Id);
  if (!node) co_return std::unexpected(FromAPIError(node.error()));
  co_return std::move(*node);
}

}  // namespace zrv::tools
