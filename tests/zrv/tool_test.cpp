// The declaration of a tool and its adapter, the one table, and the pure parts of the handlers.

#include "zrv/tool.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/run_sync.h"
#include "zrv/instances.h"
#include "zrv/nodes.h"
#include "zrv/organizations.h"
#include "zrv/tools.h"

namespace zrv::tools {
namespace {

namespace asio = boost::asio;

// Whole vectors of name and set are compared, so a tool that is added, dropped, moved or put in
// another set fails here. A new entry in AllTools() needs its row at the same position in this
// list.
TEST(ToolTableTest, RegistrationOrderAndToolSets) {
  using enum ToolSet;
  const std::vector<std::pair<std::string, ToolSet>> want = {
      {"list_organizations", kOrganization},
      {"get_organization_by_id", kOrganization},
      {"get_current_organization", kOrganization},
      {"create_organization", kOrganization},
      {"delete_organization_by_id", kOrganization},
      {"list_users_in_organization_by_id", kUser},
      {"invalidate_user_sessions_by_id", kUser},
      {"delete_user_by_id", kUser},
      {"get_cluster_hardware_by_id", kCluster},
      {"get_cluster_licensing_by_id", kCluster},
      {"get_node_by_id", kNode},
      {"get_current_node", kNode},
      {"get_node_hardware_by_id", kNode},
      {"get_node_license_by_id", kNode},
      {"get_node_storagepools_by_id", kNode},
      {"get_images", kNode},
      {"get_node_pcidevices_by_id", kNode},
      {"get_instances_in_node", kInstance},
      {"get_instances_in_cluster", kInstance},
      {"power_instance", kInstance},
  };
  std::vector<std::pair<std::string, ToolSet>> got;
  for (const auto& tool : AllTools()) got.emplace_back(tool.tool.Name, tool.set);
  EXPECT_EQ(got, want);
}

// A tool of three arguments whose handler echoes what it was given.
class AdapterTest : public ::testing::Test {
 protected:
  // The three arguments cover the three cases the adapter must handle: a required string, a bool
  // that falls back to a default, and a required bool whose false value is itself a fault. The
  // handler takes the client first and then one value for each argument, in declared order.
  AdapterTest() {
    tool = Declare(
        {.name = "echo", .title = "Echo", .description = "d", .set = ToolSet::kNode},
        Arguments(StringArg{.name = "first", .required = true},
                  BoolArg{.name = "second", .defaultValue = true},
                  BoolArg{.name = "third", .required = true, .refuseFalse = "not confirmed"}),
        [](const api::Client& client, std::string first, bool second,
           bool third) -> asio::awaitable<mcp::ToolOutcome> {
          // Echoing BaseURL shows that the handler got the client made by the registry below, not
          // a default one.
          co_return mcp::NewToolResultText(client.BaseURL + " " + first + " " +
                                           (second ? "true" : "false") + " " +
                                           (third ? "true" : "false"));
        });
  }

  // The call's outcome as text: the result's, or "error (<kind>): <text>".
  std::string call(std::string_view arguments, bool withSession = true) {
    // The handler is run directly, so no server looks the tool up and the name has no effect on
    // which one runs.
    mcp::CallToolRequest request;
    request.name = "echo";
    request.arguments = boost::json::parse(arguments);
    mcp::RequestContext ctx;
    // A fresh session object is made for each call, but with the same "s". Without it ctx.session
    // stays null, which is the case the adapter must refuse.
    if (withSession) ctx.session = std::make_shared<mcp::ClientSession>(mcp::ClientSession{"s"});
    auto outcome = testing::RunSync(tool.Handler(registry)(ctx, std::move(request)));
    if (!outcome) {
      // The kind goes into the text so that one string comparison checks both the kind and the
      // message.
      return "error (" + std::string(util::KindName(outcome.error().kind())) +
             "): " + outcome.error().text();
    }
    // at() throws on an empty content list, so a result without text fails the test instead of
    // reading past the end.
    return outcome->content.at(0).text;
  }

