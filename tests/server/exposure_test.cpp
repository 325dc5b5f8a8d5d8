// What a shared service offers and records: the tool selection made at start, the narrowing a
// request asks for with its headers, and the audit log of the calls that may change the
// platform, through the product's server with its platform answered in memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/memory_transport.h"
#include "fixtures/run_sync.h"
#include "server/audit_log.h"
#include "server/server.h"
#include "server/tool_filter.h"
#include "server/tools.h"
#include "session/session.h"

namespace zrv::server {
namespace {

namespace json = boost::json;
using Names = std::vector<std::string>;

// The tools that read-only must remove and ChangesPlatform must recognise. A new changing tool
// belongs here too, or the read-only expectation built from this list will still contain it.
const Names kChanging = {"create_organization", "delete_organization_by_id", "delete_user_by_id",
                         "invalidate_user_sessions_by_id", "power_instance"};
// Kept in name order: the tests compare it element by element with the offered set and with the
// tools/list answer, so a misplaced entry fails even when the members are right.
const Names kNodeSet = {"get_current_node",
                        "get_images",
                        "get_node_by_id",
                        "get_node_hardware_by_id",
                        "get_node_license_by_id",
                        "get_node_pcidevices_by_id",
                        "get_node_storagepools_by_id"};

// Copies in the set's own iteration order, so the expected lists in the tables must be written in
// that order.
Names NamesOf(const mcp::ToolNames& set) { return Names(set.begin(), set.end()); }

// An absent list differs from a given one: with both sets and tools absent everything is offered,
// while giving either one limits the offer to what is named. Exclusions need no such distinction,
// as an empty list removes nothing.
config::AppConfig::Exposure Settings(bool readOnly, std::optional<Names> sets,
                                     std::optional<Names> tools, Names exclude = {}) {
  config::AppConfig::Exposure e;
  e.ReadOnly = readOnly;
  e.Toolsets = std::move(sets);
  e.Tools = std::move(tools);
  e.ExcludeTools = std::move(exclude);
  return e;
}

TEST(ToolFilterTest, SelectsFromSetsAndToolsThenExcludesThenKeepsReadOnly) {
  // A default filter offers the full catalogue. It is the baseline for the first two rows, so they
  // need no second copy of the tool names.
  const ToolFilter all;
  ASSERT_EQ(all.Offered().size(), 20u);
  Names readOnly;
  // The read-only expectation is the catalogue minus the changing tools, 20 - 5 = 15. The fixed
  // counts before and after the loop make an added tool fail here until someone decides which kind
  // it is.
  for (const auto& name : all.Offered()) {
    if (std::find(kChanging.begin(), kChanging.end(), name) == kChanging.end()) {
      readOnly.push_back(name);
    }
  }
  // Sets and tools add up first, then exclusions subtract, then read-only removes what changes the
  // platform. In "excluded last", cluster gives two tools and list_organizations makes three;
  // excluding two leaves get_cluster_licensing_by_id. In the last row, naming power_instance does
  // not save it from read-only.
  const struct {
    const char* what;
    config::AppConfig::Exposure settings;
    Names offered;
  } cases[] = {
      {"defaults", Settings(false, std::nullopt, std::nullopt), NamesOf(all.Offered())},
      {"read-only", Settings(true, std::nullopt, std::nullopt), readOnly},
      {"one set", Settings(false, Names{"node"}, std::nullopt), kNodeSet},
      {"two sets",
       Settings(false, Names{"cluster", "user"}, std::nullopt),
       {"delete_user_by_id", "get_cluster_hardware_by_id", "get_cluster_licensing_by_id",
        "invalidate_user_sessions_by_id", "list_users_in_organization_by_id"}},
      {"tools alone",
       Settings(false, std::nullopt, Names{"get_node_by_id", "power_instance"}),
       {"get_node_by_id", "power_instance"}},
      {"a set and a tool",
       Settings(false, Names{"cluster"}, Names{"list_organizations"}),
       {"get_cluster_hardware_by_id", "get_cluster_licensing_by_id", "list_organizations"}},
      {"excluded last",
       Settings(false, Names{"cluster"}, Names{"list_organizations"},
                {"list_organizations", "get_cluster_hardware_by_id"}),
       {"get_cluster_licensing_by_id"}},
      {"read-only over a named tool",
       Settings(true, Names{"instance"}, Names{"power_instance"}),
       {"get_instances_in_cluster", "get_instances_in_node"}},
  };
  for (const auto& c : cases) {
    auto filter = ToolFilter::FromSettings(c.settings);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(filter) << c.what << ": " << filter.error().text();
    EXPECT_EQ(NamesOf(filter->Offered()), c.offered) << c.what;
  }
  EXPECT_EQ(readOnly.size(), 15u);
  for (const auto& name : kChanging) EXPECT_TRUE(ChangesPlatform(name)) << name;
  EXPECT_FALSE(ChangesPlatform("get_node_by_id"));
  // An unknown name counts as not changing anything, so the function needs no prior check that the
  // tool exists.
  EXPECT_FALSE(ChangesPlatform("no_such_tool"));
}

TEST(ToolFilterTest, SettingsReadFromTheCommandLineTrimAndDropEmptyItems) {
  // The text holds node twice and three blank items between and after the commas. The blanks must
  // vanish before the lookup, or they would be reported as unknown sets; the repeated node adds
  // nothing.
  auto filter =
      ToolFilter::FromSettings(Settings(false, config::SplitList(" node, ,node ,,"), std::nullopt));
  ASSERT_TRUE(filter) << filter.error().text();
  EXPECT_EQ(NamesOf(filter->Offered()), kNodeSet);
}

TEST(ToolFilterTest, AnUnknownNameIsAFaultNamingTheValueAndItsVariable) {
  // Matching is case-sensitive, so "Node" is a fault although "node" beside it is valid. The
  // faults of the three settings are gathered into one message, so a single start shows them
  // together.
  auto filter = ToolFilter::FromSettings(
      Settings(false, Names{"Node", "node"}, Names{"get_node"}, {"power-instance"}));
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().text(),
            "TOOLSETS names an unknown tool set: Node (tool sets: organization, user, cluster, "
            "node, instance); TOOLS names an unknown tool: get_node; EXCLUDE_TOOLS names an "
            "unknown tool: power-instance");
}

TEST(ToolFilterTest, HeadersNarrowAndNeverWiden) {
  // The server offers ten tools here: seven of the node set and three of the instance set. Each
  // row below can only cut these down.
  auto filter = ToolFilter::FromSettings(Settings(false, Names{"node", "instance"}, std::nullopt));
  ASSERT_TRUE(filter);
  // The result is a function of the request's headers, kept apart from the filter so that a server
  // can apply it to each request.
  const auto narrow = filter->Narrowing();
  const Names nodeReadOnly = kNodeSet;
  // Set and tool headers add up with each other, and the sum is cut to what the server offers. In
  // the last row, instance gives three tools and get_node_by_id makes four; read-only then drops
  // power_instance, leaving three.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> headers;
    std::optional<Names> offered;  // nothing: not narrowed
  } cases[] = {
      {"no narrowing header", {{"Authorization", "Bearer x"}}, std::nullopt},
      {"read-only",
       {{"X-MCP-Readonly", "true"}},
       Names{"get_current_node", "get_images", "get_instances_in_cluster", "get_instances_in_node",
             "get_node_by_id", "get_node_hardware_by_id", "get_node_license_by_id",
             "get_node_pcidevices_by_id", "get_node_storagepools_by_id"}},
      {"read-only false", {{"x-mcp-readonly", "false"}}, NamesOf(filter->Offered())},
      {"read-only malformed is read-only",
       {{"X-MCP-Readonly", "yes please"}},
       Names{"get_current_node", "get_images", "get_instances_in_cluster", "get_instances_in_node",
             "get_node_by_id", "get_node_hardware_by_id", "get_node_license_by_id",
             "get_node_pcidevices_by_id", "get_node_storagepools_by_id"}},
      {"one set", {{"X-MCP-Toolsets", " node ,"}}, kNodeSet},
      {"a set the server does not offer", {{"X-MCP-Toolsets", "organization"}}, Names{}},
      {"mixed case names nothing", {{"X-MCP-Toolsets", "Node"}}, Names{}},
      {"malformed", {{"X-MCP-Toolsets", "\x01;;\xff"}}, Names{}},
      {"a tool the server hides", {{"X-MCP-Tools", "delete_user_by_id"}}, Names{}},
      {"set and tool",
       {{"X-MCP-Toolsets", "instance"}, {"X-MCP-Tools", "get_node_by_id"}},
       Names{"get_instances_in_cluster", "get_instances_in_node", "get_node_by_id",
             "power_instance"}},
      {"repeated headers add up",
       {{"X-MCP-Tools", "get_images"}, {"X-MCP-Tools", "power_instance,get_node_by_id"}},
       Names{"get_images", "get_node_by_id", "power_instance"}},
      {"set, tool and read-only",
       {{"X-MCP-Toolsets", "instance"}, {"X-MCP-Tools", "get_node_by_id"}, {"X-MCP-Readonly", "1"}},
       Names{"get_instances_in_cluster", "get_instances_in_node", "get_node_by_id"}},
  };
  for (const auto& c : cases) {
    util::HeaderSet header;
    for (const auto& [name, value] : c.headers) header.Add(name, value);
    auto offered = narrow(header);
    // A null result and an empty set mean different things: null says the request asked for no
    // narrowing, while an empty set says it asked and nothing matched, so it gets no tools. An
    // unknown name must therefore give the empty set, or a typing error would open the whole list.
    ASSERT_EQ(offered != nullptr, c.offered.has_value()) << c.what;
    if (offered) {
      EXPECT_EQ(NamesOf(*offered), *c.offered) << c.what;
    }
  }
  // A huge header names what it names: the HTTP head bound keeps it from being larger.
  util::HeaderSet huge;
  // 8000 commas make 8000 blank items before the one real name; the blanks must be skipped without
  // turning the result into an empty set.
  huge.Add("X-MCP-Tools", std::string(8000, ',') + "get_images");
  EXPECT_EQ(NamesOf(*narrow(huge)), Names{"get_images"});
}

