// The twenty tools end to end inside the process: a tools/call message through the MCP server,
// the handler, the session registry's client and the platform requests, answered in memory.

#include "server/tools.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/nodes.h"
#include "config/config.h"
#include "fixtures/memory_transport.h"
#include "fixtures/run_sync.h"
#include "server/server.h"
#include "session/session.h"
#include "sim/fake_platform.h"
#include "util/json_writer.h"
#include "zrv/tool.h"

namespace zrv::tools {
namespace {

namespace json = boost::json;

// One request as the platform saw it.
struct Seen {
  // Compared with the expected verb, since the routes set up by answer() reply to GET, POST and
  // DELETE alike.
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  // Empty when the request had no such header at all, which the tests tell apart from a header
  // with a value.
  std::optional<std::string> authorization;
};

// A platform answer: the status and body for one path.
struct Answer {
  std::string path;
  std::string body;
  // Rows name a status only when the platform is to refuse, such as 503 in the health check cases.
  unsigned status = 200;
};

// The call as the MCP client sees its answer.
struct Outcome {
  std::string text;  // the one text item
  bool isError = false;
  // Unset when the result has no "structuredContent" member, as for text, lists, null and errors.
  std::optional<json::value> structured;
  std::optional<json::object> rpcError;  // a protocol-level failure instead of a result
};

// Returns the string with its quotes and escapes, ready to be placed in a JSON message as it is.
std::string jsonString(std::string_view s) {
  std::string out;
  util::AppendJsonString(out, s);
  return out;
}

class ToolsTest : public ::testing::Test {
 protected:
  // Sessions' clients carry a configured Authorization and one more header, and reach the
  // platform through `transport`.
  void SetUp() override {
    // The factory captures the fixture and reads its transport when the registry asks for a
    // client, which happens during a call and not here.
    serve(
        std::make_shared<session::Registry>([this]() -> std::expected<api::Client, api::APIError> {
          api::Client client;
          client.HTTP = transport;
          client.BaseURL = "http://platform.test";
          // This value must never show up in a recorded request: the tests expect the caller's own
          // header in its place, or none. X-Extra is the counterpart that must always get through.
          client.Headers.Add("Authorization", "configured-token");
          client.Headers.Add("X-Extra", "kept");
          return client;
        }));
  }

  // A server with every tool, whose calls ask `registry` for their client.
  void serve(std::shared_ptr<session::Registry> with) {
    // Replaces what SetUp installed, so a test can call this again with its own registry. The
    // member is set first because both the server and its tools are given the registry from it.
    registry = std::move(with);
    server = server::GetServer(registry);
    server::AddTools(*server, registry);
  }

  void answer(const std::vector<Answer>& answers) {
    for (const Answer& a : answers) {
      // Each path answers all three verbs. A tool that used the wrong one would still get its
      // reply, and the fault then shows where the recorded method is compared, not as an unrelated
      // routing error.
      for (const char* method : {"GET", "POST", "DELETE"}) {
        platform.Route(method, a.path, {.status = a.status, .body = a.body});
      }
    }
  }

  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const auto& r : platform.Requests()) {
      const std::string target = testing::TargetOf(r);
      // A request without a body is recorded as "", so the expected rows for GET and DELETE can
      // simply say "".
      Seen s{r.method, target, r.body.value_or(""), std::nullopt};
      const auto authorization = testing::HeaderValues(r, "Authorization");
      // Only the first value is kept below, so a second Authorization header would go unnoticed
      // without this check.
      EXPECT_LE(authorization.size(), 1u) << target;
      if (!authorization.empty()) s.authorization = authorization.front();
      // Checked here so that each test reading the requests also proves that the configured extra
      // header was sent exactly once.
      EXPECT_EQ(testing::HeaderValues(r, "X-Extra"), std::vector<std::string>{"kept"}) << target;
      out.push_back(std::move(s));
    }
    return out;
  }

  Outcome call(std::string_view tool, std::string_view arguments,
               std::optional<std::string> authorization = "Bearer caller",
               bool withSession = true) {
    util::HeaderSet header;
    // The name is given in lower case while seen() looks for "Authorization"; header names do not
    // depend on case, and the value must arrive all the same. An empty string still adds the
    // header, unlike nullopt.
    if (authorization) header.Add("authorization", *authorization);
    mcp::RequestContext ctx;
    if (withSession)
      ctx.session = std::make_shared<mcp::ClientSession>(mcp::ClientSession{"tools-test"});
    // The arguments are spliced in as raw JSON. That lets a test pass something that is not an
    // object, such as [1] or null, but the text must be valid JSON or the whole message would be
    // broken.
    const std::string message =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)" + jsonString(tool) +
        R"(,"arguments":)" + std::string(arguments) + "}}";
    // The message goes in as text with the caller's headers beside it, so parsing, lookup of the
    // tool and writing of the answer are all part of what is tested.
    auto raw = testing::RunSync(server->HandleMessage(ctx, message, header));
    Outcome out;
    // The failure is recorded and an empty outcome returned, because the parsing below needs an
    // answer to read.
    if (!raw) {
      ADD_FAILURE() << "no answer for " << message;
      return out;
    }
    // Held by value: the parsed document is a temporary, and the references taken below must point
    // into something that lives to the end of the function.
    const json::object answerObj = json::parse(*raw).as_object();
    // A JSON-RPC answer holds either "error" or "result", so the rest of the outcome stays at its
    // defaults here.
    if (const auto* err = answerObj.if_contains("error")) {
      out.rpcError = err->as_object();
      return out;
    }
    const json::object& result = answerObj.at("result").as_object();
    const json::array& content = result.at("content").as_array();
    EXPECT_EQ(content.size(), 1u) << *raw;
    // The size check above does not stop the test, so an empty list must not be indexed.
    if (!content.empty()) {
      EXPECT_EQ(content[0].at("type"), "text");
      out.text = std::string(content[0].at("text").as_string());
    }
    if (const auto* e = result.if_contains("isError")) {
      // Success is shown by leaving the member out, so a written false would be a change of the
      // wire format.
      EXPECT_EQ(*e, true) << "isError is written only when true: " << *raw;
      out.isError = true;
    }
    // Copied, as the outcome outlives the parsed answer.
    if (const auto* s = result.if_contains("structuredContent")) out.structured = *s;
    return out;
  }

  // Shared by the clients that SetUp's factory makes, so requests from all of them land in one
  // record.
  std::shared_ptr<testing::MemoryTransport> transport =
      std::make_shared<testing::MemoryTransport>();
  // Refers to the object above and therefore has to be declared after it, since members are
  // initialized in order of declaration.
  testing::MemoryTransport& platform = *transport;
  std::shared_ptr<session::Registry> registry;
  std::unique_ptr<mcp::MCPServer> server;
};

