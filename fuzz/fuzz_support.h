#pragma once

// What the fuzz targets share: a loop to run a coroutine to its end, a platform that answers
// every request in memory with one answer, and the product's MCP server with its twenty tools on
// that platform. Nothing here touches the network.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client.h"
#include "api/transport.h"
#include "mcp/server.h"
#include "server/server.h"
#include "server/tools.h"
#include "session/session.h"

namespace zrv::fuzz {

// Ends the run as a crash, so that the fuzzer keeps the input: a harness's own check failed.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Runs work to its end on a private single-threaded loop and returns its value.
template <class T>
T RunSync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) Fail("a coroutine waits on something no one will do");
  return std::move(*result);
}

// Fails unless json is one JSON-RPC response object: "jsonrpc":"2.0", an id, and exactly one of
// result and error.
inline void CheckAnswer(const std::string& json) {
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(json, ec);
  if (ec) Fail("the answer is not JSON: " + json);
  const auto* object = answer.if_object();
  if (object == nullptr) Fail("the answer is not an object: " + json);
  const auto* version = object->if_contains("jsonrpc");
  if (version == nullptr || *version != "2.0") Fail("no jsonrpc 2.0: " + json);
  if (!object->contains("id")) Fail("no id: " + json);
  if (object->contains("result") == object->contains("error")) {
    Fail("not exactly one of result and error: " + json);
  }
}

// One platform answer as the transfer layer hands it over: for a 2xx status the first JSON value
// of the body (what follows is not read), otherwise the body.
inline api::HttpResponse PlatformAnswer(int64_t status, std::string_view body) {
  api::HttpResponse response;
  response.status = status;
  response.statusText = std::to_string(status) + " Status";
  if (status < 200 || status > 299) {
    response.body = std::string(body);
    return response;
  }
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    response.json = std::unexpected(util::Error(util::ErrorKind::kBadAnswer, ec.message()));
  } else {
    response.json = parser.release();
  }
  return response;
}

// A platform that gives every request the same answer; the answer can change between calls.
class StubPlatform final : public api::Transport {
 public:
  void Answer(int64_t status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  boost::asio::awaitable<std::expected<api::HttpResponse, util::Error>> Do(
      api::HttpRequest) const override {
    int64_t status;
    std::string body;
    {
      std::lock_guard lock(mu_);
      status = status_;
      body = body_;
    }
    co_return PlatformAnswer(status, body);
  }

 private:
  mutable std::mutex mu_;
  int64_t status_ = 200;
  std::string body_ = "{}";
};

// The product's server with every tool, each call's platform client talking to `platform`.
struct ToolServer {
  explicit ToolServer(std::shared_ptr<StubPlatform> stub)
      : platform(std::move(stub)),
        registry(std::make_shared<session::Registry>(
            [p = platform]() -> std::expected<api::Client, api::APIError> {
              return api::Client{.HTTP = p, .BaseURL = "http://platform.test"};
            })),
        server(server::GetServer(registry)) {
    server::AddTools(*server, registry);
  }

  std::shared_ptr<StubPlatform> platform;
  std::shared_ptr<session::Registry> registry;
  std::unique_ptr<mcp::MCPServer> server;
};

}  // namespace zrv::fuzz