// The product's server over a platform answered in memory: a selection, narrowing headers and an
// audit log into a file of its own.
class ExposureTest : public ::testing::Test {
 protected:
  // The process id and the test name keep directories apart, so tests run in parallel processes do
  // not write into one another's audit log.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zrv-exposure-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auditPath_ = (dir_ / "audit.log").string();
  }
  // Runs before the fixture's members are destroyed, so the server still exists when its directory
  // goes.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds the registry, the audit hook, the server and its tools, in that order, since each step
  // takes the one before. The filter is used twice: AddTools fixes what the server offers at all,
  // and Narrowing cuts that down per request. A second call replaces the server, while platform_
  // keeps its routes and recorded requests.
  void Serve(const ToolFilter& filter, bool audit = true) {
    // The registry takes a factory, not a client. It captures this, so the registry must not be
    // used after the fixture is gone. The clients it makes share platform_, which lets a test see
    // their requests in one place.
    registry_ =
        std::make_shared<session::Registry>([this]() -> std::expected<api::Client, api::APIError> {
          api::Client client;
          client.HTTP = platform_;
          client.BaseURL = "http://platform.test";
          // A recognisable value that the audit test later searches for in the log and on standard
          // error.
          client.Headers.Add("X-Configured", "configured-secret");
          return client;
        });
    // Without auditing this stays default-constructed and no log file is opened.
    mcp::ToolCallAudit calls;
    if (audit) {
      auto log = AuditLog::Open(auditPath_);
      ASSERT_TRUE(log) << log.error().text();
      calls = AuditLog::Audit(*log, "");
    }
    server_ = GetServer(registry_, {}, filter.Narrowing(), calls);
    AddTools(*server_, registry_, filter);
  }

  // Sends one message through the server as the HTTP side would and returns the parsed answer. The
  // params are pasted in as text, so they must be valid JSON.
  json::object Request(std::string_view method, std::string_view params,
                       const util::HeaderSet& header = {}, std::string_view transport = "http") {
    const std::string message = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                R"(","params":)" + std::string(params) + "}";
    auto parsed = mcp::jsonrpc::Parse(message);
    std::optional<mcp::Answer> answer;
    // A tool call may wait for the platform, so it is dispatched as a task and run to its end
    // here; other methods are answered at once. The message is moved into Dispatch and must not be
    // read after that.
    if (parsed.IsToolCall()) {
      answer =
          testing::RunSync(mcp::Dispatch(*server_, transport, ctx_, std::move(parsed), header));
    } else {
      answer = mcp::DispatchNow(*server_, transport, parsed, header);
    }
    EXPECT_TRUE(answer);
    // Without an answer the test is marked as failed and gets an empty object, on which a later
    // at() throws instead of reading a null.
    return answer ? json::parse(answer->json).as_object() : json::object();
  }

  // The arguments are pasted in unescaped and must be the text of a JSON object; the tool name
  // must need no escaping.
  json::object Call(std::string_view tool, std::string_view args,
                    const util::HeaderSet& header = {}) {
    return Request(
        "tools/call",
        R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(args) + "}", header);
  }

  // Also checks the format: json::parse throws on a line that is not one complete JSON value, so a
  // torn or joined line fails the test by itself. If the file does not exist the result is empty.
  std::vector<json::object> AuditLines() {
    std::ifstream in(auditPath_);
    std::vector<json::object> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).as_object());
    return lines;
  }

  // The raw bytes, for searches that must cover field names and values alike, wherever they stand
  // in a line.
  std::string AuditText() {
    std::ifstream in(auditPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string auditPath_;
  // Declared before the registry and the server, so it is destroyed after them.
  std::shared_ptr<testing::MemoryTransport> platform_ =
      std::make_shared<testing::MemoryTransport>();
  std::shared_ptr<session::Registry> registry_;
  std::unique_ptr<mcp::MCPServer> server_;
  // One session serves the whole test, so its id is what each audit line must repeat.
  mcp::RequestContext ctx_{std::make_shared<mcp::ClientSession>(
      mcp::ClientSession{"mcp-session-0b4c3e8e-1f7a-4d6e-9c3b-2a1d0e9f8b7c"})};
};

TEST_F(ExposureTest, AHiddenToolIsUnknownAndItsNeighboursKeepTheirDefinitions) {
  // The full list is taken first, as the source of the definitions expected from the narrower
  // server.
  Serve(ToolFilter(), false);
  const json::array full = Request("tools/list", "{}").at("result").at("tools").as_array();
  ASSERT_EQ(full.size(), 20u);

  auto filter = ToolFilter::FromSettings(Settings(true, std::nullopt, std::nullopt));
  ASSERT_TRUE(filter);
  Serve(*filter, false);
  json::array expected;
  for (const auto& tool : full) {
    // Whole definitions are copied in their listed order, so the comparison also catches a changed
    // schema or description and a changed order, not just a wrong name.
    if (filter->Offers(tool.at("name").as_string())) expected.push_back(tool);
  }
  EXPECT_EQ(Request("tools/list", "{}").at("result").at("tools").as_array(), expected);

  // Hidden at start or by the request's headers: the error any unknown tool gets, and nothing
  // reaches the platform.
  const json::object unknown = Call("no_such_tool", "{}");
  util::HeaderSet nodeOnly;
  nodeOnly.Add("X-MCP-Toolsets", "node");
  // The first tool is hidden at start, by read-only; the second is offered at start but lies
  // outside the node set the headers ask for. The arguments below name a node, an instance and an
  // action, so a missing argument cannot be the cause of the error.
  for (const auto& [tool, header] : std::vector<std::pair<std::string, util::HeaderSet>>{
           {"power_instance", {}}, {"get_instances_in_node", nodeOnly}}) {
    json::object answer =
        Call(tool, R"({"node_id":"node-1","instance_id":"i","action":"kill"})", header);
    // Only the message may differ from the error for an unknown tool, and only by the name in it.
    // The code and any other member must match, so a caller cannot tell a hidden tool from one
    // that does not exist.
    json::object expectedError = unknown.at("error").as_object();
    expectedError["message"] = "tool '" + tool + "' not found: tool not found";
    EXPECT_EQ(answer.at("error").as_object(), expectedError) << tool;
  }
  EXPECT_TRUE(platform_->Requests().empty());
  // The same headers narrow the list; a name the server hides widens nothing.
  nodeOnly.Add("X-MCP-Tools", "power_instance");
  const json::array narrowed =
      Request("tools/list", "{}", nodeOnly).at("result").at("tools").as_array();
  // Guards the indexing below, which relies on both lists having the same length.
  ASSERT_EQ(narrowed.size(), kNodeSet.size());
  for (size_t i = 0; i < narrowed.size(); ++i) {
    EXPECT_EQ(narrowed[i].at("name").as_string(), kNodeSet[i]);
  }
}

// A 2026-07-28 request is narrowed by its headers as a legacy one is; a list narrowed so is that
// caller's own, and says so to caches.
TEST_F(ExposureTest, HeadersNarrowRequestsOfThe20260728EraToo) {
  Serve(ToolFilter(), false);
  // A bare member without outer braces, so it can stand alone in a params object or follow other
  // members after a comma.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  util::HeaderSet nodeOnly;
  nodeOnly.Add("X-MCP-Toolsets", "node");
  const json::object full = Request("tools/list", "{" + meta + "}").at("result").as_object();
  EXPECT_EQ(full.at("tools").as_array().size(), 20u);
  // Without narrowing headers the list is the same for different callers, so a shared cache may
  // keep it.
  EXPECT_EQ(full.at("cacheScope"), "public");
  const json::object narrowed =
      Request("tools/list", "{" + meta + "}", nodeOnly).at("result").as_object();
  EXPECT_EQ(narrowed.at("tools").as_array().size(), kNodeSet.size());
  EXPECT_EQ(narrowed.at("cacheScope"), "private");
  // The server offers this tool at start, so the error can only come from the header.
  const json::object hidden = Request(
      "tools/call", R"({"name":"list_organizations","arguments":{},)" + meta + "}", nodeOnly);
  EXPECT_EQ(hidden.at("error").at("message"),
            "tool 'list_organizations' not found: tool not found");
  EXPECT_TRUE(platform_->Requests().empty());
}
// Runs a table of calls in order and compares it line by line with the log. The outcomes split
// three ways: ok when the platform accepts, failed when it was asked and did not deliver, refused
// when the call stopped before any request.
TEST_F(ExposureTest, EveryCallThatMayChangeThePlatformWritesOneLineHoweverItEnds) {
  Serve(ToolFilter());
  platform_->Route("POST", "/api/v1/organizations", {200, R"({"id":"org-9"})"});
  platform_->Route("DELETE", "/api/v1/organizations/org-9", {200, "{}"});
  platform_->Route("POST", "/api/v1/users/user-1/invalidate-sessions", {200, "{}"});
  platform_->Route("DELETE", "/api/v1/users/user-1", {200, "null"});
  platform_->Route("POST", "/api/v1/instances/inst-1/power", {200, R"({"task_id":"t"})"});
  // Every other path: the platform's 404.
  const struct {
    const char* tool;
    const char* args;
    const char* outcome;
    // Only identifying arguments are expected: the first row's description and the are_you_sure
    // flags are left out. A call without arguments still writes a line, with empty targets.
    json::object targets;
    bool unreachable = false;  // the platform does not answer
  } calls[] = {
      {"create_organization", R"({"name":"acme","description":"d"})", "ok", {{"name", "acme"}}},
      {"create_organization", R"({"name":"x"})", "failed", {{"name", "x"}}, true},
      {"delete_organization_by_id",
       R"({"organization_id":"org-9","are_you_sure":true})",
       "ok",
       {{"organization_id", "org-9"}}},
      {"delete_organization_by_id",
       R"({"organization_id":"org-404","are_you_sure":true})",
       "failed",
       {{"organization_id", "org-404"}}},
      // Refused before any request: are_you_sure false, a missing id.
      {"delete_organization_by_id",
       R"({"organization_id":"org-9","are_you_sure":false})",
       "refused",
       {{"organization_id", "org-9"}}},
      {"invalidate_user_sessions_by_id", R"({"user_id":"user-1"})", "ok", {{"user_id", "user-1"}}},
      {"invalidate_user_sessions_by_id",
       R"({"user_id":"user-2"})",
       "failed",
       {{"user_id", "user-2"}}},
      {"delete_user_by_id", R"({"user_id":"user-1"})", "ok", {{"user_id", "user-1"}}},
      {"delete_user_by_id", R"({})", "refused", {}},
      {"power_instance",
       R"({"node_id":"node-1","instance_id":"inst-1","action":"stop"})",
       "ok",
       {{"node_id", "node-1"}, {"instance_id", "inst-1"}, {"action", "stop"}}},
      {"power_instance",
       R"({"node_id":"node-1","instance_id":"inst-2","action":"stop"})",
       "failed",
       {{"node_id", "node-1"}, {"instance_id", "inst-2"}, {"action", "stop"}}},
  };
  util::HeaderSet header;
  header.Add("Authorization", "Bearer caller-secret");
  ::testing::internal::CaptureStderr();
  for (const auto& c : calls) {
    // Set anew for each row, so the unreachable platform of the second row does not spill into the
    // third.
    platform_->Fail(c.unreachable ? std::optional(util::Error(util::ErrorKind::kPlatformUnreachable,
                                                              "connection refused"))
                                  : std::nullopt);
    Call(c.tool, c.args, header);
  }
  // Keeps the calls below independent of how the table's last row was set up.
  platform_->Fail(std::nullopt);
  // A read-only tool writes nothing; a changing one hidden by the request's headers is refused.
  Call("get_node_by_id", R"({"node_id":"node-1"})", header);
  util::HeaderSet readOnly = header;
  readOnly.Add("X-MCP-Readonly", "true");
  // The platform has a 200 ready for this very instance, so a refused outcome shows that the
  // header stopped the call.
  Call("power_instance", R"({"node_id":"node-1","instance_id":"inst-1","action":"kill"})",
       readOnly);
  // Without a credential.
  Call("delete_user_by_id", R"({"user_id":"user-1"})");
  // Ends the capture, so it has to come after the last call and before the text is searched.
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto lines = AuditLines();
  // Eleven rows and two extra calls give 13 lines: the hidden power_instance and the call without
  // a credential. The read-only get_node_by_id between them adds none.
  ASSERT_EQ(lines.size(), std::size(calls) + 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    const json::object& line = lines[i];
    // The calls ran one after another, so line i belongs to row i; the two extra lines have no row
    // and are checked after the loop.
    const bool extra = i >= std::size(calls);
    SCOPED_TRACE(json::serialize(line));
    EXPECT_EQ(line.at("transport"), "http");
    EXPECT_EQ(line.at("session"), json::value(ctx_.session->id));
    const std::string time(line.at("time").as_string());
    // A form such as 2026-01-03T18:45:12.345Z: 10 for the date, 1 for the T, 12 for the time with
    // milliseconds and 1 for the Z.
    EXPECT_EQ(time.size(), 24u);
    EXPECT_EQ(time.back(), 'Z');
    if (!extra) {
      EXPECT_EQ(line.at("tool"), calls[i].tool);
      EXPECT_EQ(line.at("outcome"), calls[i].outcome);
      EXPECT_EQ(line.at("targets").as_object(), calls[i].targets);
      // An error is present exactly when the outcome is not ok. The string_view makes this compare
      // text; two char pointers would compare addresses.
      EXPECT_EQ(line.contains("error"), std::string_view(calls[i].outcome) != "ok");
      if (line.contains("error")) {
        EXPECT_NE(line.at("error").as_string(), "");
      }
    }
  }
  EXPECT_EQ(lines[std::size(calls)].at("outcome"), "refused");
  EXPECT_EQ(lines[std::size(calls)].at("error"), "tool 'power_instance' not found: tool not found");
  EXPECT_EQ(lines[0].at("credential"), json::value(CredentialFingerprint("Bearer caller-secret")));
  EXPECT_TRUE(std::string(lines[0].at("credential").as_string()).starts_with("sha256:"));
  // Seven characters of prefix and 12 after it: enough to tell callers apart in the log without
  // writing the credential itself.
  EXPECT_EQ(lines[0].at("credential").as_string().size(), 19u);
  EXPECT_EQ(lines.back().at("credential"), "none");
  // The credential and the configured headers reach neither the audit log nor standard error.
  const std::string audit = AuditText();
  for (const char* secret : {"caller-secret", "configured-secret"}) {
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ExposureTest, LinesOfConcurrentCallsNeverInterleave) {
  Serve(ToolFilter());
  platform_->Route("DELETE", "/api/v1/users/u", {200, "null"});
  std::vector<std::thread> threads;
  // Makes each line well over 200 bytes, so writes that overlapped would be likely to show. It
  // stays below the 256-character bound on targets, so the id is logged whole.
  const std::string longId(200, 'u');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) Call("delete_user_by_id", R"({"user_id":")" + longId + R"("})");
    });
  }
  // The log may be read only after the joins; before them a line could still be on its way.
  for (auto& t : threads) t.join();
  // 8 threads with 25 calls each; a lost line lowers the count, and a broken one throws in
  // AuditLines.
  EXPECT_EQ(AuditLines().size(), 200u);  // each parses as one object
}