// ---------------------------------------------------------------------------------------------
// Success: what the platform receives and what the client gets back.

struct SuccessCase {
  // Used as the suffix of the gtest name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  const char* tool;
  const char* arguments;
  // Only the path picks the answer, so the order of these entries does not matter, unlike that of
  // the requests.
  std::vector<Answer> answers;
  // Compared one by one in the order sent. The authorization is left out of the rows because the
  // test body checks it.
  std::vector<Seen> requests;  // authorization "Bearer caller" on each
  // The exact text, member order included. A null pointer stands for the one list result that the
  // test body puts together.
  const char* resultText;
  bool json = true;  // a JSON result (structured content) or a text result
};

// Holds three things the decoder must cope with: characters that are escaped on output,
// "Description" with a capital letter, and an unknown member "extra".
const char* kOrgAnswer =
    R"({"organization":{"id":"org-7","name":"A<b>&c","Description":"d"},"datacenters":[],)"
    R"("extra":{"ignored":true}})";
const char* kOrgResult =
    R"({"organization":{"id":"org-7","name":"A\u003cb\u003e\u0026c","creation":"","description":"d"},)"
    R"("datacenters":[],"clusters":null,"nodes":null})";
// Names organization org-7, which is where get_current_organization gets the id for its third
// request.
const char* kNodeAnswer =
    R"({"node":{"id":"node-1","organization_id":"org-7","ssh_key":"k"},"hostname":"h"})";
// Members the platform left out are written with their zero values, and the absent instances list
// as null. The client therefore sees the full set of members whatever the platform omitted.
const char* kNodeResult =
    R"({"node":{"id":"node-1","organization_id":"org-7","cluster_id":"","name":"","description":"",)"
    R"("ip_address":"","wol_mac":"","creation":"","alive":false,"last_seen":"","joining":false,)"
    R"("ssh_key":"k","client_cert":""},"instances":null,"hostname":"h",)"
    R"("os":{"kernel":"","architecture":"","uefi":false},"time":{"time":0,"timezone":"","uptime":0},)"
    R"("zrv_version":""})";
// The id leads the two "current" tools to /api/v1/nodes/node-1.
const char* kHealthy = R"({"id":"node-1","healthy":true,"time":5})";

