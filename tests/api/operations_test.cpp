/*
 * Drives the API operations through a Client whose transport keeps the requests it receives and
 * answers from programmed routes. Each test makes one shared MemoryTransport, hands it to a Client
 * through ClientFor, and keeps its own pointer so that it can set answers or read requests while
 * the client is in use. Await turns an operation's coroutine into a plain expected value. The two
 * table tests pass that on through ErrorOf, which drops the answer type so that different
 * operations fit in one Call, while the later two tests look at the decoded answers and errors
 * themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/clusters.h"
#include "api/healthcheck.h"
#include "api/images.h"
#include "api/instances.h"
#include "api/nodes.h"
#include "api/organizations.h"
#include "api/users.h"
#include "fixtures/memory_transport.h"
#include "fixtures/run_sync.h"
#include "fixtures/sample_answers.h"

// The operations over a transport that answers in memory: what each sends, what it makes of the
// answer, and the faults it passes on. The HTTP road under them is client_test's.

namespace zrv::api {
namespace {

using enums::InstancePowerAction;
using testing::MemoryTransport;
using testing::TargetOf;
using util::ErrorKind;

// Runs one operation to its end on a private loop.
template <class T>
std::expected<T, APIError> Await(boost::asio::awaitable<std::expected<T, APIError>> op) {
  // An awaitable is move-only and does nothing until it is run, so the operation's work, argument
  // checks included, happens inside RunSync.
  return testing::RunSync(std::move(op));
}

// Reduces a result of whatever answer type to the one question the tables ask: did it fail, and
// how. An empty optional means success, and the decoded value is dropped.
template <class T>
std::optional<APIError> ErrorOf(std::expected<T, APIError> r) {
  if (r) return std::nullopt;
  return std::move(r.error());
}

using Call = std::function<std::optional<APIError>(const Client&)>;

// The client shares ownership but sees the transport as const. The caller's non-const pointer
// refers to the same object, so a ClearRequests or Fail made after this call still affects the
// client.
Client ClientFor(std::shared_ptr<const MemoryTransport> platform) {
  Client client;
  client.HTTP = std::move(platform);
  // There is no trailing slash here, and the targets expected below begin with "/api/v1".
  client.BaseURL = "http://platform";
  return client;
}

// Checks that bad arguments are refused locally with the same error shape as a platform error:
// status 400, a fixed message, and a cause of kind kInvalidArgument.
TEST(Operations, ArgumentFaultsSendNothing) {
  struct Case {
    // Several rows expect the same message, such as "node_id is required", so this label is what
    // tells a failing row apart.
    const char* what;
    Call call;
    std::string message;
  } cases[] = {
      {"GetOrganizationById", [](auto& c) { return ErrorOf(Await(GetOrganizationById(c, ""))); },
       "organization_id is required"},
      {"DeleteOrganizationById",
       [](auto& c) { return ErrorOf(Await(DeleteOrganizationById(c, ""))); },
       "organization_id is required"},
      {"ListUsersInOrganizationById",
       [](auto& c) { return ErrorOf(Await(ListUsersInOrganizationById(c, ""))); },
       "organization_id is required"},
      {"CreateOrganization", [](auto& c) { return ErrorOf(Await(CreateOrganization(c, "", "d"))); },
       "name is required"},
      {"DeleteUserById", [](auto& c) { return ErrorOf(Await(DeleteUserById(c, ""))); },
       "user_id is required"},
      {"InvalidateUserSessionsById",
       [](auto& c) { return ErrorOf(Await(InvalidateUserSessionsById(c, "", true))); },
       "user_id is required"},
      {"GetClusterHardwareById",
       [](auto& c) { return ErrorOf(Await(GetClusterHardwareById(c, ""))); },
       "cluster_id is required"},
      {"GetClusterLicensingById",
       [](auto& c) { return ErrorOf(Await(GetClusterLicensingById(c, ""))); },
       "cluster_id is required"},
      {"GetNodeById", [](auto& c) { return ErrorOf(Await(GetNodeById(c, ""))); },
       "node_id is required"},
      {"GetNodeHardwareById", [](auto& c) { return ErrorOf(Await(GetNodeHardwareById(c, ""))); },
       "node_id is required"},
      {"GetNodeLicenseById", [](auto& c) { return ErrorOf(Await(GetNodeLicenseById(c, ""))); },
       "node_id is required"},
      {"GetNodeStoragePoolsById",
       [](auto& c) { return ErrorOf(Await(GetNodeStoragePoolsById(c, ""))); },
       "node_id is required"},
      {"GetNodePciDevicesById",
       [](auto& c) { return ErrorOf(Await(GetNodePciDevicesById(c, ""))); }, "node_id is required"},
      {"ListImagesByNode", [](auto& c) { return ErrorOf(Await(ListImagesByNode(c, ""))); },
       "node_id is required"},
      {"GetInstancesById both",
       [](auto& c) { return ErrorOf(Await(GetInstancesById(c, "node-1", "cls-1"))); },
       "only one of node_id or cluster_id should be provided"},
      {"GetInstancesById neither",
       [](auto& c) { return ErrorOf(Await(GetInstancesById(c, "", ""))); },
       "either node_id or cluster_id is required"},
      // The ids are examined before the action.
      {"PowerInstance no node",
       [](auto& c) {
         // The id message has to win even though the action differs from the start, restart and
         // kill used elsewhere in these tests.
         return ErrorOf(Await(PowerInstance(c, "inst-1", "", InstancePowerAction("reboot"))));
       },
       "node_id and instance_id are required"},
      {"PowerInstance no instance",
       [](auto& c) {
         // One message covers both ids, so it is the same whichever of the two is empty.
         return ErrorOf(Await(PowerInstance(c, "", "node-1", InstancePowerAction("start"))));
       },
       "node_id and instance_id are required"},
      {"PowerInstance bad action",
       [](auto& c) {
         // Both ids are present, so the action check is reached. "Start" differs from the
         // lower-case name only in its capital, which shows that matching is case-sensitive.
         return ErrorOf(Await(PowerInstance(c, "inst-1", "node-1", InstancePowerAction("Start"))));
       },
       "invalid action"},
  };
  auto platform = std::make_shared<MemoryTransport>();
  Client client = ClientFor(platform);
  for (const auto& c : cases) {
    auto err = c.call(client);
    // ASSERT leaves the whole test on failure, which protects the dereferences of err below; later
    // rows are then not run.
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->Status, 400) << c.what;
    EXPECT_EQ(err->Message, c.message) << c.what;
    // Error() and Message agree for argument faults. They differ once a decoding or transport
    // error is the cause, as PassFaultsOnUnchanged shows.
    EXPECT_EQ(err->Error(), c.message) << c.what;
    ASSERT_NE(err->Unwrap(), nullptr) << c.what;
    EXPECT_EQ(err->Unwrap()->kind(), ErrorKind::kInvalidArgument) << c.what;
  }
  // The log is not cleared between rows, so this one check covers the whole table.
  EXPECT_TRUE(platform->Requests().empty());
}

TEST(Operations, RequestsAsThePlatformReceivesThem) {
  struct Case {
    Call call;
    // An empty body here means that the request must carry no body at all, not one of zero length.
    std::string method, target, body;
  } cases[] = {
      {[](auto& c) { return ErrorOf(Await(ListOrganizations(c))); }, "GET", "/api/v1/organizations",
       ""},
      {[](auto& c) { return ErrorOf(Await(GetOrganizationById(c, "org-1"))); }, "GET",
       "/api/v1/organizations/org-1", ""},
      {[](auto& c) { return ErrorOf(Await(CreateOrganization(c, "Acme <R&D>", ""))); }, "POST",
       "/api/v1/organizations", R"({"description":"","name":"Acme \u003cR\u0026D\u003e"})"},
      // An id cannot leave its path segment.
      {[](auto& c) { return ErrorOf(Await(DeleteOrganizationById(c, "org-1/../x?y"))); }, "DELETE",
       "/api/v1/organizations/org-1%2F..%2Fx%3Fy", ""},
      {[](auto& c) { return ErrorOf(Await(ListUsersInOrganizationById(c, "org 1&x"))); }, "GET",
       "/api/v1/users?organization_id=org+1%26x", ""},
      {[](auto& c) { return ErrorOf(Await(DeleteUserById(c, "user-1"))); }, "DELETE",
       "/api/v1/users/user-1", ""},
      {[](auto& c) { return ErrorOf(Await(InvalidateUserSessionsById(c, "user-1", false))); },
       "POST", "/api/v1/users/user-1/invalidate-sessions", R"({"invalidate_current":"false"})"},
      {[](auto& c) { return ErrorOf(Await(InvalidateUserSessionsById(c, "user-1", true))); },
       "POST", "/api/v1/users/user-1/invalidate-sessions", R"({"invalidate_current":"true"})"},
      {[](auto& c) { return ErrorOf(Await(GetClusterHardwareById(c, "cls-1"))); }, "GET",
       "/api/v1/clusters/cls-1/hardware", ""},
      {[](auto& c) { return ErrorOf(Await(GetClusterLicensingById(c, "cls-1"))); }, "GET",
       "/api/v1/clusters/cls-1/licensing", ""},
      {[](auto& c) { return ErrorOf(Await(GetNodeById(c, "node 1"))); }, "GET",
       "/api/v1/nodes/node%201", ""},
      {[](auto& c) { return ErrorOf(Await(GetNodeHardwareById(c, "node-1"))); }, "GET",
       "/api/v1/nodes/node-1/hardware", ""},
      {[](auto& c) { return ErrorOf(Await(GetNodeLicenseById(c, "node-1"))); }, "GET",
       "/api/v1/nodes/node-1/license", ""},
      {[](auto& c) { return ErrorOf(Await(GetNodeStoragePoolsById(c, "node-1"))); }, "GET",
       "/api/v1/nodes/node-1/storage/pools", ""},
      {[](auto& c) { return ErrorOf(Await(GetNodePciDevicesById(c, "node-1"))); }, "GET",
       "/api/v1/nodes/node-1/hardware/pci", ""},
      {[](auto& c) { return ErrorOf(Await(ListImagesByNode(c, "node-1"))); }, "GET",
       "/api/v1/nodes/node-1/images/images", ""},
      {[](auto& c) { return ErrorOf(Await(GetInstancesById(c, "node-1", ""))); }, "GET",
       "/api/v1/instances?node_id=node-1", ""},
      {[](auto& c) { return ErrorOf(Await(GetInstancesById(c, "", "cls-1"))); }, "GET",
       "/api/v1/instances?cluster_id=cls-1", ""},
      {[](auto& c) {
         // The three arguments travel separately: the instance id in the path, the node id in the
         // query and the action in the JSON body.
         return ErrorOf(
             Await(PowerInstance(c, "inst-1", "node-1", InstancePowerAction("restart"))));
       },
       "POST", "/api/v1/instances/inst-1/power?node_id=node-1", R"({"action":"restart"})"},
      {[](auto& c) { return ErrorOf(Await(RunHealthcheck(c))); }, "GET", "/api/v1/healthcheck", ""},
  };
  auto platform = std::make_shared<MemoryTransport>();
  // null decodes into every record and list.
  platform->Default({200, "null"});
  Client client = ClientFor(platform);
  for (const auto& c : cases) {
    // Without this, requests from earlier rows would pile up and the count of one below would fail
    // from the second row on.
    platform->ClearRequests();
    auto err = c.call(client);
    // The streamed text is evaluated only when the expectation fails, that is when err holds a
    // value, so dereferencing it there is valid.
    EXPECT_FALSE(err.has_value()) << c.target << ": " << err->Error();
    auto requests = platform->Requests();
    // Guards the requests[0] access below and also catches an operation that sends twice.
    ASSERT_EQ(requests.size(), 1u) << c.target;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method) << c.target;
    EXPECT_EQ(TargetOf(r), c.target);
    EXPECT_EQ(r.body.value_or(""), c.body) << c.target;
    // value_or("") above makes a missing body and an empty one look alike; this check separates
    // them.
    EXPECT_EQ(r.body.has_value(), !c.body.empty()) << c.target;
    // Comparing the whole list demands exactly one Content-Type with a body and none without.
    EXPECT_EQ(
        testing::HeaderValues(r, "Content-Type"),
        c.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"application/json"})
        << c.target;
  }
}

// Covers what success yields, including the 201 and 202 statuses, which count as success just as
// 200 does.
TEST(Operations, ReturnTheDecodedAnswer) {
  auto platform = std::make_shared<MemoryTransport>();
  std::string node = testing::SampleNodeAnswer(2);
  platform->Route("GET", "/api/v1/nodes/node-7b21e4", {200, node});
  platform->Route("GET", "/api/v1/nodes/empty/images/images", {200, "[]"});
  platform->Route("GET", "/api/v1/nodes/absent/images/images", {200, "null"});
  // The "extra" member has no part in the expected result; its presence must not make decoding
  // fail.
  platform->Route("POST", "/api/v1/organizations", {201, R"({"id":"org-new","extra":[1]})"});
  // The route names only the path, yet PowerInstance adds ?node_id=node-1, so the match has to
  // work without the query.
  platform->Route("POST", "/api/v1/instances/inst-1/power", {202, R"({"task_id":"task-9"})"});
  platform->Route("DELETE", "/api/v1/organizations/org-1", {200, R"({"deleted":true})"});
  Client client = ClientFor(platform);

  auto got = Await(GetNodeById(client, "node-7b21e4"));
  ASSERT_TRUE(got) << got.error().Error();
  EXPECT_EQ(got->Node.Id, "node-7b21e4");
  EXPECT_EQ(got->Node.SshKey.substr(0, 11), "ssh-ed25519");
  ASSERT_TRUE(got->Instances);
  EXPECT_EQ(got->Instances->size(), 2u);
  // Encoding the decoded record again must give the sample back byte for byte, so a lost, renamed
  // or reordered field shows up here. A failed encoding becomes "" and fails the comparison too.
  EXPECT_EQ(util::ToJson(*got).value_or(""), node);

  auto empty = Await(ListImagesByNode(client, "empty"));
  // There are two layers to test: the outer one says the call succeeded, the inner one that a list
  // was present. "[]" gives a present but empty list, while "null" below gives success with no
  // list.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto absent = Await(ListImagesByNode(client, "absent"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // If the call fails, value_or supplies a default response, so the test reports a mismatched id
  // instead of reading a value that is not there.
  EXPECT_EQ(Await(CreateOrganization(client, "Acme", "")).value_or(CreateOrganizationResponse{}).Id,
            "org-new");
  EXPECT_EQ(Await(PowerInstance(client, "inst-1", "node-1", InstancePowerAction("kill")))
                .value_or(PowerInstanceResponse{})
                .TaskId,
            "task-9");
  EXPECT_TRUE(Await(DeleteOrganizationById(client, "org-1")));
}

// Separates three sources of failure: an answer that does not decode, an error record sent by the
// platform, and a request that got no answer. Status, Message and the cause together tell them
// apart.
TEST(Operations, PassFaultsOnUnchanged) {
  auto platform = std::make_shared<MemoryTransport>();
  platform->Route("GET", "/api/v1/healthcheck", {200, R"({"id":"n","healthy":"true"})"});
  platform->Route("DELETE", "/api/v1/users/user-1", {200, ""});
  platform->Route("GET", "/api/v1/nodes/node-1/license",
                  {404, R"({"code":404,"message":"not found"})"});
  platform->Route("GET", "/api/v1/nodes/node-1/images/images", {200, R"([{"size":1024.5}])"});
  Client client = ClientFor(platform);
  // A missing cause maps to kInternal, a kind no check below expects, so it shows as a mismatch
  // and not as a null dereference.
  auto kindOf = [](const APIError& err) {
    return err.Unwrap() ? err.Unwrap()->kind() : ErrorKind::kInternal;
  };

  auto health = Await(RunHealthcheck(client));
  ASSERT_FALSE(health);
  // The status stays that of the HTTP answer, so a failed result can carry 200; success must be
  // judged from the expected, not from Status.
  EXPECT_EQ(health.error().Status, 200);
  EXPECT_EQ(health.error().Message, "decoding response");
  // Message names the stage that failed, while Error() gives the cause's own text, here with the
  // offending field.
  EXPECT_EQ(health.error().Error(), R"(json: cannot decode string into boolean field "healthy")");
  EXPECT_EQ(kindOf(health.error()), ErrorKind::kBadAnswer);

  // The platform may have deleted the user, but an empty answer does not decode.
  auto deleted = Await(DeleteUserById(client, "user-1"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message, "decoding response");
  EXPECT_EQ(kindOf(deleted.error()), ErrorKind::kBadAnswer);

  // The platform's own error record: no cause, its code and message as they came.
  auto license = Await(GetNodeLicenseById(client, "node-1"));
  ASSERT_FALSE(license);
  EXPECT_EQ(license.error().Status, 404);
  EXPECT_EQ(license.error().Error(), "not found");
  // With no cause to quote, Error() above gives the platform's message.
  EXPECT_EQ(license.error().Unwrap(), nullptr);

  auto images = Await(ListImagesByNode(client, "node-1"));
  // The fractional size, 1024.5, is refused rather than rounded, and one bad element fails the
  // whole list.
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().Message, "decoding response");
  EXPECT_EQ(kindOf(images.error()), ErrorKind::kBadAnswer);

  // No answer at all: the transport's error as the cause, kind and text kept.
  platform->Fail(util::Error(ErrorKind::kPlatformUnreachable, "Get \"x\": connection refused"));
  auto unreachable = Await(GetNodeById(client, "node-1"));
  ASSERT_FALSE(unreachable);
  // Zero marks that no HTTP status was ever received.
  EXPECT_EQ(unreachable.error().Status, 0);
  EXPECT_EQ(unreachable.error().Message, "request failed");
  EXPECT_EQ(unreachable.error().Error(), "Get \"x\": connection refused");
  EXPECT_EQ(kindOf(unreachable.error()), ErrorKind::kPlatformUnreachable);
}

}  // namespace
}  // namespace zrv::api
