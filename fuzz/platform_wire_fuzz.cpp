// What a platform sends back on the wire, into the client's HTTP/1.1 exchange: a loopback server
// reads each request's head, answers with the input's bytes (after the first) and closes the
// connection. The first byte picks the method, how a success answer is read, and http or https
// (the server then speaks TLS with a throw-away certificate, which the client does not verify).
// Every exchange must end, with an answer or a transport fault, within the client's time limit.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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

// A TLS server context with a throw-away self-signed certificate.
SSL_CTX* ServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!ctx || !key || !cert) zrv::fuzz::Fail("no TLS server context");
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (X509_sign(cert, key, EVP_sha256()) <= 0 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    zrv::fuzz::Fail("no TLS server certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One accepted connection, plain or TLS (told by its first byte: a TLS handshake record).
class Peer {
 public:
  Peer(int fd, SSL_CTX* ctx) : fd_(fd) {
    unsigned char first = 0;
    if (!Readable(fd, 2000) || ::recv(fd, &first, 1, MSG_PEEK) != 1 || first != 0x16) return;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) failed_ = true;
  }
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool failed() const { return failed_; }

  ssize_t Read(char* buf, size_t size) {
    if (!ssl_) return Readable(fd_, 2000) ? ::recv(fd_, buf, size, 0) : -1;
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  ssize_t Write(const char* data, size_t size) {
    if (!ssl_) return ::send(fd_, data, size, MSG_NOSIGNAL);
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  void EndWrites() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// Accepts one connection at a time; each gets the current answer once its request head is in.
class WireServer {
 public:
  WireServer() : ctx_(ServerContext()) {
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
    SSL_CTX_free(ctx_);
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
    Peer peer(fd, ctx_);
    if (peer.failed()) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = peer.Read(buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = peer.Write(answer.data() + sent, answer.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // The client's end closes first when it is done: reading on until then keeps what it sent
    // from turning the close into a reset before it has read the answer.
    peer.EndWrites();
    while (Readable(fd, 200) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  SSL_CTX* ctx_;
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
  static zrv::api::HttpClient client(
      zrv::api::HttpClient::Options{.insecureSkipVerify = true, .timeout = 2s});
  if (size == 0) return 0;
  server.Answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  const bool tls = data[0] / (std::size(kMethods) * 3) % 2 == 1;
  const std::string start = std::string(tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(server.port()) + "/api/";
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
