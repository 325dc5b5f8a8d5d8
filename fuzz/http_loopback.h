#pragma once

// The HTTP fuzz targets' road: the product's server with its tools (on an in-memory platform),
// served by one HTTP transport on a loopback port of a two-thread loop, and one client exchange
// per input: connect, send the input, shut the write side, read until the server closes. Every
// exchange is bounded in time, so an input the server never finishes with costs that much and no
// more.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mcp/http_transport.h"

namespace zrv::fuzz {

// How long one exchange may take in all.
inline constexpr std::chrono::milliseconds kExchangeLimit{2000};

using StartTransport = std::function<std::shared_ptr<mcp::HTTPTransport>(
    mcp::MCPServer&, boost::asio::any_io_executor, std::string, mcp::TransportDone,
    mcp::HTTPOptions)>;

class LoopbackServer {
 public:
  // A function-local static: its destructor runs at exit. OpenSSL is set up first, so that its
  // own exit handler runs after that destructor has joined the loop threads; otherwise the
  // threads' OpenSSL state (session ids come from its random generator) is left behind.
  explicit LoopbackServer(const StartTransport& start)
      : openssl_(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr)) {
    if (!openssl_) Fail("OpenSSL does not start");
    transport_ = start(
        *tools_.server, io_.get_executor(), "127.0.0.1:0",
        [](std::optional<util::Error> err) {
          if (err) Fail("the transport ended: " + err->text());
        },
        mcp::HTTPOptions{});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    if (transport_->port() == 0) Fail("the transport does not listen");
  }

  ~LoopbackServer() {
    transport_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return transport_->port(); }

 private:
  bool openssl_;
  ToolServer tools_{std::make_shared<StubPlatform>()};
  // The loop goes before the server, so coroutines it still holds never outlive the server.
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<mcp::HTTPTransport> transport_;
  std::vector<std::thread> threads_;
};

// A non-blocking loopback client connection, reset (not lingering in TIME_WAIT) when closed, so
// that many thousand exchanges do not use up the ephemeral ports.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Fail("connect");
    }
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends out, then shuts the write side (when close_write), reading all along until the server
  // closes or the deadline passes; returns what was read.
  std::string Exchange(std::string_view out, bool close_write,
                       std::chrono::steady_clock::time_point deadline,
                       const std::function<bool(std::string_view)>& enough = {}) {
    std::string in;
    bool write_done = false;
    for (;;) {
      if (!write_done && out.empty()) {
        if (close_write) ::shutdown(fd_, SHUT_WR);
        write_done = true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return in;
      pollfd p{fd_, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return in;
        in.append(buf, static_cast<size_t>(n));
        if (enough && enough(in)) return in;
      }
      if (!write_done && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0) return in;
        out.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

 private:
  int fd_;
};

// Every response the server sends starts with an HTTP/1.x status line; the first does at least.
// With ZRV_FUZZ_SHOW set in the environment, what came back is printed (to look at one input).
inline void CheckResponses(std::string_view in) {
  static const bool show = std::getenv("ZRV_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%.*s\n----\n", static_cast<int>(in.size()), in.data());
  if (!in.empty() && !in.starts_with("HTTP/1.")) Fail("not an HTTP response: " + std::string(in));
}

}  // namespace zrv::fuzz