TEST_F(ExposureTest, ACallRefusedByALimitIsRecorded) {
  auto log = AuditLog::Open(auditPath_);
  ASSERT_TRUE(log);
  // Built by hand because Serve passes default limits and has no way to set others.
  registry_ = std::make_shared<session::Registry>(
      []() -> std::expected<api::Client, api::APIError> { return api::Client{}; });
  // Limits of zero leave no room even for one call, so the refusal can be tested without
  // overlapping calls or timing.
  server_ = GetServer(registry_, {.perSession = 0, .total = 0}, ToolFilter().Narrowing(),
                      AuditLog::Audit(*log, ""));
  AddTools(*server_, registry_);
  Call("delete_user_by_id", R"({"user_id":"user-1"})");
  const auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("outcome"), "refused");
  EXPECT_EQ(lines[0].at("error"), "Too many tool calls in flight");
  EXPECT_TRUE(platform_->Requests().empty());
}

TEST(AuditLogTest, AnUnwritablePathIsAConfigurationFault) {
  // The parent directory is missing, which fails even for a user who may write anywhere; a test
  // based on file permissions would pass or fail depending on who runs it.
  auto log = AuditLog::Open("/nonexistent-dir/audit.log");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(),
            "AUDIT_LOG cannot be opened: open /nonexistent-dir/audit.log: no such file or "
            "directory");
}

