// An HTTP request's bytes into the streamable HTTP transport (POST, GET and DELETE /mcp).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/http_loopback.h"
#include "mcp/streamable_http/streamable_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zrv::fuzz::LoopbackServer server(zrv::mcp::StartStreamableHTTP);
  const auto deadline = std::chrono::steady_clock::now() + zrv::fuzz::kExchangeLimit;
  zrv::fuzz::Client client(server.port());
  zrv::fuzz::CheckResponses(
      client.Exchange(std::string_view(reinterpret_cast<const char*>(data), size), true, deadline));
  return 0;
}
