// A small platform simulator: the platform's REST API for one made-up installation, served on
// loopback so that zrv-mcp can be tried end to end without a real platform.
//
//   zrv-platform-sim [--port N]     (default 18006; stops on SIGINT or SIGTERM)

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "sim/fake_platform.h"

namespace {

using zrv::sim::FakeAnswer;
using zrv::sim::FakePlatform;

// Used in the organization answer and in the node's own detail answer. The text has to end with
// the object's closing brace and nothing after it, because AddRoutes inserts more keys just before
// the last character.
constexpr char kNode1[] =
    R"({"id":"node-1","organization_id":"org-1","cluster_id":"cls-1","name":"alpha",)"
    R"("description":"first node","ip_address":"10.0.0.11","wol_mac":"52:54:00:00:00:11",)"
    R"("creation":"2024-03-01T09:00:00Z","alive":true,"last_seen":"2026-12-15T04:00:00Z",)"
    R"("joining":false})";
constexpr char kNode2[] =
    R"({"id":"node-2","organization_id":"org-1","cluster_id":"cls-1","name":"beta",)"
    R"("description":"second node","ip_address":"10.0.0.12","wol_mac":"52:54:00:00:00:12",)"
    R"("creation":"2024-03-01T09:05:00Z","alive":true,"last_seen":"2026-12-15T04:00:00Z",)"
    R"("joining":false})";

// Puts both node constants into the nodes array, so an edit to a node shows here and in its detail
// answer alike. The ids have to agree across the records: the cluster names org-1 and dc-1, its
// leader_id is node-1, and its node_count of 2 matches the two nodes joined at the end.
std::string Organization() {
  return std::string(
             R"({"organization":{"id":"org-1","name":"Acme","creation":"2024-03-01T08:00:00Z",)"
             R"("description":"Acme Corp."},"datacenters":[{"id":"dc-1","organization_id":"org-1",)"
             R"("name":"Berlin","location":{"latitude":52.52,"longitude":13.405},)"
             R"("creation":"2024-03-01T08:10:00Z","description":"main site"}],)"
             R"("clusters":[{"id":"cls-1","organization_id":"org-1","datacenter_id":"dc-1",)"
             R"("name":"prod","creation":"2024-03-01T08:20:00Z","description":"production",)"
             R"("node_count":2,"fault_tolerance":0,"standalone":false,"leader_id":"node-1",)"
             R"("has_leader":true}],"nodes":[)") +
         kNode1 + "," + kNode2 + "]}";
}

// A bare array, so it can be the whole answer of the instance list and also a value inside a
// node's detail. The vcpus follow from the cpu object: 1 socket x 2 cores x 1 thread gives 2 for
// inst-1, and 1 x 4 x 2 gives 8 for inst-2.
std::string Instances() {
  return R"([{"id":"inst-1","node_id":"node-1","type":2,"name":"web","cpu":{"sockets":1,"cores":2,)"
         R"("threads":1},"vcpus":2,"memory":4096,"creation":"2024-04-01T10:00:00Z","autostart":true,)"
         R"("boot_order":1},{"id":"inst-2","node_id":"node-2","type":1,"name":"db","cpu":{"sockets":1,)"
         R"("cores":4,"threads":2},"vcpus":8,"memory":16384,"creation":"2024-04-02T10:00:00Z",)"
         R"("autostart":false,"boot_order":2}])";
}

// Every answer is a status and a JSON text put together here, not computed per request. The ids
// are written out in the paths, so a new node, instance or user needs its own routes as well as
// its record.
void AddRoutes(FakePlatform& p) {
  // Built once because the list and the single-organization answers carry the same text; the list
  // only adds the brackets.
  const std::string org = Organization();
  p.Route("GET", "/api/v1/healthcheck",
          {200, R"({"id":"node-1","cluster_id_hash":"c0ffee","healthy":true,"time":1765771200})"});
  p.Route("GET", "/api/v1/organizations", {200, "[" + org + "]"});
  p.Route("GET", "/api/v1/organizations/org-1", {200, org});
  p.Route("POST", "/api/v1/organizations", {201, R"({"id":"org-2"})"});
  p.Route("DELETE", "/api/v1/organizations/org-1", {200, "{}"});
  p.Route(
      "GET", "/api/v1/users",
      {200,
       R"([{"id":"user-1","organization_id":"org-1","username":"admin","enabled":true,)"
       R"("locked":false,"expiry":"","expired":false,"mfa_enabled":true,"is_root":true,)"
       R"("linux_user":"root","description":"administrator","creation":"2024-03-01T08:00:00Z"}])"});
  p.Route("DELETE", "/api/v1/users/user-1", {200, "{}"});
  p.Route("POST", "/api/v1/users/user-1/invalidate-sessions", {200, "{}"});
  // The 64 vcpus are the sum of the two nodes, which report 32 each in their own hardware answers.
  p.Route("GET", "/api/v1/clusters/cls-1/hardware",
          {200, R"({"partial":false,"vcpus":64,"memory_gb":512,"storage_gb":8192})"});
  // next_expiry is the earlier of the two node dates: 2027-03-01 for node-1 comes before
  // 2027-06-01 for node-2.
  p.Route(
      "GET", "/api/v1/clusters/cls-1/licensing",
      {200,
       R"({"cluster":{"status":"valid","next_expiry":"2027-03-01"},"nodes":{)"
       R"("node-1":{"ok":true,"expiry":"2027-03-01"},"node-2":{"ok":true,"expiry":"2027-06-01"}}})"});
  for (const char* id : {"node-1", "node-2"}) {
    const std::string base = std::string("/api/v1/nodes/") + id;
    // Converting id to std::string makes this a comparison of characters; two const char pointers
    // would be compared by address.
    const std::string node = std::string(id) == "node-1" ? kNode1 : kNode2;
    std::string detail = node;
    // size() - 1 is the position of the closing brace, so the added keys land inside the object.
    // They start with a comma because the node text already ends in a key: "joining":false}
    // becomes "joining":false,"ssh_key":... with the brace last.
    detail.insert(detail.size() - 1, R"(,"ssh_key":"ssh-ed25519 AAAA...","client_cert":"")");
    p.Route(
        "GET", base,
        {200,
         R"({"node":)" + detail + R"(,"instances":)" + Instances() + R"(,"hostname":")" + id +
             R"(.example.internal","os":{"kernel":"6.1.0","architecture":"x86_64","uefi":true},)"
             R"("time":{"time":1765771200,"timezone":"UTC","uptime":864000},"zrv_version":"3.2.1"})"});
    p.Route(
        "GET", base + "/hardware",
        {200,
         R"({"vcpus":32,"cpu":{"manufacturer":"AMD","brand":"EPYC 7313","speed":{"current":3.0},)"
         R"("governor":"performance","cores":{"physical":16,"performance":16,"efficiency":0},)"
         R"("processors":32,"sockets":1,"flags":["sse4_2","avx2","svm"],"virtualization":true},)"
         R"("memory":[{"bank":0,"empty":false,"data":{"size":131072,"type":"DDR4","ecc":true,)"
         R"("voltage":{"current":1.2,"min":1.2,"max":1.2}}}],"disks":[{"device":"/dev/nvme0n1",)"
         R"("name":"Samsung PM9A3","size":1920.4,"serial":"S1234","interface":"NVMe",)"
         R"("smart_status":"PASSED","vendor":"Samsung","temperature":38}],"usb":[]})"});
    p.Route("GET", base + "/license",
            {200, R"({"key":"ZRV-XXXX-XXXX-XXXX","expiry":"2027-03-01","valid":true})"});
    // The usage figures agree with each other: 620.5 allocated plus 1179.5 available is the
    // capacity of 1800, and 620.5 / 1800 is 34.47 percent.
    p.Route("GET", base + "/storage/pools",
            {200, R"([{"id":"pool-1","type":5,"name":"tank","initialized":true,"available":true,)"
                  R"("can_hold_images":true,"usage":{"capacity":1800.0,"allocated":620.5,)"
                  R"("available":1179.5,"percent_used":34.47},"volume_count":12}])"});
    p.Route(
        "GET", base + "/hardware/pci",
        {200, R"([{"slot":"0000:41:00.0","class":"VGA compatible controller","vendor":"NVIDIA",)"
              R"("device":"A40","revision":"a1","prog_if":"00","iommu_group":"27",)"
              R"("marked_for_passthrough":true}])"});
    p.Route("GET", base + "/images/images",
            {200, R"([{"name":"debian-12","size":2048,"creation":"2024-05-01T00:00:00Z","type":2,)"
                  R"("storage_pool_id":"pool-1"}])"});
  }
  p.Route("GET", "/api/v1/instances", {200, Instances()});
  for (const char* id : {"inst-1", "inst-2"}) {
    p.Route("POST", std::string("/api/v1/instances/") + id + "/power",
            {200, R"({"task_id":"task-42"})"});
  }
}

}  // namespace

// Exits with 2 on a bad command line, 1 when the platform cannot be started, and 0 after a stop
// signal.
int main(int argc, char** argv) {
  uint16_t port = 18006;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The i + 1 < argc test keeps argv[++i] inside the array; a trailing --port with no number
    // therefore falls through to the usage text.
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: zrv-platform-sim [--port N]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking has to come before the platform is made: new threads inherit the mask of the thread
  // that starts them, so its threads leave both signals to the sigwait below. A signal that
  // arrives during startup stays pending until then instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Declared outside the try block so that the platform lives until main returns, when its
  // destructor runs.
  std::unique_ptr<FakePlatform> platform;
  try {
    platform = std::make_unique<FakePlatform>(
        zrv::sim::FakePlatformOptions{.threads = 2, .record = false, .port = port});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrv-platform-sim: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  AddRoutes(*platform);
  std::fprintf(stderr, "platform simulator at %s\n", platform->BaseURL().c_str());
  int sig = 0;
  // Holds the main thread here until one of the two blocked signals is delivered; which one it was
  // makes no difference.
  sigwait(&set, &sig);
  return 0;
}