// AuditLine takes the time and the credential as arguments and returns text, so the result can be
// checked exactly without a clock or a file.
TEST(AuditLogTest, ALineRepeatsBoundedTargetsAsJSON) {
  mcp::RequestContext ctx{
      .session = std::make_shared<mcp::ClientSession>(mcp::ClientSession{"stdio"}),
      .transport = "stdio"};
  // After parsing, user_id has 302 characters: 300 x, a newline and a quote. The bound of 256
  // therefore cuts inside the run of x.
  const json::value args = json::parse(R"({"user_id":")" + std::string(300, 'x') +
                                       R"(\n\"}","description":"not a target"})");
  const std::string line = AuditLine(
      mcp::AuditedCall{ctx, "delete_user_by_id", args, "", mcp::AuditedCall::Outcome::kFailed,
                       std::string(2000, 'e')},
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767465912345)), "none");
  const json::object parsed = json::parse(line).as_object();
  // The time point is given in milliseconds since the epoch; its last three digits, 345, must
  // survive as the fraction.
  EXPECT_EQ(parsed.at("time"), "2026-01-03T18:45:12.345Z");
  // Only user_id is kept: the description is an argument but not a target.
  EXPECT_EQ(parsed.at("targets").as_object().size(), 1u);
  EXPECT_EQ(parsed.at("targets").at("user_id").as_string().size(), 256u);
  // The error text has its own bound, cut here from 2000 characters to 1024, so a long platform
  // answer cannot swell a line without limit.
  EXPECT_EQ(parsed.at("error").as_string().size(), 1024u);
  // Readers split the log at newlines, so one inside a line would break a record in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zrv::server
