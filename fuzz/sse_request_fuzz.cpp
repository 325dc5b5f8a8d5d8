// An HTTP request's bytes into the SSE transport (GET /sse, POST /message). Where the input holds
// "@SID@", a stream is opened first and its session id takes that place, so that messages reach
// a live session; the stream's events are read until the exchange ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/http_loopback.h"
#include "mcp/sse/sse.h"

namespace {

constexpr std::string_view kPlaceholder = "@SID@";

// The session id of a stream's endpoint event, once it has arrived whole.
std::optional<std::string> SessionID(std::string_view events) {
  constexpr std::string_view kKey = "sessionId=";
  size_t at = events.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = events.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(events.substr(at + kKey.size(), end - at - kKey.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zrv::fuzz::LoopbackServer server(zrv::mcp::StartSSE);
  const auto deadline = std::chrono::steady_clock::now() + zrv::fuzz::kExchangeLimit;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<zrv::fuzz::Client> stream;
  std::string events;
  if (input.find(kPlaceholder) != std::string::npos) {
    stream.emplace(server.port());
    events = stream->Exchange("GET /sse HTTP/1.1\r\nHost: localhost\r\n\r\n", false, deadline,
                              [](std::string_view in) { return SessionID(in).has_value(); });
    auto id = SessionID(events);
    if (!id) zrv::fuzz::Fail("no endpoint event: " + events);
    for (size_t at; (at = input.find(kPlaceholder)) != std::string::npos;) {
      input.replace(at, kPlaceholder.size(), *id);
    }
  }
  zrv::fuzz::Client client(server.port());
  zrv::fuzz::CheckResponses(client.Exchange(input, true, deadline));
  if (stream) {
    // The answers to the messages, as far as they come within a moment.
    const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    events += stream->Exchange({}, false, std::min(deadline, moment));
    zrv::fuzz::CheckResponses(events);
  }
  return 0;
}