// One row or more for each tool, with extra rows where null, an empty list or a default could
// change the result. The lists show the rule: [] from the platform stays [] and null stays null,
// both at the top level and when wrapped, as in {"users":null}.
std::vector<SuccessCase> successCases() {
  // Answers are found by path alone, while the expected target includes the query: the answer for
  // /api/v1/users serves /api/v1/users?organization_id=org-7. Identifiers are expected
  // percent-encoded, so "Org 7" becomes Org%207 and "../x?y" becomes ..%2Fx%3Fy, yet the deletion
  // text repeats "Org 7" as the caller wrote it.
  return {
      {"list_organizations",
       "list_organizations",
       "{}",
       {{"/api/v1/organizations", std::string("[") + kOrgAnswer + "]"}},
       {{"GET", "/api/v1/organizations", ""}},
       nullptr},  // filled below: the bare list
      {"list_organizations_empty",
       "list_organizations",
       "{}",
       {{"/api/v1/organizations", "[]"}},
       {{"GET", "/api/v1/organizations", ""}},
       "[]"},
      {"list_organizations_null",
       "list_organizations",
       "[1]",
       {{"/api/v1/organizations", "null"}},
       {{"GET", "/api/v1/organizations", ""}},
       "null"},
      {"get_organization_by_id",
       "get_organization_by_id",
       R"({"organization_id":"org-7"})",
       {{"/api/v1/organizations/org-7", kOrgAnswer}},
       {{"GET", "/api/v1/organizations/org-7", ""}},
       kOrgResult},
      {"get_current_organization",
       "get_current_organization",
       "{}",
       {{"/api/v1/healthcheck", kHealthy},
        {"/api/v1/nodes/node-1", kNodeAnswer},
        {"/api/v1/organizations/org-7", kOrgAnswer}},
       {{"GET", "/api/v1/healthcheck", ""},
        {"GET", "/api/v1/nodes/node-1", ""},
        {"GET", "/api/v1/organizations/org-7", ""}},
       kOrgResult},
      {"create_organization",
       "create_organization",
       R"({"name":"ab"})",
       {{"/api/v1/organizations", R"({"id":"org-9","name":"ignored"})"}},
       {{"POST", "/api/v1/organizations", R"({"description":"","name":"ab"})"}},
       R"({"id":"org-9"})"},
      {"create_organization_unchecked_name",
       "create_organization",
       R"({"name":"a b<","description":""})",
       {{"/api/v1/organizations", R"({"id":"org-9"})"}},
       {{"POST", "/api/v1/organizations", R"({"description":"","name":"a b\u003c"})"}},
       R"({"id":"org-9"})"},
      {"create_organization_description",
       "create_organization",
       R"({"name":"abc","description":"x"})",
       {{"/api/v1/organizations", R"({"id":"org-9"})"}},
       {{"POST", "/api/v1/organizations", R"({"description":"x","name":"abc"})"}},
       R"({"id":"org-9"})"},
      {"delete_organization_by_id",
       "delete_organization_by_id",
       R"({"organization_id":"Org 7","are_you_sure":true})",
       {{"/api/v1/organizations/Org%207", "{}"}},
       {{"DELETE", "/api/v1/organizations/Org%207", ""}},
       "Organization Org 7 deleted successfully.",
       false},
      {"list_users_in_organization_by_id",
       "list_users_in_organization_by_id",
       R"({"organization_id":"org-7"})",
       {{"/api/v1/users", R"([{"id":"user-1","username":"u","IS_ROOT":true}])"}},
       {{"GET", "/api/v1/users?organization_id=org-7", ""}},
       R"({"users":[{"id":"user-1","organization_id":"","username":"u","enabled":false,)"
       R"("locked":false,"expiry":"","expired":false,"mfa_enabled":false,"is_root":true,)"
       R"("linux_user":"","description":"","creation":""}]})"},
      {"list_users_null",
       "list_users_in_organization_by_id",
       R"({"organization_id":"org-7"})",
       {{"/api/v1/users", "null"}},
       {{"GET", "/api/v1/users?organization_id=org-7", ""}},
       R"({"users":null})"},
      {"list_users_empty",
       "list_users_in_organization_by_id",
       R"({"organization_id":"org-7"})",
       {{"/api/v1/users", "[]"}},
       {{"GET", "/api/v1/users?organization_id=org-7", ""}},
       R"({"users":[]})"},
      {"invalidate_user_sessions_by_id",
       "invalidate_user_sessions_by_id",
       R"({"user_id":"user-1","invalidate_current":true})",
       {{"/api/v1/users/user-1/invalidate-sessions", R"({"done":true})"}},
       {{"POST", "/api/v1/users/user-1/invalidate-sessions", R"({"invalidate_current":"false"})"}},
       "User sessions invalidated successfully",
       false},
      {"delete_user_by_id",
       "delete_user_by_id",
       R"({"user_id":"user-1"})",
       {{"/api/v1/users/user-1", "null"}},
       {{"DELETE", "/api/v1/users/user-1", ""}},
       "User deleted successfully",
       false},
      {"get_cluster_hardware_by_id",
       "get_cluster_hardware_by_id",
       R"({"cluster_id":"cls-1"})",
       {{"/api/v1/clusters/cls-1/hardware", R"({"vcpus":8,"partial":true})"}},
       {{"GET", "/api/v1/clusters/cls-1/hardware", ""}},
       R"({"partial":true,"vcpus":8,"memory_gb":0,"storage_gb":0})"},
      {"get_cluster_licensing_by_id",
       "get_cluster_licensing_by_id",
       R"({"cluster_id":"cls-1"})",
       {{"/api/v1/clusters/cls-1/licensing",
         R"({"cluster":{"status":"ok"},"nodes":{"node-b":{"ok":true},"node-a":{"expiry":"x"}}})"}},
       {{"GET", "/api/v1/clusters/cls-1/licensing", ""}},
       R"({"Cluster":{"status":"ok","next_expiry":""},)"
       R"("Nodes":{"node-a":{"ok":false,"expiry":"x"},"node-b":{"ok":true,"expiry":""}}})"},
      {"get_node_by_id",
       "get_node_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1", kNodeAnswer}},
       {{"GET", "/api/v1/nodes/node-1", ""}},
       kNodeResult},
      {"get_current_node",
       "get_current_node",
       R"({"ignored":1})",
       {{"/api/v1/healthcheck", kHealthy}, {"/api/v1/nodes/node-1", kNodeAnswer}},
       {{"GET", "/api/v1/healthcheck", ""}, {"GET", "/api/v1/nodes/node-1", ""}},
       kNodeResult},
      {"get_node_hardware_by_id",
       "get_node_hardware_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/hardware",
         R"({"vcpus":4,"cpu":{"speed":{"current":3.5}},"usb":[]})"}},
       {{"GET", "/api/v1/nodes/node-1/hardware", ""}},
       R"({"vcpus":4,"cpu":{"manufacturer":"","brand":"","speed":{"current":3.5},"governor":"",)"
       R"("cores":{"physical":0,"performance":0,"efficiency":0},"processors":0,"sockets":0,)"
       R"("flags":null,"virtualization":false},"memory":null,"disks":null,"usb":[]})"},
      {"get_node_license_by_id",
       "get_node_license_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/license", R"({"key":"SECRET","expiry":"2030","valid":true})"}},
       {{"GET", "/api/v1/nodes/node-1/license", ""}},
       R"({"key":"REDACTED","expiry":"2030","valid":true})"},
      {"get_node_license_by_id_false",
       "get_node_license_by_id",
       R"({"node_id":"node-1","include_key":false})",
       {{"/api/v1/nodes/node-1/license", R"({"expiry":"2030"})"}},
       {{"GET", "/api/v1/nodes/node-1/license", ""}},
       R"({"key":"REDACTED","expiry":"2030","valid":false})"},
      {"get_node_license_by_id_with_key",
       "get_node_license_by_id",
       R"({"node_id":"node-1","include_key":true})",
       {{"/api/v1/nodes/node-1/license", R"({"key":"SECRET","expiry":"2030","valid":true})"}},
       {{"GET", "/api/v1/nodes/node-1/license", ""}},
       R"({"key":"SECRET","expiry":"2030","valid":true})"},
      {"get_node_storagepools_by_id",
       "get_node_storagepools_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/storage/pools",
         R"([{"id":"p","type":5,"usage":{"capacity":1.5}}])"}},
       {{"GET", "/api/v1/nodes/node-1/storage/pools", ""}},
       R"({"pools":[{"id":"p","type":5,"name":"","initialized":false,"available":false,)"
       R"("can_hold_images":false,"usage":{"capacity":1.5,"allocated":0,"available":0,)"
       R"("percent_used":0},"volume_count":0}]})"},
      {"get_node_storagepools_null",
       "get_node_storagepools_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/storage/pools", "null"}},
       {{"GET", "/api/v1/nodes/node-1/storage/pools", ""}},
       R"({"pools":null})"},
      {"get_images",
       "get_images",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/images/images", R"([{"name":"deb","size":10,"type":2}])"}},
       {{"GET", "/api/v1/nodes/node-1/images/images", ""}},
       R"({"images":[{"name":"deb","size":10,"creation":"","type":2,"storage_pool_id":""}]})"},
      {"get_images_empty",
       "get_images",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/images/images", "[]"}},
       {{"GET", "/api/v1/nodes/node-1/images/images", ""}},
       R"({"images":[]})"},
      {"get_node_pcidevices_by_id",
       "get_node_pcidevices_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/hardware/pci", R"([{"slot":"00:02.0","prog_if":"00"}])"}},
       {{"GET", "/api/v1/nodes/node-1/hardware/pci", ""}},
       R"({"devices":[{"slot":"00:02.0","class":"","vendor":"","device":"","revision":"",)"
       R"("prog_if":"00","iommu_group":"","marked_for_passthrough":false}]})"},
      {"get_node_pcidevices_null",
       "get_node_pcidevices_by_id",
       R"({"node_id":"node-1"})",
       {{"/api/v1/nodes/node-1/hardware/pci", "null"}},
       {{"GET", "/api/v1/nodes/node-1/hardware/pci", ""}},
       R"({"devices":null})"},
      {"get_instances_in_node",
       "get_instances_in_node",
       R"({"node_id":"node-1"})",
       {{"/api/v1/instances", "[]"}},
       {{"GET", "/api/v1/instances?node_id=node-1", ""}},
       R"({"instances":[]})"},
      {"get_instances_in_cluster",
       "get_instances_in_cluster",
       R"({"cluster_id":"cls-1"})",
       {{"/api/v1/instances", R"([{"id":"inst-1","cpu":{"cores":2}}])"}},
       {{"GET", "/api/v1/instances?cluster_id=cls-1", ""}},
       R"({"instances":[{"id":"inst-1","node_id":"","type":0,"name":"",)"
       R"("cpu":{"sockets":0,"cores":2,"threads":0},"vcpus":0,"memory":0,"creation":"",)"
       R"("autostart":false,"boot_order":0}]})"},
      {"get_instances_in_cluster_null",
       "get_instances_in_cluster",
       R"({"cluster_id":"cls-1"})",
       {{"/api/v1/instances", "null"}},
       {{"GET", "/api/v1/instances?cluster_id=cls-1", ""}},
       R"({"instances":null})"},
      {"power_instance",
       "power_instance",
       R"({"action":"restart","instance_id":"inst-1","node_id":"node-1"})",
       {{"/api/v1/instances/inst-1/power", R"({"task_id":"task-1"})"}},
       {{"POST", "/api/v1/instances/inst-1/power?node_id=node-1", R"({"action":"restart"})"}},
       R"({"message":"Power action initiated successfully","task_id":"task-1"})"},
      {"power_instance_without_task",
       "power_instance",
       R"({"action":"kill","instance_id":"inst-1","node_id":"node-1"})",
       {{"/api/v1/instances/inst-1/power", "{}"}},
       {{"POST", "/api/v1/instances/inst-1/power?node_id=node-1", R"({"action":"kill"})"}},
       R"({"message":"Power action initiated successfully","task_id":""})"},
      // Identifiers stay inside their one path segment, whatever they hold.
      {"node_id_with_reserved_bytes",
       "get_node_by_id",
       R"({"node_id":"a/b?c d\u00e9#"})",
       {{"/api/v1/nodes/a%2Fb%3Fc%20d%C3%A9%23", kNodeAnswer}},
       {{"GET", "/api/v1/nodes/a%2Fb%3Fc%20d%C3%A9%23", ""}},
       kNodeResult},
      {"instance_id_with_reserved_bytes",
       "power_instance",
       R"({"node_id":"node-1","instance_id":"../x?y","action":"start"})",
       {{"/api/v1/instances/..%2Fx%3Fy/power", R"({"task_id":"t"})"}},
       {{"POST", "/api/v1/instances/..%2Fx%3Fy/power?node_id=node-1", R"({"action":"start"})"}},
       R"({"message":"Power action initiated successfully","task_id":"t"})"},
  };
}

