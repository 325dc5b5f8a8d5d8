/*
 * Builds tool definitions out of small closures and turns definitions and call results into JSON
 * text. NewTool starts from default hints and runs the tool options over the new tool in order; an
 * option made by WithProperty runs its own property options over a fresh schema, then stores that
 * schema in the tool. The writers walk the finished records and emit keys one by one through a
 * JsonWriter, leaving out optional parts that are empty or unset. Nothing is shared between calls,
 * so the order of options is the only order that matters.
 */
#include "mcp/types.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cstring>

#include "util/json_writer.h"

namespace zrv::mcp {
namespace {

// The closure keeps its own name and options and only reads them, so one ToolOption can be applied
// to several tools. `type` is kept as a bare pointer and must outlive the closure; the callers
// here pass string literals.
ToolOption WithProperty(std::string name, const char* type, std::vector<PropertyOption> options) {
  return [name = std::move(name), type, options = std::move(options)](Tool& tool) {
    PropertySchema schema{{"type", type}};
    for (const auto& option : options) option(schema);

    auto& required = tool.InputSchema.required;
    // A parameter defined again takes its new required mark, not the old one.
    std::erase(required, name);
    // JSON Schema lists required names on the enclosing object, so the true mark that Required()
    // leaves in the property is taken out and the name goes to the tool's list. WithString("id",
    // {Required()}) ends as the property {"type":"string"} and the required list ["id"].
    if (auto it = schema.find("required"); it != schema.end()) {
      bool is_required = it->second.is_bool() && it->second.get_bool();
      if (is_required) {
        schema.erase(it);
        required.push_back(name);
      }
    }
    // Assignment replaces the whole schema of an earlier property with this name; no key of the
    // old one is merged in.
    tool.InputSchema.properties[name] = std::move(schema);
  };
}

// An unset hint writes no key at all, which keeps it distinct from an explicit false.
void WriteHint(util::JsonWriter& w, std::string_view key, const std::optional<bool>& hint) {
  if (!hint) return;
  w.Key(key);
  w.Bool(*hint);
}

}  // namespace

Tool NewTool(std::string name, const std::vector<ToolOption>& options) {
  Tool tool;
  tool.Name = std::move(name);
  // Defaults go in before the options run, so WithToolAnnotation overwrites all four; a hint it
  // leaves unset is then absent from the JSON and does not fall back to the value here.
  tool.Annotations.ReadOnlyHint = false;
  tool.Annotations.DestructiveHint = true;
  tool.Annotations.IdempotentHint = false;
  tool.Annotations.OpenWorldHint = true;
  for (const auto& option : options) option(tool);
  return tool;
}

ToolOption WithDescription(std::string description) {
  return [description = std::move(description)](Tool& tool) { tool.Description = description; };
}

ToolOption WithToolAnnotation(ToolAnnotation annotation) {
  return [annotation = std::move(annotation)](Tool& tool) { tool.Annotations = annotation; };
}

ToolOption WithString(std::string name, std::vector<PropertyOption> options) {
  return WithProperty(std::move(name), "string", std::move(options));
}

ToolOption WithBoolean(std::string name, std::vector<PropertyOption> options) {
  return WithProperty(std::move(name), "boolean", std::move(options));
}

PropertyOption Required() {
  // Only a mark for WithProperty, which removes it from the schema again.
  return [](PropertySchema& schema) { schema["required"] = true; };
}

PropertyOption Description(std::string text) {
  return [text = std::move(text)](PropertySchema& schema) { schema["description"] = text; };
}

PropertyOption Enum(std::vector<std::string> values) {
  return [values = std::move(values)](PropertySchema& schema) {
    boost::json::array list;
    list.reserve(values.size());
    // The strings are copied, not moved, because the option may run again for another tool.
    for (const auto& v : values) list.emplace_back(v);
    schema["enum"] = std::move(list);
  };
}

PropertyOption DefaultBool(bool value) {
  return [value](PropertySchema& schema) { schema["default"] = value; };
}

PropertyOption MinLength(int64_t n) {
  return [n](PropertySchema& schema) { schema["minLength"] = n; };
}

PropertyOption MaxLength(int64_t n) {
  return [n](PropertySchema& schema) { schema["maxLength"] = n; };
}

PropertyOption Pattern(std::string pattern) {
  return [pattern = std::move(pattern)](PropertySchema& schema) { schema["pattern"] = pattern; };
}

CallToolResult NewToolResultText(std::string text) {
  CallToolResult result;
  result.content.push_back({std::move(text)});
  return result;
}

CallToolResult NewToolResultError(std::string text) {
  CallToolResult result = NewToolResultText(std::move(text));
  result.isError = true;
  return result;
}

CallToolResult NewToolResultJSONText(std::string json) {
  // MCP clients accept only an object as structured content; a list or null stays text alone.
  // The text comes from our encoder, so its first byte tells the kind.
  size_t first = json.find_first_not_of(" \t\r\n");
  // Text that is empty or all whitespace gives npos, which must be ruled out before indexing. For
  // ` {"a":1}` first is 1 and the byte there is a brace, so it counts as an object; `[1]` does
  // not.
  bool is_object = first != std::string::npos && json[first] == '{';
  CallToolResult result;
  // Copy first: the next line moves the text away.
  if (is_object) result.structuredContent = json;
  result.content.push_back({std::move(json)});
  return result;
}

std::string ToolToJson(const Tool& tool) {
  util::JsonWriter w;
  w.BeginObject();

  const ToolAnnotation& a = tool.Annotations;
  w.Key("annotations");
  w.BeginObject();
  if (!a.Title.empty()) {
    w.Key("title");
    w.String(a.Title);
  }
  WriteHint(w, "readOnlyHint", a.ReadOnlyHint);
  WriteHint(w, "destructiveHint", a.DestructiveHint);
  WriteHint(w, "idempotentHint", a.IdempotentHint);
  WriteHint(w, "openWorldHint", a.OpenWorldHint);
  w.EndObject();

  if (!tool.Description.empty()) {
    w.Key("description");
    w.String(tool.Description);
  }

  w.Key("inputSchema");
  w.BeginObject();
  w.Key("type");
  w.String("object");
  // A tool without parameters gets just {"type":"object"} as its schema.
  if (!tool.InputSchema.properties.empty()) {
    w.Key("properties");
    w.BeginObject();
    for (const auto& [name, schema] : tool.InputSchema.properties) {
      w.Key(name);
      w.BeginObject();
      for (const auto& [key, value] : schema) {
        w.Key(key);
        w.Value(value);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (!tool.InputSchema.required.empty()) {
    w.Key("required");
    w.BeginArray();
    for (const auto& name : tool.InputSchema.required) w.String(name);
    w.EndArray();
  }
  w.EndObject();

  w.Key("name");
  w.String(tool.Name);
  w.EndObject();
  return w.Take();
}

// An estimate for reserving the buffer, not a limit: one text of 800 bytes without structured
// content gives 64 + 32 + 800 + 100 = 996.
size_t ToolResultJsonSize(const CallToolResult& result) {
  // The text is mostly a JSON record, so about one byte in ten gains an escape.
  size_t size = 64 + (result.structuredContent ? result.structuredContent->size() : 0);
  for (const auto& item : result.content) size += 32 + item.text.size() + item.text.size() / 8;
  return size;
}

// Writes one complete object and leaves the writer open, so a caller can embed the result in a
// larger answer.
void WriteToolResult(util::JsonWriter& w, const CallToolResult& result) {
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  for (const auto& item : result.content) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(item.text);
    w.EndObject();
  }
  w.EndArray();
  if (result.structuredContent) {
    w.Key("structuredContent");
    // Goes out unescaped and unchecked, so the string must already be one whole JSON value or the
    // surrounding document breaks.
    w.Raw(*result.structuredContent);
  }
  // Written only for errors; a missing key means success.
  if (result.isError) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
}

std::string ToolResultToJson(const CallToolResult& result) {
  util::JsonWriter w;
  w.Reserve(ToolResultJsonSize(result));
  WriteToolResult(w, result);
  return w.Take();
}

}  // namespace zrv::mcp
