#include "sim/platform/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "fixtures/paths.h"

namespace zrv::sim {
namespace {

using ::testing::IsEmpty;

// A seed that does not parse is reported as a failure here, yet an empty one is returned so that
// the caller can go on; the failures that follow in that test are then consequences of this one.
Seed ShippedSeed() {
  std::ifstream in(std::string(testing::SourceDir()) + "/sim/seed/installation.json");
  std::ostringstream text;
  text << in.rdbuf();
  auto seed = ParseSeed(text.str());
  EXPECT_TRUE(seed) << seed.error();
  return seed ? std::move(*seed) : Seed{};
}

// The request holds views of its arguments, which is fine for temporaries because they live until
// the full call expression ends.
ApiAnswer Call(Model& m, std::string_view method, std::string_view target,
               std::string_view body = {}) {
  return m.Handle({method, target, body});
}

// Text that is not JSON throws, which ends the test that asked.
boost::json::value Body(const ApiAnswer& a) { return boost::json::parse(a.body); }

// The power state of an instance as the instance list of its node shows it.
std::string PowerState(Model& m, std::string_view node, std::string_view instance) {
  auto a = Call(m, "GET", "/api/v1/instances?node_id=" + std::string(node));
  // The parsed list needs a name: looping over as_array() of a temporary would leave the loop with
  // a dangling reference.
  const auto list = Body(a);
  for (const auto& i : list.as_array())
    if (i.at("id").as_string() == instance) return std::string(i.at("power_state").as_string());
  // This is not a power state, so a missing instance fails a comparison instead of passing for a
  // stopped one.
  return "(absent)";
}

// ---- Every field that the client's records decode carries a value somewhere ----

// Field paths of a record type, and those that some answer filled with a non-default value.
struct Coverage {
  // Both sets are filled with the same path spelling, such as "organizations[].organization.id".
  // Being sorted, they can go straight into set_difference.
  std::set<std::string> all, seen;

  // Walks the static type alone, so a path is listed even if no answer contains it. Optionals add
  // nothing to the path, vectors add "[]", string-keyed maps add "{}", and records add a dot and
  // the JSON key.
  template <class T>
  void Type(const std::string& path) {
    using namespace util::json_detail;
    if constexpr (IsOptional<T>::value) {
      Type<typename T::value_type>(path);
    } else if constexpr (IsVector<T>::value) {
      Type<typename T::value_type>(path + "[]");
    } else if constexpr (IsStringMap<T>::value) {
      Type<typename T::mapped_type>(path + "{}");
    } else if constexpr (util::JsonRecord<T>) {
      // kFlat is a tuple of field descriptors; the fold visits them in turn, taking the member's
      // type from its member pointer without needing an object.
      std::apply(
          [&](const auto&... f) {
            (Type<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>(
                 path + "." + std::string(f.key)),
             ...);
          },
          kFlat<T>);
    } else {
      all.insert(path);
    }
  }

  template <class T>
  void See(const T& v, const std::string& path) {
    using namespace util::json_detail;
    if constexpr (IsOptional<T>::value) {
      if (v) See(*v, path);
    } else if constexpr (IsVector<T>::value) {
      for (const auto& e : v) See(e, path + "[]");
    } else if constexpr (IsStringMap<T>::value) {
      for (const auto& [k, e] : v) See(e, path + "{}");
    } else if constexpr (util::JsonRecord<T>) {
      std::apply(
          [&](const auto&... f) { (See(v.*(f.member), path + "." + std::string(f.key)), ...); },
          kFlat<T>);
    } else if (std::is_enum_v<T> || v != T{}) {
      // An enumeration's 0 is a value like the others; every value is checked on its own.
      seen.insert(path);
    }
  }