// Joins the fixture's server and in-memory platform with one row of the table per test.
class ToolSuccessTest : public ToolsTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(ToolSuccessTest, RequestsAndResult) {
  // A copy, because resultText may be filled in below and the parameter itself is const.
  SuccessCase c = GetParam();
  // Must live as long as the test body, since c.resultText may point into it.
  std::string listResult = std::string("[") + kOrgResult + "]";
  if (c.resultText == nullptr) c.resultText = listResult.c_str();
  answer(c.answers);

  const Outcome out = call(c.tool, c.arguments);
  // The message after << is evaluated only when the assertion fails, so the optional is read only
  // when it holds a value.
  ASSERT_FALSE(out.rpcError) << json::serialize(*out.rpcError);
  EXPECT_FALSE(out.isError) << out.text;
  EXPECT_EQ(out.text, c.resultText);
  // The first character decides: '{' means an object and so structured content. The list results
  // "[...]" and "null" are JSON too but go out as text alone.
  if (c.json && c.resultText[0] == '{') {
    ASSERT_TRUE(out.structured);
    // Compared as parsed values, so this checks the content; the order of members was already
    // checked in the text.
    EXPECT_EQ(*out.structured, json::parse(c.resultText));
  } else {
    // Text results carry none, and neither do lists or null: clients take only an object there.
    EXPECT_FALSE(out.structured);
  }

  const auto requests = seen();
  // Stops the test on a mismatch, as the loop below uses one index for both lists.
  ASSERT_EQ(requests.size(), c.requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // Adds the index to a failure message, which tells the requests of the multi-step tools apart.
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, c.requests[i].method);
    EXPECT_EQ(requests[i].target, c.requests[i].target);
    EXPECT_EQ(requests[i].body, c.requests[i].body);
    // Holds for each request of a tool that sends several, not just for the first.
    EXPECT_EQ(requests[i].authorization, "Bearer caller");
  }
}

// Names each test after its row instead of a number, so a failure or a filter points to the case
// directly.
INSTANTIATE_TEST_SUITE_P(AllTools, ToolSuccessTest, ::testing::ValuesIn(successCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolsTest, WithoutAuthorizationTheConfiguredOneIsNotSentEither) {
  answer({{"/api/v1/organizations", "[]"}});
  // The three calls use the same session id, one with no header, one with a value and one with an
  // empty value. The header must therefore follow the call and must not stick from one call to the
  // next.
  EXPECT_EQ(call("list_organizations", "{}", std::nullopt).text, "[]");
  EXPECT_EQ(call("list_organizations", "{}", "Bearer second").text, "[]");
  // An empty value counts as no authorization: nothing is sent, not an empty header.
  EXPECT_EQ(call("list_organizations", "{}", "").text, "[]");
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].authorization, std::nullopt);
  EXPECT_EQ(requests[1].authorization, "Bearer second");
  // After a call that did carry a token, neither that token nor the configured one may be left
  // over.
  EXPECT_EQ(requests[2].authorization, std::nullopt);
}

