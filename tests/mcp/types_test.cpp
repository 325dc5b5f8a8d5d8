/*
 * Tools are built from option lists, then compared as exact JSON text, so these tests pin member
 * order, escaping and the choice of members left out, not just the values. NewTool applies its
 * options in the order given. Property options write into a schema object, from which a true
 * "required" mark is lifted into the tool's own list before ToolToJson writes the result.
 */
#include "mcp/types.h"

#include <gtest/gtest.h>

namespace zrv::mcp {
namespace {

TEST(ToolToJson, WritesAToolWithoutParameters) {
  EXPECT_EQ(
      ToolToJson(NewTool("get_current_node",
                         {WithDescription("Show the node.\\n\\nHierarchy: [A -> B]"),
                          WithToolAnnotation({.Title = "Current node", .ReadOnlyHint = true})})),
      R"({"annotations":{"title":"Current node","readOnlyHint":true},)"
      R"("description":"Show the node.\\n\\nHierarchy: [A -\u003e B]",)"
      R"("inputSchema":{"type":"object"},"name":"get_current_node"})");
}

TEST(ToolToJson, KeepsTheDefaultHintsUntilAnAnnotationReplacesThem) {
  EXPECT_EQ(ToolToJson(NewTool("t", {})),
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,)"
            R"("idempotentHint":false,"openWorldHint":true},"inputSchema":{"type":"object"},)"
            R"("name":"t"})");
  // An annotation replaces the whole set of default hints instead of merging with it: giving a
  // title alone drops all four.
  EXPECT_EQ(ToolToJson(NewTool("t", {WithToolAnnotation({.Title = "Create"})})),
            R"({"annotations":{"title":"Create"},"inputSchema":{"type":"object"},"name":"t"})");
  // Hints that are set to false are still written; unset ones are omitted, as is an empty title.
  EXPECT_EQ(ToolToJson(NewTool("t", {WithToolAnnotation({.ReadOnlyHint = false,
                                                         .DestructiveHint = false,
                                                         .IdempotentHint = true,
                                                         .OpenWorldHint = false})})),
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false},"inputSchema":{"type":"object"},)"
            R"("name":"t"})");
}

// The second Description overwrites "first", as later options win. Properties come out sorted by
// name, while the required list keeps the order in which they were added: instance_id before
// action.
TEST(ToolToJson, BuildsPropertiesAndLiftsRequiredInPropertyOrder) {
  Tool tool = NewTool(
      "power_instance",
      {WithDescription("Power an instance."),
       WithToolAnnotation({.Title = "Power", .ReadOnlyHint = false}),
       WithString("instance_id", {Description("first"), Required(), Description("The id"),
                                  MinLength(1), MaxLength(64), Pattern("^[a-zA-Z0-9_-]{1,64}$")}),
       WithString("action", {Required(), Enum({"start", "stop", "kill"})}),
       WithBoolean("force", {Description("Force it"), DefaultBool(false)}),
       WithString("note", {Required(), Description("Not required after all"),
                           [](PropertySchema& s) { s["required"] = false; }})});

  // "note" is missing here because its last option turns the mark to false. A false mark is not
  // lifted and stays inside the property.
  EXPECT_EQ(tool.InputSchema.required, (std::vector<std::string>{"instance_id", "action"}));
  EXPECT_EQ(ToolToJson(tool),
            R"({"annotations":{"title":"Power","readOnlyHint":false},)"
            R"("description":"Power an instance.","inputSchema":{"type":"object","properties":{)"
            R"("action":{"enum":["start","stop","kill"],"type":"string"},)"
            R"("force":{"default":false,"description":"Force it","type":"boolean"},)"
            R"("instance_id":{"description":"The id","maxLength":64,"minLength":1,)"
            R"("pattern":"^[a-zA-Z0-9_-]{1,64}$","type":"string"},)"
            R"("note":{"description":"Not required after all","required":false,)"
            R"("type":"string"}},"required":["instance_id","action"]},"name":"power_instance"})");
}

// "a" is required at first, then defined again as a boolean without the mark. The old entry must
// leave the list, or clients would be told to send an optional argument.
TEST(ToolToJson, RedefinedPropertyTakesItsNewRequiredMark) {
  Tool tool = NewTool(
      "t", {WithString("a", {Required()}), WithString("b", {Required()}), WithBoolean("a", {})});
  EXPECT_EQ(tool.InputSchema.required, (std::vector<std::string>{"b"}));
  EXPECT_EQ(tool.InputSchema.properties.at("a").at("type"), "boolean");
}

}  // namespace
}  // namespace zrv::mcp