  // Answers decoded under the same label add up: a field is covered once one of them fills it.
  // Different labels are kept apart, so the organization list and the single organization must
  // both be complete.
  template <class T>
  T Decode(Model& m, const std::string& label, std::string_view method, std::string_view target,
           std::string_view body = {}) {
    auto a = Call(m, method, target, body);
    EXPECT_LT(a.status, 300u) << target << ": " << a.body;
    T out{};
    auto r = util::FromJson(Body(a), out);
    EXPECT_TRUE(r) << target << ": " << r.error();
    // Recorded even if decoding failed, so that such a record's fields show up as missing.
    Type<T>(label);
    See(out, label);
    return out;
  }
};

TEST(SimSeed, EveryDecodedFieldHasAValueAndEveryKindIsThere) {
  Model m(ShippedSeed());
  Coverage cov;
  cov.Decode<api::RunHealthcheckResponse>(m, "healthcheck", "GET", "/api/v1/healthcheck");
  auto orgs = cov.Decode<std::vector<api::OrganizationDetail>>(m, "organizations", "GET",
                                                               "/api/v1/organizations");
  std::set<int64_t> poolTypes, imageTypes, instanceTypes;
  std::set<std::string> gpus;
  for (const auto& org : orgs) {
    const std::string& id = org.Organization.Id;
    cov.Decode<api::OrganizationDetail>(m, "organization", "GET", "/api/v1/organizations/" + id);
    cov.Decode<std::vector<api::UserList>>(m, "users", "GET",
                                           "/api/v1/users?organization_id=" + id);
    // Clusters, like Nodes below, is optional and is dereferenced unchecked, so the list answer
    // must carry both for each organization.
    for (const auto& c : *org.Clusters) {
      const std::string base = "/api/v1/clusters/" + c.Id;
      cov.Decode<api::GetClusterHardwareByIdResponse>(m, "cluster_hardware", "GET",
                                                      base + "/hardware");
      cov.Decode<api::GetClusterLicensingByIdResponse>(m, "cluster_licensing", "GET",
                                                       base + "/licensing");
      // The loop runs over the vector Decode returns, whose lifetime the range-for extends.
      for (const auto& i : cov.Decode<std::vector<api::InstanceList>>(
               m, "instances", "GET", "/api/v1/instances?cluster_id=" + c.Id))
        instanceTypes.insert(i.Type);
    }
    for (const auto& n : *org.Nodes) {
      const std::string base = "/api/v1/nodes/" + n.Id;
      cov.Decode<api::GetNodeByIdResponse>(m, "node", "GET", base);
      cov.Decode<api::GetNodeHardwareByIdResponse>(m, "hardware", "GET", base + "/hardware");
      cov.Decode<api::GetNodeLicenseByIdResponse>(m, "license", "GET", base + "/license");
      for (const auto& p : cov.Decode<std::vector<api::StoragePoolDetail>>(m, "pools", "GET",
                                                                           base + "/storage/pools"))
        poolTypes.insert(static_cast<int64_t>(p.Type));
      // Graphics devices are picked by their class text, and the set keeps distinct device names:
      // two identical cards count once.
      for (const auto& d :
           cov.Decode<std::vector<api::NodePciDevice>>(m, "pci", "GET", base + "/hardware/pci"))
        if (d.Class.find("3D") != std::string::npos || d.Class.find("VGA") != std::string::npos)
          gpus.insert(d.Device);
      for (const auto& i :
           cov.Decode<std::vector<api::ImageList>>(m, "images", "GET", base + "/images/images"))
        imageTypes.insert(static_cast<int64_t>(i.Type));
    }
  }
  // The creating call comes after the walk, so the new organization, which has no nodes or users,
  // is not among those visited.
  cov.Decode<api::CreateOrganizationResponse>(m, "created", "POST", "/api/v1/organizations",
                                              R"({"name":"n","description":""})");
  // inst-1 is running in the seed, so a restart is accepted; from a stopped state it would be
  // refused with 409 and leave nothing to decode.
  cov.Decode<api::PowerInstanceResponse>(m, "power", "POST",
                                         "/api/v1/instances/inst-1/power?node_id=node-1",
                                         R"({"action":"restart"})");

  std::vector<std::string> missing;
  // What remains is the paths known from the types but never filled, and the matcher prints them,
  // which tells which seed data to add.
  std::ranges::set_difference(cov.all, cov.seen, std::back_inserter(missing));
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_GE(orgs.size(), 2u);
  // These are exact sets: a kind outside the range fails as much as one that is lacking.
  EXPECT_EQ(poolTypes, (std::set<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(imageTypes, (std::set<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(instanceTypes, (std::set<int64_t>{0, 1, 2, 3}));
  EXPECT_GE(gpus.size(), 2u);
}

// The facts that client tests rely on.
TEST(SimSeed, HoldsTheFactsClientTestsUse) {
  Model m(ShippedSeed());
  EXPECT_EQ(Body(Call(m, "GET", "/api/v1/healthcheck")).at("id"), "node-1");
  auto node = Body(Call(m, "GET", "/api/v1/nodes/node-1"));
  EXPECT_EQ(node.at("node").at("cluster_id"), "cls-1");
  EXPECT_EQ(node.at("node").at("organization_id"), "org-1");
  EXPECT_EQ(PowerState(m, "node-1", "inst-1"), "running");
  EXPECT_EQ(PowerState(m, "node-1", "inst-2"), "stopped");
  EXPECT_EQ(Call(m, "GET", "/api/v1/organizations/org-2").status, 200u);
  auto users = Body(Call(m, "GET", "/api/v1/users?organization_id=org-2")).as_array();
  // The nine ids run from usr-disposable-1 to usr-disposable-9, and all belong to org-2, apart
  // from usr-1 in org-1.
  for (int i = 1; i <= 9; ++i) {
    const std::string id = "usr-disposable-" + std::to_string(i);
    EXPECT_TRUE(std::ranges::any_of(users, [&](const auto& u) {
      return u.at("id").as_string() == id;
    })) << id;
  }
  auto org1 = Body(Call(m, "GET", "/api/v1/users?organization_id=org-1")).as_array();
  EXPECT_TRUE(std::ranges::any_of(org1, [](const auto& u) { return u.at("id") == "usr-1"; }));
}

// ---- State ----

TEST(SimModel, OrganizationsAndUsersChangeAndResetRestores) {
  Model m(ShippedSeed());
  auto created = Call(m, "POST", "/api/v1/organizations", R"({"name":"Initech","description":""})");
  ASSERT_EQ(created.status, 201u) << created.body;
  // Copied into a string at once, because the parsed value is a temporary that is gone after this
  // statement.
  const std::string id(Body(created).at("id").as_string());
  auto listed = Body(Call(m, "GET", "/api/v1/organizations")).as_array();
  EXPECT_TRUE(std::ranges::any_of(
      listed, [&](const auto& o) { return o.at("organization").at("id").as_string() == id; }));
  auto got = Body(Call(m, "GET", "/api/v1/organizations/" + id));
  EXPECT_EQ(got.at("organization").at("name"), "Initech");
  // A new organization has an empty array here, not null and not an absent member.
  EXPECT_EQ(got.at("nodes"), boost::json::array());
  EXPECT_EQ(Call(m, "GET", "/api/v1/users?organization_id=" + id).body, "[]");
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/organizations/" + id).body, "{}");
  EXPECT_EQ(Call(m, "GET", "/api/v1/organizations/" + id).status, 404u);
  // Deleting is not idempotent in its status: the second attempt finds nothing and gets 404.
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/organizations/" + id).status, 404u);
  // A second organization gets a new id, never the deleted one's.
  auto again = Call(m, "POST", "/api/v1/organizations", R"({"name":"Initech"})");
  EXPECT_NE(std::string(Body(again).at("id").as_string()), id);
  // What still holds clusters or users is not deleted.
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/organizations/org-1").status, 409u);

  EXPECT_EQ(Call(m, "DELETE", "/api/v1/users/usr-disposable-1").body, "{}");
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/users/usr-disposable-1").status, 404u);
  // The closing quote is part of the search, so a longer id that merely begins the same, such as
  // usr-disposable-10, would not count as a match.
  EXPECT_THAT(Call(m, "GET", "/api/v1/users?organization_id=org-2").body,
              ::testing::Not(::testing::HasSubstr("usr-disposable-1\"")));
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/users/usr-1").status, 409u);  // the root user

  // Ending sessions shows on the next read: all but the caller's, then all.
  auto sessions = [&] {
    // Reads the count afresh through the user list on each call. The result is -1 if usr-1 is not
    // listed, which cannot be confused with having no sessions.
    const auto users = Body(Call(m, "GET", "/api/v1/users?organization_id=org-1"));
    for (const auto& u : users.as_array())
      if (u.at("id") == "usr-1") return u.at("active_sessions").as_int64();
    return int64_t{-1};
  };
  EXPECT_EQ(sessions(), 2);
  // The flag travels as the string "false", not as a JSON boolean. Of two sessions the caller's
  // own is left; "true" then ends that one too, giving 2, 1, 0.
  EXPECT_EQ(Call(m, "POST", "/api/v1/users/usr-1/invalidate-sessions",
                 R"({"invalidate_current":"false"})")
                .body,
            "{}");
  EXPECT_EQ(sessions(), 1);
  Call(m, "POST", "/api/v1/users/usr-1/invalidate-sessions", R"({"invalidate_current":"true"})");
  EXPECT_EQ(sessions(), 0);

  // Reset has to undo both directions of change: the deleted user can be deleted again, and the
  // created organization is unknown.
  m.Reset();
  EXPECT_EQ(sessions(), 2);
  EXPECT_EQ(Call(m, "DELETE", "/api/v1/users/usr-disposable-1").status, 200u);
  EXPECT_EQ(Call(m, "GET", "/api/v1/organizations/" + id).status, 404u);
}

// The steps share one model, so each starts from the state the previous ones left, and reordering
// them changes the expected results. For example, stop succeeds on a running inst-1, and the same
// stop right after it gets 409.
TEST(SimModel, PowerActionsMoveInstancesAndRefuseImpossibleMoves) {
  struct Step {
    const char* instance;
    const char* node;
    const char* action;
    unsigned status;
    const char* after;  // the instance's state afterwards
  };
  const Step steps[] = {
      {"inst-1", "node-1", "start", 409, "running"},
      {"inst-1", "node-1", "restart", 202, "running"},
      {"inst-1", "node-1", "stop", 202, "stopped"},
      {"inst-1", "node-1", "stop", 409, "stopped"},
      {"inst-1", "node-1", "restart", 409, "stopped"},
      {"inst-1", "node-1", "kill", 409, "stopped"},
      {"inst-1", "node-1", "start", 202, "running"},
      {"inst-1", "node-1", "kill", 202, "stopped"},
      {"inst-4", "node-2", "restart", 409, "paused"},
      {"inst-4", "node-2", "start", 202, "running"},
      {"inst-1", "node-2", "start", 404, "stopped"},  // not on that node
  };
  Model m(ShippedSeed());
  // Collects the task ids of the accepted actions; an insert that finds its id already there means
  // that two actions shared one task.
  std::set<std::string> tasks;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.instance) + " " + s.action);
    auto a =
        Call(m, "POST", std::string("/api/v1/instances/") + s.instance + "/power?node_id=" + s.node,
             std::string(R"({"action":")") + s.action + "\"}");
    EXPECT_EQ(a.status, s.status) << a.body;
    if (a.status == 202) {
      EXPECT_TRUE(tasks.insert(std::string(Body(a).at("task_id").as_string())).second);
    } else {
      EXPECT_EQ(Body(a).at("code"), s.status);
    }
    // The state is read from the node the instance lives on, not from the one the step names. The
    // last step differs in just this: it addresses inst-1 through node-2, gets 404, and inst-1
    // must still be stopped on node-1.
    const char* home = std::string_view(s.instance) == "inst-1" ? "node-1" : "node-2";
    EXPECT_EQ(PowerState(m, home, s.instance), s.after);
  }
}

// ---- Refusals: the platform's status and error body ----

TEST(SimModel, RefusalsCarryTheStatusAndAnErrorBody) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  };
  // Malformed or incomplete requests get 400, ids that do not exist get 404, and a known path with
  // the wrong method gets 405. An instance list needs exactly one of node_id and cluster_id, so
  // neither and both are refused. "org-1%2Fx" must not be taken for the existing org-1, "%zz" is
  // no valid percent escape, and "GE" must not pass as a prefix of GET.
  const Case cases[] = {
      {"GET", "/api/v1/organizations/org-404", "", 404},
      {"DELETE", "/api/v1/organizations/org-404", "", 404},
      {"GET", "/api/v1/organizations/org-1%2Fx", "", 404},
      {"POST", "/api/v1/organizations", "{", 400},
      {"POST", "/api/v1/organizations", R"({"name":""})", 400},
      {"POST", "/api/v1/organizations", R"({"name":7})", 400},
      {"POST", "/api/v1/organizations", R"(["name"])", 400},
      {"GET", "/api/v1/users", "", 400},
      {"GET", "/api/v1/users?organization_id=org-404", "", 404},
      {"DELETE", "/api/v1/users/usr-404", "", 404},
      {"POST", "/api/v1/users/usr-404/invalidate-sessions", R"({"invalidate_current":"true"})",
       404},
      {"POST", "/api/v1/users/usr-1/invalidate-sessions", "not json", 400},
      {"POST", "/api/v1/users/usr-1/invalidate-sessions", R"({"invalidate_current":"maybe"})", 400},
      {"GET", "/api/v1/clusters/cls-404/hardware", "", 404},
      {"GET", "/api/v1/clusters/cls-404/licensing", "", 404},
      {"GET", "/api/v1/nodes/node-404", "", 404},
      {"GET", "/api/v1/nodes/node-404/hardware/pci", "", 404},
      {"GET", "/api/v1/nodes/node-1/bogus", "", 404},
      {"GET", "/api/v1/instances", "", 400},
      {"GET", "/api/v1/instances?node_id=node-1&cluster_id=cls-1", "", 400},
      {"GET", "/api/v1/instances?node_id=node-404", "", 404},
      {"GET", "/api/v1/instances?cluster_id=cls-404", "", 404},
      {"POST", "/api/v1/instances/inst-1/power", R"({"action":"stop"})", 400},
      {"POST", "/api/v1/instances/inst-1/power?node_id=node-1", "[]", 400},
      {"POST", "/api/v1/instances/inst-1/power?node_id=node-1", R"({"action":"reboot"})", 400},
      {"POST", "/api/v1/instances/inst-1/power?node_id=node-1", R"({"action":5})", 400},
      {"POST", "/api/v1/instances/inst-404/power?node_id=node-1", R"({"action":"stop"})", 404},
      {"POST", "/api/v1/instances/inst-1/power?node_id=node-404", R"({"action":"stop"})", 404},
      {"GET", "/api/v1/nope", "", 404},
      {"GET", "/other", "", 404},
      {"GET", "/api/v1/organizations/%zz", "", 400},
      {"PUT", "/api/v1/organizations", "{}", 405},
      {"DELETE", "/api/v1/healthcheck", "", 405},
      {"GE", "/api/v1/healthcheck", "", 405},
  };
  // One model serves all the cases, which works because a refusal leaves the state alone; the
  // check after the loop confirms it for inst-1.
  Model m(ShippedSeed());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto a = Call(m, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    // The error body the platform client decodes: the status as "code", and a message.
    auto body = Body(a).as_object();
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body.at("code"), c.status);
    EXPECT_FALSE(body.at("message").as_string().empty());
    // The list of allowed methods is filled for 405 and empty for the other refusals.
    EXPECT_EQ(!a.allow.empty(), c.status == 405);
  }
  // Nothing refused changed anything.
  EXPECT_EQ(PowerState(m, "node-1", "inst-1"), "running");
}

