// A JSON-RPC message into the server's dispatcher, with the twenty tools on an in-memory
// platform. Every answer must be one well-formed JSON-RPC response object.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zrv::fuzz::ToolServer tools(std::make_shared<zrv::fuzz::StubPlatform>());
  zrv::mcp::RequestContext ctx{
      std::make_shared<const zrv::mcp::ClientSession>(zrv::mcp::ClientSession{"fuzz-session"})};
  zrv::util::HeaderSet headers;
  headers.Add("Authorization", "Bearer fuzz");
  std::string message(reinterpret_cast<const char*>(data), size);
  auto answer = zrv::fuzz::RunSync(
      tools.server->HandleMessage(std::move(ctx), std::move(message), std::move(headers)));
  if (answer) zrv::fuzz::CheckAnswer(*answer);
  return 0;
}