// The whole road once over the wire: a registry built from the configuration, its client's
// HTTP transport, and the fake platform.
TEST_F(ToolsTest, OverTheWireFromAConfiguredRegistry) {
  zrv::sim::FakePlatform wire;
  // Only node-1 has a route, so the later request for node-2 gets the default answer set further
  // down.
  wire.Route("GET", "/api/v1/nodes/node-1", {.status = 200, .body = kNodeAnswer});
  config::AppConfig cfg;
  cfg.ZRVBaseURL = wire.BaseURL();
  auto headers = std::make_shared<util::HeaderSet>();
  headers->Add("Authorization", "configured-token");
  headers->Add("X-Extra", "kept");
  cfg.ZRVCustomHeaders = std::move(headers);
  // Building the transport can fail, so it is checked before it is dereferenced for the registry.
  auto wireTransport = session::NewConfiguredTransport(cfg);
  ASSERT_TRUE(wireTransport) << wireTransport.error().Error();
  // From here on calls no longer reach the in-memory platform, which is why the requests are read
  // from the fake platform and not through seen().
  serve(std::make_shared<session::Registry>(cfg, *wireTransport));

  const Outcome out = call("get_node_by_id", R"({"node_id":"node-1"})");
  EXPECT_FALSE(out.isError) << out.text;
  EXPECT_EQ(out.text, kNodeResult);
  wire.Default({.status = 404, .body = R"({"code":404,"message":"not here"})"});
  // This second call has no caller authorization. The text is the platform's "message" member, not
  // its status line or raw body.
  EXPECT_EQ(call("get_node_by_id", R"({"node_id":"node-2"})", std::nullopt).text, "not here");

  const auto requests = wire.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/nodes/node-1");
  // Comparing the full list of values shows that the caller's token replaced the configured one
  // and was not added beside it.
  EXPECT_EQ(requests[0].HeaderValues("Authorization"), std::vector<std::string>{"Bearer caller"});
  // The configured token is held back over real HTTP as well when the caller brings none.
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
  for (const auto& r : requests) EXPECT_EQ(r.Header("X-Extra"), "kept");
}

// ---------------------------------------------------------------------------------------------
// Argument faults: each ends in an error result and sends nothing.

struct ArgumentCase {
  const char* tool;
  // Raw JSON that call() splices into the message. As with the error text, the row does not own
  // it, so the string must outlive the tests.
  const char* arguments;
  const char* error;
};

// Needs no answers set up, since none of these calls may get as far as the platform.
class ToolArgumentTest : public ToolsTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ToolArgumentTest, ErrorResultAndNothingSent) {
  const ArgumentCase& c = GetParam();
  const Outcome out = call(c.tool, c.arguments);
  // A bad argument is reported inside a normal result, where the model can read it, and not as a
  // protocol error.
  ASSERT_FALSE(out.rpcError) << json::serialize(*out.rpcError);
  EXPECT_TRUE(out.isError);
  EXPECT_EQ(out.text, c.error);
  EXPECT_FALSE(out.structured);
  // Guards tools with side effects above all: a deletion or a power action must not go out before
  // its arguments are checked.
  EXPECT_TRUE(seen().empty());
}

// Every tool's first required string, given every wrong JSON kind.
std::vector<ArgumentCase> firstParameterCases() {
  // The three tools without a required string, list_organizations, get_current_organization and
  // get_current_node, are not here. Each name is the argument its tool checks first, so faults in
  // later ones, such as the missing are_you_sure, do not change the expected text.
  static const std::vector<std::pair<const char*, const char*>> tools = {
      {"get_organization_by_id", "organization_id"},
      {"create_organization", "name"},
      {"delete_organization_by_id", "organization_id"},
      {"list_users_in_organization_by_id", "organization_id"},
      {"invalidate_user_sessions_by_id", "user_id"},
      {"delete_user_by_id", "user_id"},
      {"get_cluster_hardware_by_id", "cluster_id"},
      {"get_cluster_licensing_by_id", "cluster_id"},
      {"get_node_by_id", "node_id"},
      {"get_node_hardware_by_id", "node_id"},
      {"get_node_license_by_id", "node_id"},
      {"get_node_storagepools_by_id", "node_id"},
      {"get_images", "node_id"},
      {"get_node_pcidevices_by_id", "node_id"},
      {"get_instances_in_node", "node_id"},
      {"get_instances_in_cluster", "cluster_id"},
      {"power_instance", "node_id"},
  };
  static std::vector<std::string> texts;  // keeps the case strings alive
  static std::vector<ArgumentCase> cases;
  // Builds the table once. Filling it again would add each case twice and could move the strings
  // that the cases point to.
  if (!cases.empty()) return cases;
  // The flag says whether the value counts as missing. A null pointer stands for leaving the key
  // out; an empty string is treated the same way. JSON null is not: it is a value of the wrong
  // type.
  const std::vector<std::pair<const char*, bool>> values = {
      {nullptr, true}, {"\"\"", true},  {"null", false},    {"5", false},
      {"1.5", false},  {"true", false}, {"[\"x\"]", false}, {"{\"a\":\"x\"}", false}};
  // The cases keep c_str() pointers, and a growing vector would move its strings and leave those
  // pointers dangling. The room must cover all of them: 17 tools, 8 values plus the 3 non-object
  // arguments, and 2 strings per case, so 17 * 11 * 2 = 374. Another add() below needs a larger
  // number here.
  texts.reserve(tools.size() * (values.size() + 3) * 2);
  for (const auto& [tool, param] : tools) {
    // Stores both strings first and then points the case at them. The second push_back leaves the
    // first pointer valid only because of the reserve above.
    auto add = [&](std::string arguments, std::string error) {
      texts.push_back(std::move(arguments));
      const char* a = texts.back().c_str();
      texts.push_back(std::move(error));
      cases.push_back({tool, a, texts.back().c_str()});
    };
    const std::string missing = std::string("missing required parameter: ") + param;
    for (const auto& [value, isMissing] : values) {
      // For node_id, the value 5 gives {"node_id":5} and "parameter node_id is not of type
      // string"; the null pointer gives {} and "missing required parameter: node_id".
      add(value ? std::string("{\"") + param + "\":" + value + "}" : "{}",
          isMissing ? missing : std::string("parameter ") + param + " is not of type string");
    }
    // Arguments that are not an object hold no arguments at all.
    add("[\"" + std::string(param) + "\"]", missing);
    add("\"x\"", missing);
    add("null", missing);
  }
  // The caller gets a copy of the cases, whose pointers still lead to the static strings.
  return cases;
}

