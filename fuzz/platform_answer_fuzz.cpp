// A platform answer into the client's record decoding: the first byte picks the status, the rest
// is the body, and every tool is called once with that answer to each of its platform requests,
// so every record kind the client decodes (and every tool's rendering of it) sees the body.
// Every call must end in one well-formed JSON-RPC response.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

constexpr int64_t kStatuses[] = {200, 201, 202, 204, 400, 401, 403, 404, 409, 500, 502, 503};

// Valid values for every argument any tool takes; tools ignore the ones they do not know.
constexpr std::string_view kArguments =
    R"({"name":"acme","description":"d","organization_id":"org-1","are_you_sure":true,)"
    R"("user_id":"usr-1","cluster_id":"cls-1","node_id":"node-1","include_key":true,)"
    R"("instance_id":"inst-1","action":"start"})";

struct Target {
  zrv::fuzz::ToolServer tools{std::make_shared<zrv::fuzz::StubPlatform>()};
  std::vector<std::string> names;

  Target() {
    auto listed = zrv::fuzz::RunSync(
        tools.server->HandleMessage({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {}));
    if (!listed) zrv::fuzz::Fail("tools/list gave no answer");
    const boost::json::value answer = boost::json::parse(*listed);
    for (const auto& tool : answer.at("result").at("tools").as_array()) {
      names.emplace_back(tool.at("name").as_string());
    }
    if (names.empty()) zrv::fuzz::Fail("no tools");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  if (size == 0) return 0;
  const int64_t status = kStatuses[data[0] % std::size(kStatuses)];
  target.tools.platform->Answer(status,
                                std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  zrv::mcp::RequestContext ctx{
      std::make_shared<const zrv::mcp::ClientSession>(zrv::mcp::ClientSession{"fuzz-session"})};
  for (const auto& name : target.names) {
    std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                       name + R"(","arguments":)" + std::string(kArguments) + "}}";
    auto answer = zrv::fuzz::RunSync(target.tools.server->HandleMessage(ctx, std::move(call), {}));
    if (!answer) zrv::fuzz::Fail("a tool call gave no answer");
    zrv::fuzz::CheckAnswer(*answer);
  }
  return 0;
}
