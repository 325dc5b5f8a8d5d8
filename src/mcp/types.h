#pragma once

// The records a tool sees: its definition, the call request, the result, and the request context.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/header_set.h"
#include "util/json_writer.h"

namespace zrv::mcp {

// One MCP session as a transport knows it.
struct ClientSession {
  std::string id;
  // Requests of the 2026-07-28 era over HTTP belong to no session: they share this one, with
  // no cap of its own on calls in flight (the process's cap holds).
  bool stateless = false;
};

class CancelHook;  // mcp/cancellation.h

// What a handler learns about the call beyond its arguments. A missing session means the
// transport carried the call outside any session; `cancel`, when set, is how a client's
// cancellation reaches the coroutine the transport serves the call on.
struct RequestContext {
  std::shared_ptr<const ClientSession> session;
  std::shared_ptr<CancelHook> cancel;
  std::string_view transport;  // "stdio", "sse" or "http", as Dispatch was told
  // The session's MCP protocol version, where the transport knows it (one of the server's own
  // texts, or empty). Only the metrics read it.
  std::string_view protocolVersion;
};

struct CallToolRequest {
  std::string name;
  // An object holds the named arguments; anything else: none. A named argument that is an array
  // or an object arrives empty (jsonrpc::Message::params).
  boost::json::value arguments;
  util::HeaderSet header;  // the headers of the HTTP request that carried the call
  // The call's W3C trace context, checked, when the server passes trace context on: from the
  // request's params._meta, else from the carrying HTTP request's headers. Empty: none.
  std::string traceparent, tracestate;
};

struct TextContent {
  std::string text;
};

struct CallToolResult {
  std::vector<TextContent> content;
  std::optional<std::string> structuredContent;  // encoded JSON, written as is when present
  bool isError = false;
};

// A tool's outcome: a result, or an error that mcp/errors.h renders for the client.
using ToolOutcome = std::expected<CallToolResult, util::Error>;
using ToolHandler =
    std::function<boost::asio::awaitable<ToolOutcome>(RequestContext, CallToolRequest)>;

struct ToolAnnotation {
  std::string Title;
  std::optional<bool> ReadOnlyHint;
  std::optional<bool> DestructiveHint;
  std::optional<bool> IdempotentHint;
  std::optional<bool> OpenWorldHint;
};

// A property schema: keys in byte order, as they are written.
using PropertySchema = std::map<std::string, boost::json::value>;

struct ToolInputSchema {
  std::map<std::string, PropertySchema> properties;
  std::vector<std::string> required;  // in the order the properties were added
};

struct Tool {
  std::string Name;
  std::string Description;
  ToolInputSchema InputSchema;
  ToolAnnotation Annotations;
};

using ToolOption = std::function<void(Tool&)>;
using PropertyOption = std::function<void(PropertySchema&)>;

// A definition with the default hints (read-only false, destructive true, idempotent false,
// open-world true), then each option applied in order.
Tool NewTool(std::string name, const std::vector<ToolOption>& options);

ToolOption WithDescription(std::string description);
// Replaces the whole annotation record.
ToolOption WithToolAnnotation(ToolAnnotation annotation);
ToolOption WithString(std::string name, std::vector<PropertyOption> options);
ToolOption WithBoolean(std::string name, std::vector<PropertyOption> options);

PropertyOption Required();
PropertyOption Description(std::string text);
PropertyOption Enum(std::vector<std::string> values);
PropertyOption DefaultBool(bool value);
PropertyOption MinLength(int64_t n);
PropertyOption MaxLength(int64_t n);
PropertyOption Pattern(std::string pattern);

CallToolResult NewToolResultText(std::string text);
CallToolResult NewToolResultError(std::string text);
// One text item holding `json`, which must be JSON text from our encoder; structured content the
// same JSON when it is an object (MCP clients reject any other structured content).
CallToolResult NewToolResultJSONText(std::string json);

// Writes a tool definition as it appears in tools/list.
std::string ToolToJson(const Tool& tool);

// Writes a tool result as it appears in a tools/call answer.
std::string ToolResultToJson(const CallToolResult& result);
// The same, at the writer's current position; and about how many bytes that writes.
void WriteToolResult(util::JsonWriter& w, const CallToolResult& result);
size_t ToolResultJsonSize(const CallToolResult& result);

}  // namespace zrv::mcp
