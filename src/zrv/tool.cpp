/*
 * Holds the parts of a tool declaration that need no templates. An argument's description drives
 * both sides: Schema turns it into what the client is told, and Read uses it to take the value out
 * of a call. Definition joins the schemas with the tool's own texts and hints, and Handler binds
 * the finished tool to a session registry.
 */
#include "zrv/tool.h"

namespace zrv::tools {

// The handler owns a copy of serve and a share of the registry, so it stays valid after the
// ToolDefinition is gone.
mcp::ToolHandler ToolDefinition::Handler(std::shared_ptr<session::Registry> registry) const {
  return [serve = serve, registry = std::move(registry)](mcp::RequestContext ctx,
                                                         mcp::CallToolRequest request) {
    // The registry is copied, not moved: the handler runs once per call, and each call keeps its
    // own share while it is suspended.
    return serve(registry, std::move(ctx), std::move(request));
  };
}

// IdArg("cluster_id", "cluster", "cls") gives the description "Unique cluster id (format:
// cls-<xxx>)".
StringArg IdArg(std::string name, std::string_view what, std::string_view prefix) {
  std::string description = "Unique ";
  description.append(what).append(" id (format: ").append(prefix).append("-<xxx>)");
  return {.name = std::move(name), .description = std::move(description), .required = true};
}

std::string HierarchyNote(std::string_view note) {
  std::string text = "\\n\\n";
  text.append(note).append(
      "\\n\\n"
      "Hierarchy: [Organization -> Datacenters -> Clusters -> Nodes -> Instances]");
  return text;
}

namespace detail {

// A fact left empty or unset is omitted from the schema instead of being written as an empty
// value.
mcp::ToolOption Schema(const StringArg& arg) {
  std::vector<mcp::PropertyOption> facts;
  if (!arg.oneOf.empty()) facts.push_back(mcp::Enum(arg.oneOf));
  if (arg.required) facts.push_back(mcp::Required());
  if (arg.minLength) facts.push_back(mcp::MinLength(*arg.minLength));
  if (arg.maxLength) facts.push_back(mcp::MaxLength(*arg.maxLength));
  if (!arg.pattern.empty()) facts.push_back(mcp::Pattern(arg.pattern));
  if (!arg.description.empty()) facts.push_back(mcp::Description(arg.description));
  return mcp::WithString(arg.name, std::move(facts));
}

mcp::ToolOption Schema(const BoolArg& arg) {
  std::vector<mcp::PropertyOption> facts;
  if (arg.required) facts.push_back(mcp::Required());
  if (!arg.description.empty()) facts.push_back(mcp::Description(arg.description));
  if (arg.defaultValue) facts.push_back(mcp::DefaultBool(*arg.defaultValue));
  return mcp::WithBoolean(arg.name, std::move(facts));
}

mcp::Tool Definition(const ToolInfo& info, const std::vector<mcp::ToolOption>& arguments) {
  std::vector<mcp::ToolOption> options{
      mcp::WithDescription(info.description),
      mcp::WithToolAnnotation({.Title = info.title,
                               .ReadOnlyHint = info.hints.readOnly,
                               .DestructiveHint = info.hints.destructive,
                               .IdempotentHint = info.hints.idempotent,
                               .OpenWorldHint = info.hints.openWorld}),
  };
  options.insert(options.end(), arguments.begin(), arguments.end());
  return mcp::NewTool(info.name, options);
}

// On failure out keeps its old value and the error is returned for Serve to end the call.
std::expected<void, util::Error> Read(const StringArg& arg, const mcp::CallToolRequest& request,
                                      std::string& out) {
  auto value = arg.required ? requiredParam<std::string>(request, arg.name)
                            : optionalParam<std::string>(request, arg.name);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

std::expected<void, util::Error> Read(const BoolArg& arg, const mcp::CallToolRequest& request,
                                      bool& out) {
  auto value = arg.required
                   ? requiredParam<bool>(request, arg.name)
                   : optionalParam<bool>(request, arg.name, arg.defaultValue.value_or(false));
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked only after a successful read, so a value that could not be read reports its own error
  // instead of the refusal text. With refuseFalse empty, false is an ordinary value.
  if (!*value && !arg.refuseFalse.empty()) {
    return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument, arg.refuseFalse));
  }
  out = *value;
  return {};
}

}  // namespace detail
}  // namespace zrv::tools
