// What a platform sends back on the wire, into the client's own HTTP/1.1 exchange: a loopback
// server reads each request's head, answers with the input's bytes (after the first) and closes
// the connection. The first byte picks the method and how a success answer is read. Every
// exchange must end, with an answer or a transport fault, within the client's time limit.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/http_client.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace std::chrono_literals;

// Waits up to `ms` for the descriptor to turn readable; false when it did not.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Accepts one connection at a time; each gets the current answer once its request head is in.
class WireServer {
 public:
  WireServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      zrv::fuzz::Fail("the wire server does not listen");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~WireServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }

  void Answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void Serve() {
    while (!stop_) {
      if (!Readable(listener_, 50)) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      Exchange(fd);
      ::close(fd);
    }
  }

  void Exchange(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(fd, 2000)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // The client's end closes first when it is done: reading on until then keeps what it sent
    // from turning the close into a reset before it has read the answer.
    ::shutdown(fd, SHUT_WR);
    while (Readable(fd, 200) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::string answer_;
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "DELETE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WireServer server;
  static zrv::api::HttpClient client(zrv::api::HttpClient::Options{.timeout = 2s});
  if (size == 0) return 0;
  server.Answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  const std::string start = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/";
  zrv::api::HttpRequest request;
  request.method = kMethods[data[0] % std::size(kMethods)];
  request.url = start + "v1/x?y=1";
  request.urlStart = start.size();
  request.headers = {{"Accept", "application/json"}};
  size_t elements = 0;
  switch (data[0] / std::size(kMethods) % 3) {
    case 1:  // a list, element by element
      request.reading.elements = [&elements](boost::json::value) { ++elements; };
      break;
    case 2:  // the same, with the text kept for a canonical test that never holds
      request.reading.elements = [&elements](boost::json::value) { ++elements; };
      request.reading.canonical = [](std::string_view) { return false; };
      break;
    default:
      break;
  }
  const auto started = std::chrono::steady_clock::now();
  auto answer = zrv::fuzz::RunSync(client.Do(std::move(request)));
  if (std::chrono::steady_clock::now() - started > 5s) zrv::fuzz::Fail("past the time limit");
  if (!answer && answer.error().text().empty()) zrv::fuzz::Fail("a fault without a text");
  return 0;
}
