/*
 * Answers REST requests from an in-memory installation that starts as a copy of a checked seed. A
 * request enters Handle, which may answer a GET from its cache, then Answer, which splits and
 * decodes the target, then Dispatch, which picks a method by path and verb. Those methods take
 * mu_, shared to read and exclusive to write, and a change to state_ raises generation_ before the
 * lock is released, which puts cached answers out of use. A seed has to pass through ParseSeed
 * before a Model is built on it, because the methods dereference its lists and rely on its
 * references without checking again.
 */
#include "sim/platform/model.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "util/json_writer.h"

namespace zrv::sim {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;
using Query = std::map<std::string, std::string>;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the time in UTC, so 0 gives "1970-01-01T00:00:00Z". gmtime_r fills the caller's tm;
// gmtime would share one static buffer between request threads.
std::string Timestamp(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

template <class T>
std::string Json(const T& value) {
  // A value the serializer cannot write becomes the JSON text null, so an answer still carries a
  // JSON body.
  auto text = util::ToJson(value);
  return text ? std::move(*text) : std::string("null");
}

ApiAnswer Ok(std::string body, unsigned status = 200) { return {status, std::move(body), {}}; }

ApiAnswer NotFound(std::string_view what) {
  return ErrorAnswer(404, std::string(what) + " not found");
}

ApiAnswer BadBody() { return ErrorAnswer(400, "invalid request body"); }

// The body as a JSON object, or nothing when it is not one.
std::optional<json::object> ObjectBody(std::string_view body) {
  boost::system::error_code ec;
  // The error-code overload reports bad JSON through ec instead of throwing. An empty body is bad
  // JSON too, so callers answer it with 400 and not as an empty object.
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A text member of a request body: absent gives "", a non-text value nothing.
std::optional<std::string> TextMember(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  // An explicit null counts as absent. Callers that need a value must therefore test for the empty
  // string themselves.
  if (it == obj.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::string Get(const Query& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// Where a power action takes an instance from each state; no entry: the move is refused.
std::optional<std::string_view> PowerMove(std::string_view action, std::string_view state) {
  // The results view the constants in the header and not the state argument, so a caller may
  // overwrite the instance's state with them.
  if (action == "start" && (state == kStopped || state == kPaused)) return kRunning;
  if (action == "stop" && (state == kRunning || state == kPaused)) return kStopped;
  if (action == "restart" && state == kRunning) return kRunning;
  if (action == "kill" && (state == kRunning || state == kPaused)) return kStopped;
  return std::nullopt;
}

// Reads the number after the prefix: "org-12" gives 12, while "org-x", "org-" and an id with
// another prefix give 0. Reset uses it to find the first free organization number.
int64_t IdNumber(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return 0;
  int64_t n = 0;
  for (char c : id.substr(prefix.size())) {
    // The size test comes before the multiplication, so n is at most 1,000,000,000 here and the
    // next value at most 10,000,000,009, well inside int64_t. An id with a longer number counts as
    // 0.
    if (c < '0' || c > '9' || n > 1'000'000'000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The license answer as the platform writes it, with lower-case keys.
struct LicensingAnswer {
  api::ClusterLicenseSummary Cluster;
  std::map<std::string, api::NodeLicenseState> Nodes;
};

}  // namespace
}  // namespace zrv::sim

// An explicit specialization has to stand in a namespace enclosing the template and ahead of its
// first use, so zrv::sim is closed here and opened again before ClusterLicensing serializes the
// struct.
template <>
struct zrv::util::JsonFields<zrv::sim::LicensingAnswer> {
  using T = zrv::sim::LicensingAnswer;
  static constexpr auto fields =
      std::make_tuple(Field("cluster", &T::Cluster), Field("nodes", &T::Nodes));
};

namespace zrv::sim {

// The status goes out twice, as the HTTP status and as "code" in the body: 404 with "node not
// found" gives {"code":404,"message":"node not found"}.
ApiAnswer ErrorAnswer(unsigned status, std::string_view message) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(status);
  w.Key("message");
  w.String(message);
  w.EndObject();
  return {status, w.Take(), {}};
}

// Checks top down, organizations and clusters before nodes, nodes before instances, so each
// reference is looked up in a set that is already complete. The first problem found ends the check
// and is the one reported.
std::expected<Seed, std::string> ParseSeed(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected("seed is not JSON: " + ec.message());
  Seed seed;
  if (auto r = util::FromJson(v, seed); !r) return std::unexpected("seed: " + r.error());

  auto fail = [](std::string why) { return std::unexpected("seed: " + std::move(why)); };
  // Organizations, clusters and nodes each have their own id space. Instances and users share ids,
  // so an instance and a user with the same id are refused as duplicates.
  std::set<std::string> orgs, clusters, nodes, ids;
  std::map<std::string, std::string> clusterOrg;
  for (const auto& o : seed.Organizations.value_or(std::vector<api::OrganizationDetail>{})) {
    if (!orgs.insert(o.Organization.Id).second) return fail("duplicate id " + o.Organization.Id);
    // DetailOf replaces this list with the nodes that name the organization, so entries given here
    // would be lost; they are refused instead.
    if (o.Nodes && !o.Nodes->empty())
      return fail("organization " + o.Organization.Id +
                  " lists nodes; nodes name their organization");
    for (const auto& c : o.Clusters.value_or(std::vector<api::ClusterList>{})) {
      if (!clusters.insert(c.Id).second) return fail("duplicate id " + c.Id);
      clusterOrg[c.Id] = o.Organization.Id;
    }
  }
  for (const auto& n : seed.Nodes.value_or(std::vector<SeedNode>{})) {
    if (!nodes.insert(n.Node.Id).second) return fail("duplicate id " + n.Node.Id);
    // Looking up the cluster's owner checks two references at once: the cluster must exist, and it
    // must belong to the organization the node names. An unknown organization fails as well, since
    // no cluster maps to it.
    auto it = clusterOrg.find(n.Node.ClusterId);
    if (it == clusterOrg.end() || it->second != n.Node.OrganizationId)
      return fail("node " + n.Node.Id + " names no cluster of its organization");
  }
  for (const auto& i : seed.Instances.value_or(std::vector<SeedInstance>{})) {
    if (!ids.insert(i.Id).second) return fail("duplicate id " + i.Id);
    if (!nodes.contains(i.NodeId)) return fail("instance " + i.Id + " names an unknown node");
    // PowerMove knows just these three states; an instance in another one could not be moved by
    // any action.
    if (i.PowerState != kRunning && i.PowerState != kStopped && i.PowerState != kPaused)
      return fail("instance " + i.Id + " has an unknown power state");
  }
  for (const auto& u : seed.Users.value_or(std::vector<SeedUser>{})) {
    if (!ids.insert(u.Id).second) return fail("duplicate id " + u.Id);
    if (!orgs.contains(u.OrganizationId))
      return fail("user " + u.Id + " names an unknown organization");
  }
  if (!nodes.contains(seed.CurrentNode)) return fail("current_node is not a node");
  // Absent lists become empty ones. The Model's methods dereference these four optionals without a
  // test, so a Seed put together elsewhere must have them set too.
  if (!seed.Organizations) seed.Organizations.emplace();
  if (!seed.Nodes) seed.Nodes.emplace();
  if (!seed.Instances) seed.Instances.emplace();
  if (!seed.Users) seed.Users.emplace();
  return seed;
}

// Construction goes through Reset, so a new model and a reset one start from the same state. seed_
// is const and remains the source for later resets.
Model::Model(Seed seed) : seed_(std::move(seed)) { Reset(); }

void Model::Reset() {
  std::unique_lock lock(mu_);
  state_ = seed_;
  nextOrganization_ = 1;
  // New ids start above the highest numbered one in the seed: with "org-2" and "org-7" the next is
  // "org-8". Ids without a number count as 0 and leave the start at 1.
  for (const auto& o : *seed_.Organizations)
    nextOrganization_ = std::max(nextOrganization_, IdNumber(o.Organization.Id, "org-") + 1);
  nextTask_ = 1;
  started_ = Now();
  // Raised while the lock is held: a reader that sees the new count then waits for mu_ and reads
  // the new state. Raised before the change and outside the lock, it could label an old answer as
  // current.
  ++generation_;
}

// Serves GETs from the cache while both the generation and the second match. Neither lock is held
// across the whole call, so two threads that miss together both compute the answer and the later
// one replaces the entry.
ApiAnswer Model::Handle(const ApiRequest& request) {
  const bool read = request.method == "GET";
  // Read before the answer is computed. If a write slips in between, the answer is stored under
  // the older count and simply misses later; read afterwards, the count could mark an outdated
  // answer as current.
  const uint64_t generation = generation_.load();
  // Part of the match because some bodies carry the clock, as the health check and a node's uptime
  // do.
  const int64_t second = Now();
  if (read) {
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find(request.target);
    if (it != cache_.end() && it->second.generation == generation && it->second.second == second)
      return it->second.answer;
  }
  ApiAnswer answer = Answer(request);
  if (read) {
    std::lock_guard lock(cacheMu_);
    // Stale entries are replaced when their target is asked for again; otherwise they stay until
    // this clears the whole map.
    if (cache_.size() >= 4096) cache_.clear();  // targets are the client's choice: bounded
    cache_.insert_or_assign(std::string(request.target), Cached{generation, second, answer});
  }
  return answer;
}

ApiAnswer Model::Answer(const ApiRequest& request) {
  auto target = urls::parse_origin_form(request.target);
  if (!target) return ErrorAnswer(400, "malformed request target");
  std::vector<std::string> segments;
  for (auto s : target->segments()) segments.push_back(std::string(s));
  Query query;
  // The option makes "+" decode to a space. emplace keeps the first of repeated keys, so
  // "?node_id=a&node_id=b" reads as a.
  for (auto p : target->params(urls::encoding_opts(true))) query.emplace(p.key, p.value);
  return Dispatch(request.method, segments, query, request.body);
}

// For /api/v1/clusters/c1/hardware, s is {api, v1, clusters, c1, hardware}: kind is "clusters", n
// is 2, s[3] is the id and is(1, "hardware") looks at s[4].
ApiAnswer Model::Dispatch(std::string_view method, const std::vector<std::string>& s,
                          const Query& query, std::string_view body) {
  // This test must come first: it guarantees that s[2] exists and keeps the unsigned subtraction
  // for n from wrapping.
  if (s.size() < 3 || s[0] != "api" || s[1] != "v1") return NotFound("path");
  const std::string& kind = s[2];
  const size_t n = s.size() - 3;  // segments after the resource's name
  auto is = [&](size_t i, std::string_view text) { return s.size() > i + 3 && s[i + 3] == text; };
  // The path is known: answer its method, or refuse it naming the ones it takes.
  std::string allow;
  // Compares the method with whole entries of the list, so "GE" does not match "GET". It also
  // records the list in allow, which refused() sends, so route has to run before refused.
  auto route = [&](std::string_view methods) {
    allow = methods;
    for (size_t at = 0; at < methods.size();) {
      // For "GET, POST" the first pass takes 0 to 3 and moves to 5; the second finds no comma, is
      // cut at 9 and ends the loop by moving to 11.
      size_t end = std::min(methods.find(", ", at), methods.size());
      if (methods.substr(at, end - at) == method) return true;
      at = end + 2;
    }
    return false;
  };
  auto refused = [&] {
    ApiAnswer a = ErrorAnswer(405, "method not allowed");
    a.allow = allow;
    return a;
  };

  if (kind == "healthcheck" && n == 0) return route("GET") ? Healthcheck() : refused();
  if (kind == "organizations" && n == 0) {
    if (!route("GET, POST")) return refused();
    return method == "GET" ? ListOrganizations() : CreateOrganization(body);
  }
  if (kind == "organizations" && n == 1) {
    if (!route("GET, DELETE")) return refused();
    return method == "GET" ? GetOrganization(s[3]) : DeleteOrganization(s[3]);
  }
  if (kind == "users" && n == 0) return route("GET") ? ListUsers(query) : refused();
  if (kind == "users" && n == 1) return route("DELETE") ? DeleteUser(s[3]) : refused();
  if (kind == "users" && n == 2 && is(1, "invalidate-sessions"))
    return route("POST") ? InvalidateSessions(s[3], body) : refused();
  if (kind == "clusters" && n == 2 && (is(1, "hardware") || is(1, "licensing"))) {
    if (!route("GET")) return refused();
    return is(1, "hardware") ? ClusterHardware(s[3]) : ClusterLicensing(s[3]);
  }
  if (kind == "nodes" && n >= 1) {
    // Joins what follows the node id, so /nodes/n1/hardware/pci gives "/hardware/pci" and
    // /nodes/n1 gives "". A part not listed below falls through to the 404 at the end, whatever
    // the method.
    std::string part;
    for (size_t i = 4; i < s.size(); ++i) part += "/" + s[i];
    if (part.empty() || part == "/hardware" || part == "/license" || part == "/storage/pools" ||
        part == "/hardware/pci" || part == "/images/images")
      return route("GET") ? GetNode(s[3], part) : refused();
  }
  if (kind == "instances" && n == 0) return route("GET") ? ListInstances(query) : refused();
  if (kind == "instances" && n == 2 && is(1, "power"))
    return route("POST") ? PowerInstance(s[3], query, body) : refused();
  return NotFound("path");
}

ApiAnswer Model::Healthcheck() {
  std::shared_lock lock(mu_);
  api::RunHealthcheckResponse out{state_.CurrentNode, state_.ClusterIdHash, true, Now()};
  return Ok(Json(out));
}

// The pointer leads into state_, so the caller must hold mu_ for as long as it uses it.
const api::ClusterList* Model::FindCluster(std::string_view id) const {
  for (const auto& o : *state_.Organizations) {
    // ParseSeed fills in the outer lists but leaves an organization's own Clusters as given, so
    // this one may be absent.
    if (!o.Clusters) continue;
    for (const auto& c : *o.Clusters)
      if (c.Id == id) return &c;
  }
  return nullptr;
}

// Also points into state_ and needs mu_ held. The pointer is writable, yet callers under a shared
// lock may just read through it.
SeedNode* Model::FindNode(std::string_view id) {
  for (auto& node : *state_.Nodes)
    if (node.Node.Id == id) return &node;
  return nullptr;
}

// Works on a copy, so the stored organization keeps no node list that could go out of step with
// state_.Nodes. An organization without nodes gets an empty list.
api::OrganizationDetail Model::DetailOf(const api::OrganizationDetail& org) const {
  api::OrganizationDetail out = org;
  out.Nodes.emplace();
  for (const auto& node : *state_.Nodes) {
    if (node.Node.OrganizationId == org.Organization.Id) out.Nodes->push_back(node.Node);
  }
  return out;
}

ApiAnswer Model::ListOrganizations() {
  std::shared_lock lock(mu_);
  std::vector<api::OrganizationDetail> out;
  for (const auto& o : *state_.Organizations) out.push_back(DetailOf(o));
  return Ok(Json(out));
}

ApiAnswer Model::GetOrganization(const std::string& id) {
  std::shared_lock lock(mu_);
  for (const auto& o : *state_.Organizations)
    if (o.Organization.Id == id) return Ok(Json(DetailOf(o)));
  return NotFound("organization");
}

// The body is checked before the lock is taken, so a bad request holds up nobody. The count is
// checked under the exclusive lock, in one step with the insertion, so two creations at once
// cannot both take the last place.
ApiAnswer Model::CreateOrganization(std::string_view body) {
  auto obj = ObjectBody(body);
  if (!obj) return BadBody();
  auto name = TextMember(*obj, "name");
  auto description = TextMember(*obj, "description");
  if (!name || !description) return BadBody();
  if (name->empty()) return ErrorAnswer(400, "name is required");
  // size() counts bytes and not characters: 1024 bytes pass, 1025 are refused.
  if (name->size() > kMaxFieldBytes || description->size() > kMaxFieldBytes) {
    return ErrorAnswer(400, "name and description may hold at most " +
                                std::to_string(kMaxFieldBytes) + " bytes each");
  }
  std::unique_lock lock(mu_);
  if (state_.Organizations->size() >= kMaxOrganizations) {
    return ErrorAnswer(507, "the installation holds " + std::to_string(kMaxOrganizations) +
                                " organizations, its most");
  }
  api::OrganizationDetail org;
  // The number moves on under the exclusive lock and is not given back by a deletion, so an id is
  // not handed out twice between resets.
  org.Organization = {"org-" + std::to_string(nextOrganization_++), std::move(*name),
                      Timestamp(Now()), std::move(*description)};
  org.Datacenters.emplace();
  org.Clusters.emplace();
  // Stored as a copy, because org's id is still needed for the answer.
  state_.Organizations->push_back(org);
  ++generation_;
  return Ok(Json(api::CreateOrganizationResponse{org.Organization.Id}), 201);
}

ApiAnswer Model::DeleteOrganization(const std::string& id) {
  std::unique_lock lock(mu_);
  auto& orgs = *state_.Organizations;
  auto it = std::find_if(orgs.begin(), orgs.end(),
                         [&](const auto& o) { return o.Organization.Id == id; });
  if (it == orgs.end()) return NotFound("organization");
  // Nodes need no test of their own: ParseSeed ties each node to a cluster of its organization, so
  // an organization with nodes fails the cluster test.
  bool hasUsers = std::any_of(state_.Users->begin(), state_.Users->end(),
                              [&](const auto& u) { return u.OrganizationId == id; });
  if ((it->Clusters && !it->Clusters->empty()) || (it->Datacenters && !it->Datacenters->empty()) ||
      hasUsers)
    return ErrorAnswer(409, "organization " + id + " still has datacenters, clusters or users");
  orgs.erase(it);
  ++generation_;
  return Ok("{}");
}

ApiAnswer Model::ListUsers(const Query& query) {
  const std::string org = Get(query, "organization_id");
  if (org.empty()) return ErrorAnswer(400, "organization_id is required");
  std::shared_lock lock(mu_);
  // Separates an unknown organization, which gets 404, from a known one without users, which gets
  // an empty list.
  if (std::none_of(state_.Organizations->begin(), state_.Organizations->end(),
                   [&](const auto& o) { return o.Organization.Id == org; }))
    return NotFound("organization");
  std::vector<SeedUser> out;
  for (const auto& u : *state_.Users)
    if (u.OrganizationId == org) out.push_back(u);
  return Ok(Json(out));
}

ApiAnswer Model::DeleteUser(const std::string& id) {
  std::unique_lock lock(mu_);
  auto& users = *state_.Users;
  auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.Id == id; });
  if (it == users.end()) return NotFound("user");
  if (it->IsRoot) return ErrorAnswer(409, "the root user cannot be deleted");
  users.erase(it);
  ++generation_;
  return Ok("{}");
}

ApiAnswer Model::InvalidateSessions(const std::string& id, std::string_view body) {
  auto obj = ObjectBody(body);
  if (!obj) return BadBody();
  // The flag comes as the text "true" or "false"; a JSON boolean is taken too.
  auto it = obj->find("invalidate_current");
  // Stays false when the member is absent or null. Other strings, numbers, arrays and objects get
  // 400, and that is decided before the user is looked up.
  bool current = false;
  if (it != obj->end() && it->value().is_bool()) {
    current = it->value().get_bool();
  } else if (it != obj->end() && it->value().is_string() &&
             (it->value().get_string() == "true" || it->value().get_string() == "false")) {
    current = it->value().get_string() == "true";
  } else if (it != obj->end() && !it->value().is_null()) {
    return ErrorAnswer(400, "invalidate_current must be \"true\" or \"false\"");
  }
  std::unique_lock lock(mu_);
  for (auto& u : *state_.Users) {
    if (u.Id != id) continue;
    // The request's own session is one of the user's; without invalidate_current it stays.
    u.ActiveSessions = (current || u.ActiveSessions == 0) ? 0 : 1;
    ++generation_;
    return Ok("{}");
  }
  return NotFound("user");
}

ApiAnswer Model::ClusterHardware(const std::string& id) {
  std::shared_lock lock(mu_);
  if (!FindCluster(id)) return NotFound("cluster");
  api::GetClusterHardwareByIdResponse out;
  // Sums are kept as doubles over the whole cluster and cut to whole gigabytes once at the end:
  // two nodes with 1536 MB each give 3 GB, where cutting per node would give 2.
  double memoryMB = 0, storageGB = 0;
  for (const auto& node : *state_.Nodes) {
    if (node.Node.ClusterId != id) continue;
    if (!node.Node.Alive) {  // an unreachable node reports nothing
      out.Partial = true;
      continue;
    }
    out.Vcpus += node.Hardware.Vcpus;
    for (const auto& bank : node.Hardware.Memory.value_or(std::vector<api::NodeHardwareMemory>{}))
      if (!bank.Empty) memoryMB += static_cast<double>(bank.Data.Size);
    for (const auto& pool : node.StoragePools.value_or(std::vector<api::StoragePoolDetail>{}))
      storageGB += pool.Usage.CapacityGB;
  }
  out.MemoryGB = static_cast<int64_t>(memoryMB / 1024);
  out.StorageGB = static_cast<int64_t>(storageGB);
  return Ok(Json(out));
}

ApiAnswer Model::ClusterLicensing(const std::string& id) {
  std::shared_lock lock(mu_);
  if (!FindCluster(id)) return NotFound("cluster");
  LicensingAnswer out;
  size_t ok = 0;
  for (const auto& node : *state_.Nodes) {
    if (node.Node.ClusterId != id) continue;
    out.Nodes[node.Node.Id] = {node.License.Valid, node.License.Expiry};
    if (!node.License.Valid) continue;
    ++ok;
    // An empty NextExpiry means no valid license has been seen yet. Invalid ones were skipped
    // above, so their expiry does not count here.
    if (out.Cluster.NextExpiry.empty() || node.License.Expiry < out.Cluster.NextExpiry)
      out.Cluster.NextExpiry = node.License.Expiry;
  }
  // The order of the tests matters: a cluster without nodes has 0 of 0 and is "valid". With three
  // nodes, 3 valid ones give "valid", 1 or 2 "partial" and 0 "invalid".
  out.Cluster.Status = ok == out.Nodes.size() ? "valid" : ok == 0 ? "invalid" : "partial";
  return Ok(Json(out));
}

// Dispatch passes one of the five named parts or an empty one; the empty part falls through to the
// full record written below.
ApiAnswer Model::GetNode(const std::string& id, std::string_view part) {
  std::shared_lock lock(mu_);
  SeedNode* node = FindNode(id);
  if (!node) return NotFound("node");
  if (part == "/hardware") return Ok(Json(node->Hardware));
  if (part == "/license") return Ok(Json(node->License));
  if (part == "/storage/pools") return Ok(Json(node->StoragePools));
  if (part == "/hardware/pci") return Ok(Json(node->PciDevices));
  if (part == "/images/images") return Ok(Json(node->Images));

  // Read once, so the time and the uptime in one answer agree.
  const int64_t now = Now();
  util::JsonWriter w;
  w.BeginObject();
  w.Key("node");
  util::WriteJson(w, node->Node);
  w.Key("instances");
  w.BeginArray();
  for (const auto& inst : *state_.Instances)
    if (inst.NodeId == id) util::WriteJson(w, inst);
  w.EndArray();
  w.Key("hostname");
  w.String(node->Hostname);
  w.Key("os");
  util::WriteJson(w, node->Os);
  w.Key("time");
  // The uptime grows from the seeded value: seeded with 1000 and started 50 seconds ago, it reads
  // 1050. Reset sets started_ again, which takes it back to 1000.
  util::WriteJson(w, api::NodeTime{now, node->Time.Timezone, node->Time.Uptime + now - started_});
  w.Key("zrv_version");
  w.String(node->ZrvVersion);
  w.EndObject();
  return Ok(w.Take());
}

ApiAnswer Model::ListInstances(const Query& query) {
  const std::string nodeId = Get(query, "node_id");
  const std::string clusterId = Get(query, "cluster_id");
  if (!nodeId.empty() && !clusterId.empty())
    return ErrorAnswer(400, "only one of node_id or cluster_id should be provided");
  if (nodeId.empty() && clusterId.empty())
    return ErrorAnswer(400, "either node_id or cluster_id is required");
  std::shared_lock lock(mu_);
  // Both filters are reduced to a set of node ids, so one loop serves them. A cluster without
  // nodes gives an empty list and not a 404.
  std::set<std::string> onNodes;
  if (!nodeId.empty()) {
    if (!FindNode(nodeId)) return NotFound("node");
    onNodes.insert(nodeId);
  } else {
    if (!FindCluster(clusterId)) return NotFound("cluster");
    for (const auto& node : *state_.Nodes)
      if (node.Node.ClusterId == clusterId) onNodes.insert(node.Node.Id);
  }
  std::vector<SeedInstance> out;
  for (const auto& inst : *state_.Instances)
    if (onNodes.contains(inst.NodeId)) out.push_back(inst);
  return Ok(Json(out));
}

ApiAnswer Model::PowerInstance(const std::string& id, const Query& query, std::string_view body) {
  const std::string nodeId = Get(query, "node_id");
  if (nodeId.empty()) return ErrorAnswer(400, "node_id is required");
  auto obj = ObjectBody(body);
  if (!obj) return BadBody();
  auto action = TextMember(*obj, "action");
  if (!action) return BadBody();
  // Refuses unknown actions here, a missing one included since it reads as "". What PowerMove
  // refuses later is then a matter of state and gets 409.
  if (*action != "start" && *action != "stop" && *action != "restart" && *action != "kill")
    return ErrorAnswer(400, "invalid action");
  std::unique_lock lock(mu_);
  if (!FindNode(nodeId)) return NotFound("node");
  for (auto& inst : *state_.Instances) {
    // The node must match as well: an instance that exists on another node is reported as not
    // found.
    if (inst.Id != id || inst.NodeId != nodeId) continue;
    auto next = PowerMove(*action, inst.PowerState);
    if (!next)
      return ErrorAnswer(409,
                         "cannot " + *action + " instance " + id + ": it is " + inst.PowerState);
    // The new state is in force at once, although the answer is 202 with a task id; the number is
    // just handed out and no task is stored.
    inst.PowerState = std::string(*next);
    ++generation_;
    return Ok(Json(api::PowerInstanceResponse{"task-" + std::to_string(nextTask_++)}), 202);
  }
  return NotFound("instance");
}

}  // namespace zrv::sim