TEST(SimSeed, InconsistentSeedsAreRefused) {
  const std::string org =
      R"({"organization":{"id":"org-1"},"clusters":[{"id":"cls-1","organization_id":"org-1"}]})";
  // Pastes JSON fragments into a complete seed. An empty argument gives an empty array, and
  // several elements are passed as one comma-separated string.
  auto seed = [&](std::string nodes, std::string instances, std::string users,
                  std::string current = "node-1") {
    return R"({"current_node":")" + current + R"(","organizations":[)" + org + R"(],"nodes":[)" +
           nodes + R"(],"instances":[)" + instances + R"(],"users":[)" + users + "]}";
  };
  const std::string node =
      R"({"node":{"id":"node-1","organization_id":"org-1","cluster_id":"cls-1"}})";
  // The plain seed has to parse first; otherwise the refusals below could come from the shared
  // parts and prove nothing.
  ASSERT_TRUE(ParseSeed(seed(node, "", "")));
  // In order: broken JSON, an object in place of the node array, an unknown current node, an
  // unknown cluster, a repeated node id, an instance on an unknown node, an unknown power state,
  // and a user of an unknown organization.
  const std::string bad[] = {
      "{",
      R"({"nodes":{}})",
      seed(node, "", "", "node-2"),
      seed(R"({"node":{"id":"node-1","organization_id":"org-1","cluster_id":"cls-9"}})", "", ""),
      seed(node + "," + node, "", ""),
      seed(node, R"({"id":"i","node_id":"node-9","power_state":"running"})", ""),
      seed(node, R"({"id":"i","node_id":"node-1","power_state":"asleep"})", ""),
      seed(node, "", R"({"id":"u","organization_id":"org-9"})"),
  };
  for (const auto& text : bad) EXPECT_FALSE(ParseSeed(text)) << text;
}

}  // namespace
}  // namespace zrv::sim