  // Counts runs of the factory below. It starts at zero for each test, because gtest builds a new
  // fixture every time.
  int clientsMade = 0;
  std::shared_ptr<session::Registry> registry =
      std::make_shared<session::Registry>([this]() -> std::expected<api::Client, api::APIError> {
        ++clientsMade;
        api::Client client;
        client.BaseURL = "http://platform";
        return client;
      });
  // Filled in the constructor's body, once the registry member already exists.
  ToolDefinition tool;
};

TEST_F(AdapterTest, HandlerGetsTheClientAndTheValuesInOrder) {
  // "second" is left out, so its default true reaches the handler.
  EXPECT_EQ(call(R"({"first":"a","third":true})"), "http://platform a true true");
  // A given false wins over the default true, and the undeclared "other" is ignored.
  EXPECT_EQ(call(R"({"first":"a","second":false,"third":true,"other":1})"),
            "http://platform a false true");
  EXPECT_EQ(clientsMade, 1);  // one session, one client
}

TEST_F(AdapterTest, FirstFaultInDeclaredOrderEndsTheCallBeforeTheSessionIsAsked) {
  // The rows peel off one fault at a time. The first row has all three arguments at fault and
  // reports "first"; with that mended the wrong type of "second" shows, and only then the missing
  // or refused "third".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"second":"x","third":false})",
       "error (invalid argument): missing required parameter: first"},
      {R"({"first":"a","second":"x","third":false})",
       "error (invalid argument): parameter second is not of type bool, is string"},
      {R"({"first":"a"})", "error (invalid argument): missing required parameter: third"},
      {R"({"first":"a","third":false})", "error (invalid argument): not confirmed"},
  };
  for (const auto& [arguments, want] : cases) {
    // There is no session in these calls, so a session check made too early would show as "missing
    // session context" instead of the argument's fault.
    EXPECT_EQ(call(arguments, /*withSession=*/false), want) << arguments;
  }
  // With sound arguments the same call now gets as far as the session check, and still no client
  // is made.
  EXPECT_EQ(call(R"({"first":"a","third":true})", false),
            "error (no session): missing session context");
  EXPECT_EQ(clientsMade, 0);
}

TEST_F(AdapterTest, SchemaCarriesEveryFactOfTheArguments) {
  const ToolDefinition full =
      Declare({.name = "full", .title = "Full", .hints = kDestructive, .description = "All facts"},
              Arguments(StringArg{.name = "s",
                                  .description = "text",
                                  .required = true,
                                  .oneOf = {"a", "b"},
                                  .minLength = 1,
                                  .maxLength = 9,
                                  .pattern = "^[ab]$"},
                        BoolArg{.name = "b", .description = "flag", .defaultValue = false}),
              [](const api::Client&, std::string, bool) -> asio::awaitable<mcp::ToolOutcome> {
                // Never run here; only the lambda's parameter types matter, and they must fit the
                // declared arguments.
                co_return mcp::NewToolResultText("");
              });
  // The comparison is on exact text, so member order counts: "b" comes before "s" although it was
  // declared second. oneOf is written as "enum", defaultValue as "default", the title goes under
  // "annotations", and only "s" is listed as required.
  EXPECT_EQ(mcp::ToolToJson(full.tool),
            R"({"annotations":{"title":"Full","destructiveHint":true},"description":"All facts",)"
            R"("inputSchema":{"type":"object","properties":{"b":{"default":false,)"
            R"("description":"flag","type":"boolean"},"s":{"description":"text",)"
            R"("enum":["a","b"],"maxLength":9,"minLength":1,"pattern":"^[ab]$","type":"string"}},)"
            R"("required":["s"]},"name":"full"})");
}

TEST(HandlerPartsTest, LicenseKeyIsRedactedUnlessAskedFor) {
  const struct {
    std::string key;
    bool includeKey;
    std::string want;
  } cases[] = {
      {"SECRET", false, "REDACTED"},
      {"", false, "REDACTED"},  // even no key at all is not told apart
      {"SECRET", true, "SECRET"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // Expiry and Valid are set as well, to show that redaction changes the key and nothing else.
    auto license = redactLicenseKey({.Key = c.key, .Expiry = "2030", .Valid = true}, c.includeKey);
    EXPECT_EQ(license.Key, c.want) << c.key << " " << c.includeKey;
    EXPECT_EQ(license.Expiry, "2030");
    EXPECT_TRUE(license.Valid);
  }
}

TEST(HandlerPartsTest, PowerResultAndDeletionText) {
  // value_or("") turns a failed write into an empty string, which cannot match the expected JSON.
  EXPECT_EQ(util::ToJson(powerResult({.TaskId = "task-1"})).value_or(""),
            R"({"message":"Power action initiated successfully","task_id":"task-1"})");
  // A missing task id is written as an empty string; the member is not left out.
  EXPECT_EQ(util::ToJson(powerResult({})).value_or(""),
            R"({"message":"Power action initiated successfully","task_id":""})");
  EXPECT_EQ(organizationDeletedText("org 7"), "Organization org 7 deleted successfully.");
}

}  // namespace
}  // namespace zrv::tools
