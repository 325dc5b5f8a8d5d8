#pragma once

// A dispatcher that serves as the one it wraps, except that the messages of method "fault" and
// the calls of tool "fault" throw out of it, as running out of memory would; and the answers a
// transport gives for such faults.

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

#include "mcp/server.h"

namespace zrv::mcp::testing {

class FaultyDispatcher : public Dispatcher {
 public:
  static constexpr const char* kWhat = "dispatcher fault";

  boost::asio::awaitable<std::optional<Answer>> HandleParsed(RequestContext ctx,
                                                             jsonrpc::Message message,
                                                             util::HeaderSet header) override {
    if (Faults(message)) throw std::runtime_error(kWhat);
    co_return co_await inner->HandleParsed(std::move(ctx), std::move(message), std::move(header));
  }
  std::optional<Answer> HandleNow(const jsonrpc::Message& message) const override {
    if (Faults(message)) throw std::runtime_error(kWhat);
    return inner->HandleNow(message);
  }
  std::expected<void, util::Error> RegisterSession(const RequestContext& ctx,
                                                   const ClientSession& session) override {
    return inner->RegisterSession(ctx, session);
  }
  void UnregisterSession(const RequestContext& ctx, const ClientSession& session) override {
    inner->UnregisterSession(ctx, session);
  }

  Dispatcher* inner = nullptr;

 private:
  static bool Faults(const jsonrpc::Message& message) {
    if (message.method == "fault") return true;
    if (!message.IsToolCall() || !message.params.is_object()) return false;
    const auto* name = message.params.get_object().if_contains("name");
    return name && name->is_string() && name->get_string() == "fault";
  }
};

// The messages that fault, and what answers them.
inline std::string FaultingRequest(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"fault"})";
}
inline std::string FaultingToolCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"fault","arguments":{}}})";
}
inline constexpr const char* kFaultingNotification = R"({"jsonrpc":"2.0","method":"fault"})";
inline std::string FaultAnswer(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32603,"message":"Internal error"}})";
}

// How many lines of the log say that a message's handling failed on the transport.
inline int FaultLines(const std::string& log, const std::string& transport) {
  const std::string line =
      " " + transport + ": message handling failed: " + FaultyDispatcher::kWhat + "\n";
  int n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

}  // namespace zrv::mcp::testing