// Gives 17 * 11 = 187 tests. They are numbered, as the rows have no name.
INSTANTIATE_TEST_SUITE_P(FirstParameter, ToolArgumentTest,
                         ::testing::ValuesIn(firstParameterCases()));

// Covers second and later arguments and the optional ones. A required argument's message ends at
// the expected type, while an optional one also names what came, in Go's type names: 3 is float64,
// null is <nil>, an object is map[string]interface {}. For are_you_sure, left out, false and
// "true" give three different messages. Actions must match exactly, so "Start" and " stop" are
// both refused.
INSTANTIATE_TEST_SUITE_P(
    Specific, ToolArgumentTest,
    ::testing::Values(
        ArgumentCase{"delete_organization_by_id",
                     R"({"organization_id":"org-1","are_you_sure":false})",
                     "Deletion not confirmed. Set 'are_you_sure' to true to proceed."},
        ArgumentCase{"delete_organization_by_id", R"({"organization_id":"org-1"})",
                     "missing required parameter: are_you_sure"},
        ArgumentCase{"delete_organization_by_id",
                     R"({"organization_id":"org-1","are_you_sure":"true"})",
                     "parameter are_you_sure is not of type bool"},
        ArgumentCase{"delete_organization_by_id",
                     R"({"organization_id":"org-1","are_you_sure":null})",
                     "parameter are_you_sure is not of type bool"},
        ArgumentCase{"delete_organization_by_id", R"({"are_you_sure":false})",
                     "missing required parameter: organization_id"},
        ArgumentCase{"create_organization", R"({"name":"abc","description":3})",
                     "parameter description is not of type string, is float64"},
        ArgumentCase{"create_organization", R"({"name":"abc","description":null})",
                     "parameter description is not of type string, is <nil>"},
        ArgumentCase{"create_organization", R"({"name":"abc","description":{}})",
                     "parameter description is not of type string, is map[string]interface {}"},
        ArgumentCase{"get_node_license_by_id", R"({"node_id":"node-1","include_key":"true"})",
                     "parameter include_key is not of type bool, is string"},
        ArgumentCase{"get_node_license_by_id", R"({"node_id":"node-1","include_key":null})",
                     "parameter include_key is not of type bool, is <nil>"},
        ArgumentCase{"get_node_license_by_id", R"({"node_id":"node-1","include_key":[]})",
                     "parameter include_key is not of type bool, is []interface {}"},
        ArgumentCase{"get_node_license_by_id", R"({"node_id":5,"include_key":"x"})",
                     "parameter node_id is not of type string"},
        ArgumentCase{"power_instance", R"({"node_id":"node-1"})",
                     "missing required parameter: instance_id"},
        ArgumentCase{"power_instance", R"({"node_id":"node-1","instance_id":"inst-1"})",
                     "missing required parameter: action"},
        ArgumentCase{"power_instance", R"({"node_id":"node-1","instance_id":"inst-1","action":5})",
                     "parameter action is not of type string"},
        ArgumentCase{"power_instance", R"({"node_id":"node-1","instance_id":"","action":"x"})",
                     "missing required parameter: instance_id"},
        // The action is the operation's to check, and it sends nothing for a bad one.
        ArgumentCase{"power_instance",
                     R"({"node_id":"node-1","instance_id":"inst-1","action":"Start"})",
                     "invalid action"},
        ArgumentCase{"power_instance",
                     R"({"node_id":"node-1","instance_id":"inst-1","action":"reboot"})",
                     "invalid action"},
        ArgumentCase{"power_instance",
                     R"({"node_id":"node-1","instance_id":"inst-1","action":" stop"})",
                     "invalid action"}));

// ---------------------------------------------------------------------------------------------
// The two tools that find the current node first.

struct CurrentCase {
  // Becomes the test's name and so has to be unique, which the org_ and node_ prefixes take care
  // of.
  const char* name;
  const char* tool;
  std::vector<Answer> answers;
  // The number of requests sent by the time the tool gives up. It shows at which step it stopped.
  size_t requests;
  const char* error;  // empty: any error text
};

class CurrentToolTest : public ToolsTest, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(CurrentToolTest, StopsAtTheFirstFault) {
  const CurrentCase& c = GetParam();
  // Only the paths up to the fault are given an answer, since no later one should be asked for.
  answer(c.answers);
  ::testing::internal::CaptureStderr();
  const Outcome out = call(c.tool, "{}");
  // With a session present nothing may be printed, even on failure; the line on standard error is
  // kept for a missing session. Reading the text also ends the capture, which has to happen before
  // another can start.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.isError);
  // The error text is compared only if the row gives one. The check below still demands that some
  // text is there.
  if (*c.error) {
    EXPECT_EQ(out.text, c.error);
  }
  EXPECT_FALSE(out.text.empty());
  // For example, an unhealthy node must end the call after the health check, so the count is 1 and
  // the node is never requested.
  EXPECT_EQ(seen().size(), c.requests);
}

