#pragma once

// An MCP server with a few test tools, served by one HTTP transport on an ephemeral port of a
// two-thread loop, and a record of the session hooks it ran.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/mcp_messages.h"
#include "mcp/http_transport.h"
#include "mcp/server.h"

namespace zrv::mcp::testing {

namespace asio = boost::asio;

using StartFn = std::function<std::shared_ptr<HTTPTransport>(
    MCPServer&, asio::any_io_executor, std::string, TransportDone, HTTPOptions)>;

class TransportHarness {
 public:
  // Tools: "whoami" answers the Authorization header it was given; "block" waits until its call
  // is cancelled, noting that it started and that it was cancelled; "big" answers a text of
  // 1 MiB; "pause" answers "done" after a fifth of a second.
  explicit TransportHarness(const StartFn& start, std::string addr = "127.0.0.1:0",
                            HTTPOptions options = {}, CallLimits limits = {})
      : server_("test server", "1.0.0", Options(this, limits)) {
    server_.AddTool(NewTool("whoami", {}),
                    [](RequestContext, CallToolRequest req) -> asio::awaitable<ToolOutcome> {
                      co_return NewToolResultText(req.header.Get("Authorization"));
                    });
    server_.AddTool(NewTool("block", {}),
                    [this](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      Note([this] { block_started_ = true; });
                      asio::steady_timer timer(co_await asio::this_coro::executor,
                                               std::chrono::seconds(30));
                      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                      if (ec == asio::error::operation_aborted)
                        Note([this] { block_cancelled_ = true; });
                      co_return NewToolResultText("unblocked");
                    });
    server_.AddTool(NewTool("pause", {}),
                    [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      asio::steady_timer timer(co_await asio::this_coro::executor,
                                               std::chrono::milliseconds(200));
                      co_await timer.async_wait(asio::use_awaitable);
                      co_return NewToolResultText("done");
                    });
    server_.AddTool(NewTool("big", {}),
                    [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      co_return NewToolResultText(std::string(1 << 20, 'x'));
                    });
    transport_ = start(
        server_, io_.get_executor(), std::move(addr),
        [this](std::optional<util::Error> err) {
          Note([&] {
            ended_ = true;
            if (err) end_error_ = err->text();
          });
        },
        std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~TransportHarness() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return transport_->port(); }
  MCPServer& server() { return server_; }
  HTTPTransport& transport() { return *transport_; }

  // Waits until pred, checked under the harness lock, holds; false after the timeout.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  // Reads harness state under its lock.
  template <class T>
  T Read(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  // State, written under the lock.
  std::vector<std::string> registered_;
  std::vector<std::string> unregistered_;
  bool block_started_ = false;
  bool block_cancelled_ = false;
  bool ended_ = false;
  std::string end_error_;

 private:
  static ServerOptions Options(TransportHarness* self, CallLimits limits) {
    ServerOptions options;
    options.callLimits = limits;
    options.onRegisterSession = [self](const RequestContext&, const ClientSession& s) {
      self->Note([&] { self->registered_.push_back(s.id); });
    };
    options.onUnregisterSession = [self](const RequestContext&, const ClientSession& s) {
      self->Note([&] { self->unregistered_.push_back(s.id); });
    };
    return options;
  }

  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The loop goes before the server, so coroutines it still holds never outlive the server.
  MCPServer server_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<HTTPTransport> transport_;
  std::vector<std::thread> threads_;
};

using zrv::testing::Rpc;
using zrv::testing::ToolCall;

}  // namespace zrv::mcp::testing