std::vector<CurrentCase> currentCases() {
  std::vector<CurrentCase> cases;
  // Both tools share the first two steps, the health check and the node, so they go through the
  // same faults.
  for (const char* tool : {"get_current_organization", "get_current_node"}) {
    const bool org = std::string_view(tool) == "get_current_organization";
    cases.push_back({org ? "org_unhealthy" : "node_unhealthy",
                     tool,
                     {{"/api/v1/healthcheck", R"({"id":"node-1","healthy":false})"}},
                     1,
                     "Node is not healthy"});
    // The third member is the status, so the body comes with a 503.
    cases.push_back({org ? "org_health_fails" : "node_health_fails",
                     tool,
                     {{"/api/v1/healthcheck", R"({"message":"down"})", 503}},
                     1,
                     ""});
    // "true" as a string is not taken for the boolean true. A loose reading would go on to the
    // node and make two requests.
    cases.push_back({org ? "org_health_wrong_shape" : "node_health_wrong_shape",
                     tool,
                     {{"/api/v1/healthcheck", R"({"id":"node-1","healthy":"true"})"}},
                     1,
                     ""});
    // The empty id is caught before a request is built from it, so the count stays at 1.
    cases.push_back({org ? "org_healthy_without_id" : "node_healthy_without_id",
                     tool,
                     {{"/api/v1/healthcheck", R"({"healthy":true})"}},
                     1,
                     "node_id is required"});
    // The health check passes and the node's answer is a list instead of a record, so the fault
    // comes at the second request.
    cases.push_back({org ? "org_node_fails" : "node_node_fails",
                     tool,
                     {{"/api/v1/healthcheck", kHealthy}, {"/api/v1/nodes/node-1", "[]"}},
                     2,
                     ""});
  }
  // Only the organization tool has this third step. The node decodes well but names no
  // organization, and the tool must stop there instead of asking for one with an empty id.
  cases.push_back({"org_node_without_organization",
                   "get_current_organization",
                   {{"/api/v1/healthcheck", kHealthy}, {"/api/v1/nodes/node-1", R"({"node":{}})"}},
                   2,
                   "organization_id is required"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(All, CurrentToolTest, ::testing::ValuesIn(currentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolsTest, WithoutSessionTheCurrentToolsSayWhyOnStandardError) {
  for (const char* tool : {"get_current_organization", "get_current_node"}) {
    SCOPED_TRACE(tool);
    ::testing::internal::CaptureStderr();
    // No session means no client, so the tool fails before its health check.
    const Outcome out = call(tool, "{}", "Bearer caller", /*withSession=*/false);
    // The exact line, newline included, and printed once per call. The client gets the shorter
    // text without the prefix.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error retrieving session: missing session context\n");
    EXPECT_TRUE(out.isError);
    EXPECT_EQ(out.text, "missing session context");
  }
  ::testing::internal::CaptureStderr();
  // The contrast: a tool that takes a node id returns the same error but prints nothing.
  const Outcome out = call("get_node_by_id", R"({"node_id":"n"})", "x", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out.text, "missing session context");
  // Covers the three calls made in this test.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ToolsTest, SessionWhoseClientCannotBeBuiltFailsTheCall) {
  config::AppConfig cfg;
  cfg.ZRVBaseURL = "http://platform.test";
  // A path that does not exist makes building the client fail, before any connection is tried.
  cfg.ZRVCACertPath = "/nonexistent/ca.pem";
  // The lambda keeps its own copy of the configuration, because the registry runs it later, during
  // the call.
  serve(std::make_shared<session::Registry>([cfg] { return session::NewConfiguredClient(cfg); }));
  const Outcome out = call("get_node_by_id", R"({"node_id":"n"})");
  EXPECT_TRUE(out.isError);
  // rfind with position 0 is a test for a prefix. The rest of the text comes from the failed file
  // access and is not fixed here.
  EXPECT_EQ(out.text.rfind("failed to create MCP client: ", 0), 0u) << out.text;
  // The call must not go on with a client that lacks the configured certificate.
  EXPECT_TRUE(seen().empty());
}

// ---------------------------------------------------------------------------------------------
// What the client reads for each kind of fault: the error's text in an error result, or, for a
// fault of this process alone, a JSON-RPC internal error.

TEST_F(ToolsTest, EachKindOfFaultReachesTheClientWithItsText) {
  // Used both as the error the transport reports and as the text expected by the client, so the
  // row shows that it passes through unchanged.
  const char* kUnreachable =
      R"(Get "http://platform.test/api/v1/nodes/n": connect to platform.test port 80: )"
      R"(Connection refused)";
  // The defaults describe a plain get_node_by_id call that sends one request, and each row names
  // only what differs. Designated initializers must follow the order of the members, so a new
  // member's position matters.
  struct Case {
    const char* name;
    const char* tool = "get_node_by_id";
    const char* arguments = R"({"node_id":"n"})";
    std::optional<testing::MemoryAnswer> answer;  // none: the platform is not reached
    bool withSession = true;
    const char* text;
    bool rpcError = false;  // -32603 with the text, instead of an error result
    // A request that fails in transport is recorded too, so the unreachable row also keeps the
    // count of 1.
    size_t requests = 1;
  } cases[] = {
      {.name = "refused: 404 with the platform's message",
       .answer = testing::MemoryAnswer{404, R"({"code":404,"message":"node n does not exist"})"},
       .text = "node n does not exist"},
      {.name = "refused: 500 with the platform's message",
       .answer = testing::MemoryAnswer{500, R"({"message":"database unavailable"})"},
       .text = "database unavailable"},
      {.name = "refused: empty 503",
       .answer = testing::MemoryAnswer{503, ""},
       .text = "503 Service Unavailable"},
      {.name = "refused: a text body",
       .answer = testing::MemoryAnswer{502, "  upstream broke\n"},
       .text = "upstream broke"},
      {.name = "bad answer: not JSON",
       .answer = testing::MemoryAnswer{200, "{"},
       .text = "incomplete JSON"},
      {.name = "bad answer: the wrong shape",
       .answer = testing::MemoryAnswer{200, R"({"node":{"alive":"yes"}})"},
       .text = R"(json: cannot decode string into boolean field "node.alive")"},
      {.name = "unreachable", .text = kUnreachable},
      {.name = "invalid argument: the wrong kind",
       .arguments = R"({"node_id":5})",
       .text = "parameter node_id is not of type string",
       .requests = 0},
      {.name = "invalid argument: the operation's own check",
       .tool = "power_instance",
       .arguments = R"({"node_id":"n","instance_id":"i","action":"reboot"})",
       .text = "invalid action",
       .requests = 0},
      {.name = "no session",
       .withSession = false,
       .text = "missing session context",
       .requests = 0},
      // No platform answer decodes into a value JSON cannot hold; a tool of the test's own
      // makes one.
      {.name = "internal: a result that cannot be written",
       .tool = "unwritable",
       .arguments = "{}",
       .answer = testing::MemoryAnswer{200, "{}"},
       .text = "unable to marshal JSON: json: unsupported value: NaN",
       .rpcError = true,
       .requests = 0},
  };
  // Takes no arguments, so its handler receives the client alone.
  const ToolDefinition unwritable =
      Declare({.name = "unwritable", .title = "Unwritable", .description = "A NaN as its result"},
              Arguments(), [](const api::Client&) -> boost::asio::awaitable<mcp::ToolOutcome> {
                // JSON has no way to write NaN, so the fault arises while the result is being
                // written and not in any platform answer.
                co_return NewToolResultJSON(api::NodeHardwareCpuSpeed{std::nan("")});
              });
  // Added to the server that SetUp built and tied to the same registry, so its calls take the same
  // path as those of the real tools.
  server->AddTool(unwritable.tool, unwritable.Handler(registry));
  // The refusal rows show how the text is chosen: the "message" member if the body has one, a
  // plain text body with its outer white space cut off ("  upstream broke\n" becomes "upstream
  // broke"), and the status line "503 Service Unavailable" if the body is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one platform, so the record is emptied to make the count below that of a
    // single call.
    platform.ClearRequests();
    if (c.answer) {
      // Lifts the failure an earlier row may have set, so that the answer given next is the one
      // used.
      platform.Fail(std::nullopt);
      platform.Default(*c.answer);
    } else {
      // Also set for the rows that must stop before any request. Their expected count of 0 and
      // their own texts show that the transport was never asked.
      platform.Fail(util::Error(util::ErrorKind::kPlatformUnreachable, kUnreachable));
    }
    const Outcome out = call(c.tool, c.arguments, "Bearer caller", c.withSession);
    if (c.rpcError) {
      // An assertion, as the next lines read the optional.
      ASSERT_TRUE(out.rpcError) << out.text;
      EXPECT_EQ(out.rpcError->at("code"), -32603);
      EXPECT_EQ(out.rpcError->at("message"), c.text);
    } else {
      ASSERT_FALSE(out.rpcError) << json::serialize(*out.rpcError);
      EXPECT_TRUE(out.isError);
      EXPECT_EQ(out.text, c.text);
      // An error result carries its text only, with no structured content beside it.
      EXPECT_FALSE(out.structured);
    }
    EXPECT_EQ(seen().size(), c.requests);
  }
}

// ---------------------------------------------------------------------------------------------
// Platform answers of the wrong shape, or refusals: an error result, never a crash.

TEST_F(ToolsTest, WrongShapedOrFailedAnswersEndInErrorResults) {
  struct Call {
    const char* tool;
    const char* arguments;
  };
  // One call for each of the twenty tools, with arguments that pass the checks, so that an error
  // can only come from the platform's answer. A new tool should get a row here.
  const Call calls[] = {
      {"list_organizations", "{}"},
      {"get_organization_by_id", R"({"organization_id":"o"})"},
      {"get_current_organization", "{}"},
      {"create_organization", R"({"name":"abc"})"},
      {"delete_organization_by_id", R"({"organization_id":"o","are_you_sure":true})"},
      {"list_users_in_organization_by_id", R"({"organization_id":"o"})"},
      {"invalidate_user_sessions_by_id", R"({"user_id":"u"})"},
      {"delete_user_by_id", R"({"user_id":"u"})"},
      {"get_cluster_hardware_by_id", R"({"cluster_id":"c"})"},
      {"get_cluster_licensing_by_id", R"({"cluster_id":"c"})"},
      {"get_node_by_id", R"({"node_id":"n"})"},
      {"get_current_node", "{}"},
      {"get_node_hardware_by_id", R"({"node_id":"n"})"},
      {"get_node_license_by_id", R"({"node_id":"n","include_key":true})"},
      {"get_node_storagepools_by_id", R"({"node_id":"n"})"},
      {"get_images", R"({"node_id":"n"})"},
      {"get_node_pcidevices_by_id", R"({"node_id":"n"})"},
      {"get_instances_in_node", R"({"node_id":"n"})"},
      {"get_instances_in_cluster", R"({"cluster_id":"c"})"},
      {"power_instance", R"({"node_id":"n","instance_id":"i","action":"stop"})"},
  };
  // Neither a record nor a list: a string, a number, nothing, broken JSON.
  const char* bodies[] = {R"("text")", "7", "", "{"};
  for (const char* body : bodies) {
    // The default answers any path, so no routes are needed, and the "current" tools already meet
    // the bad body at their health check. JSON null is not among the bodies because some tools
    // accept it, as the list tools do.
    platform.Default({.status = 200, .body = body});
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.tool) + " <- " + body);
      const Outcome out = call(c.tool, c.arguments);
      // A bad answer is the platform's fault and is told to the client as an error result, not as
      // a JSON-RPC error.
      ASSERT_FALSE(out.rpcError);
      EXPECT_TRUE(out.isError) << out.text;
      EXPECT_FALSE(out.text.empty());
      EXPECT_FALSE(out.structured);
    }
  }
  // Members of the wrong type, or the wrong container, for the one tool asked.
  const std::pair<Call, const char*> mismatches[] = {
      {{"get_cluster_hardware_by_id", R"({"cluster_id":"c"})"}, R"({"vcpus":"8"})"},
      {{"get_images", R"({"node_id":"n"})"}, R"([{"size":1.5}])"},
      {{"list_organizations", "{}"}, "{}"},
      {{"get_node_by_id", R"({"node_id":"n"})"}, "[]"},
      {{"power_instance", R"({"node_id":"n","instance_id":"i","action":"stop"})"},
       R"({"task_id":[]})"},
      {{"get_node_license_by_id", R"({"node_id":"n"})"}, R"({"valid":"yes"})"},
  };
  // Here the JSON itself is sound and only the types are off: "8" is not taken as the number 8,
  // the fractional 1.5 does not fit an image's size, {} is not a list of organizations and [] is
  // not a node.
  for (const auto& [c, body] : mismatches) {
    SCOPED_TRACE(std::string(c.tool) + " <- " + body);
    // Set anew for each row, since the body belongs to that row's tool.
    platform.Default({.status = 200, .body = body});
    const Outcome out = call(c.tool, c.arguments);
    EXPECT_TRUE(out.isError) << out.text;
    EXPECT_FALSE(out.text.empty());
  }

  // The refusal comes with a well-formed body, so here it is the status alone that must turn the
  // answer into an error, also for the tools that report success with a fixed text.
  platform.Default({.status = 404, .body = R"({"message":"not here"})"});
  for (const Call& c : calls) {
    SCOPED_TRACE(c.tool);
    const Outcome out = call(c.tool, c.arguments);
    EXPECT_TRUE(out.isError) << out.text;
    EXPECT_FALSE(out.text.empty());
  }
}

}  // namespace
}  // namespace zrv::tools
