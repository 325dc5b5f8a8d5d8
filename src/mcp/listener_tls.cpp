#include "mcp/listener_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include "mcp/http_server.h"
#include "util/posix.h"

namespace zrv::mcp {

class ListenerTLS {
 public:
  ListenerTLS() : context(boost::asio::ssl::context::tls_server) {}
  // Only read once loaded; OpenSSL's contexts are safe for that from every thread.
  mutable boost::asio::ssl::context context;
};

namespace {

// The first error on OpenSSL's queue, as its library writes it; the queue is left empty.
std::string OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Why the file cannot be read, or nothing.
std::optional<std::string> Unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + util::ErrnoText(errno);
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<const ListenerTLS>, util::Error> LoadListenerTLS(
    const std::string& certFile, const std::string& keyFile) {
  auto fail = [](std::string text) {
    return std::unexpected(util::Error(util::ErrorKind::kInvalidArgument, std::move(text)));
  };
  if (auto why = Unreadable(certFile)) return fail("LISTEN_TLS_CERT cannot be read: " + *why);
  if (auto why = Unreadable(keyFile)) return fail("LISTEN_TLS_KEY cannot be read: " + *why);

  auto tls = std::make_shared<ListenerTLS>();
  SSL_CTX* ctx = tls->context.native_handle();
  ERR_clear_error();
  // TLS 1.2 and 1.3 only; ciphers and groups are the system OpenSSL's defaults.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection holds no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // An encrypted key fails here instead of asking for a pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return fail("LISTEN_TLS_CERT holds no usable certificate: " +
                OpenSSLError("no certificate found"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Told apart from a file that holds no key at all.
    const int reason = ERR_GET_REASON(ERR_peek_last_error());
    if (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH) {
      ERR_clear_error();
      return fail("LISTEN_TLS_KEY does not match the certificate of LISTEN_TLS_CERT");
    }
    return fail("LISTEN_TLS_KEY holds no usable private key: " +
                OpenSSLError("no private key found"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("LISTEN_TLS_KEY does not match the certificate of LISTEN_TLS_CERT");
  }
  return std::shared_ptr<const ListenerTLS>(std::move(tls));
}

namespace http {
namespace {

namespace ssl = asio::ssl;
using local = asio::local::stream_protocol;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long a client may take over its handshake.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// How often a relay looks for a handshake or a write that takes too long.
constexpr std::chrono::seconds kWatchdogPeriod{5};
// What one read of each side takes at most. Requests are small; answers may be large.
constexpr size_t kUpBytes = 8 << 10;
constexpr size_t kDownBytes = 16 << 10;

// A second descriptor of the handler's end of the socket pair, kept until the handler is done
// with its own. Through it a client's reset reaches the handler as a reset: a byte sent from
// this end stays unread at the relay's end, and a socket closed with bytes unread makes its peer
// fail with ECONNRESET, as a TCP reset does. Kept by the handler's completion, which closes it;
// both run on the connection's executor.
struct HandlerEnd {
  explicit HandlerEnd(int descriptor) : fd(descriptor) {}
  ~HandlerEnd() { Close(); }
  HandlerEnd(const HandlerEnd&) = delete;
  HandlerEnd& operator=(const HandlerEnd&) = delete;
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

// One TLS connection and the end of the socket pair that its bytes are relayed to.
struct Relay {
  Relay(tcp::socket socket, ssl::context& context, local::socket plain_end,
        std::shared_ptr<HandlerEnd> handler_end)
      : tls(std::move(socket), context),
        plain(std::move(plain_end)),
        handlerEnd(std::move(handler_end)),
        watchdog(tls.get_executor()) {}

  // The client is gone without an orderly end: the handler's end fails as after a TCP reset.
  void ClientReset() {
    if (handlerEnd->fd >= 0) {
      const char unread = 0;
      static_cast<void>(::send(handlerEnd->fd, &unread, 1, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    boost::system::error_code ignored;
    plain.close(ignored);
  }

  using Clock = std::chrono::steady_clock;
  ssl::stream<tcp::socket> tls;
  local::socket plain;
  std::shared_ptr<HandlerEnd> handlerEnd;
  asio::steady_timer watchdog;
  // Since when the handshake or a write to the client has been under way, if one is.
  std::optional<Clock::time_point> busySince;
  std::chrono::seconds busyLimit = kHandshakeTimeout;
  bool over = false;

  // Closes the client's connection when the handshake or a write takes too long: the pending
  // operations then end with an error. One timer for the connection, not one per write.
  void Watch() {
    watchdog.expires_after(kWatchdogPeriod);
    watchdog.async_wait([this](const boost::system::error_code& ec) {
      if (ec || over) return;
      if (busySince && Clock::now() - *busySince > busyLimit) {
        boost::system::error_code ignored;
        tls.lowest_layer().close(ignored);
        return;
      }
      Watch();
    });
  }
};

// Client to handler: decrypted bytes go to the plain end. The client's end of its stream (a TLS
// close, or the TCP end without one) half-closes the plain end, as a TCP end would; a connection
// that failed (a reset, as a rule) reaches the handler as a reset. A handler that stopped reading
// ends this side; what it wrote still goes out.
asio::awaitable<void> Up(Relay& relay) {
  std::array<char, kUpBytes> buf;
  boost::system::error_code ec;
  for (;;) {
    size_t n = 0;
    std::tie(ec, n) = co_await relay.tls.async_read_some(asio::buffer(buf), kUseTuple);
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(relay.plain, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) co_return;
    }
    if (ec) break;
  }
  if (relay.over) co_return;  // stopped once the handler was done
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    boost::system::error_code ignored;
    relay.plain.shutdown(local::socket::shutdown_send, ignored);
  } else {
    relay.ClientReset();
  }
}

// Handler to client: what handler writes goes out through TLS until it closes its end, which
// ends the connection.
asio::awaitable<void> Down(Relay& relay) {
  std::vector<char> buf(kDownBytes);
  for (;;) {
    auto [ec, n] = co_await relay.plain.async_read_some(asio::buffer(buf), kUseTuple);
    if (n > 0) {
      relay.busySince = Relay::Clock::now();
      auto [wec, written] =
          co_await asio::async_write(relay.tls, asio::buffer(buf.data(), n), kUseTuple);
      relay.busySince.reset();
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> ServeTLS(std::shared_ptr<const ListenerTLS> tls, tcp::socket socket,
                               ConnectionHandler handler) {
  const bool loopback = OnLoopback(socket);
  auto ex = socket.get_executor();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) co_return;
  auto kept = std::make_shared<HandlerEnd>(fds[0]);
  local::socket plainEnd(ex);
  boost::system::error_code ec;
  plainEnd.assign(local(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    co_return;
  }
  tcp::socket handlerEnd(ex);
  const int handlerFd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
  if (handlerFd < 0) co_return;
  handlerEnd.assign(tcp::v4(), handlerFd, ec);
  if (ec) {
    ::close(handlerFd);
    co_return;
  }

  Relay relay(std::move(socket), tls->context, std::move(plainEnd), kept);
  relay.busySince = Relay::Clock::now();
  relay.Watch();
  std::tie(ec) = co_await relay.tls.async_handshake(ssl::stream_base::server, kUseTuple);
  relay.busySince.reset();
  relay.busyLimit = kWriteTimeout;
  if (ec) {
    // A plain-HTTP request, a client that gave up, or one that spoke too slowly: this
    // connection ends, and nothing else notices.
    relay.over = true;
    relay.watchdog.cancel();
    co_return;
  }

  // Once the handler is done with its end, the relay's descriptor of it goes too: the plain end
  // then reads the end of the stream.
  asio::co_spawn(ex, handler(beast::tcp_stream(std::move(handlerEnd)), loopback),
                 [kept = std::move(kept), log = LogTaskFailure("http: connection handler failed")](
                     const std::exception_ptr& failure) {
                   log(failure);
                   kept->Close();
                 });
  // The client's side runs beside; once handler has closed its end and its last bytes are out,
  // the client's side is stopped and waited for.
  bool upEnded = false;
  asio::steady_timer upDone(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, Up(relay), [&upEnded, &upDone](const std::exception_ptr&) {
    upEnded = true;
    upDone.cancel();
  });
  std::exception_ptr fault;
  try {
    co_await Down(relay);
  } catch (...) {
    fault = std::current_exception();
  }
  relay.over = true;
  relay.watchdog.cancel();
  boost::system::error_code ignored;
  // The client's bytes are not read any more: its side ends, and the TLS close below does not
  // wait for the client's answer to it.
  relay.tls.lowest_layer().shutdown(tcp::socket::shutdown_receive, ignored);
  relay.tls.lowest_layer().cancel(ignored);
  relay.plain.close(ignored);
  if (!upEnded) co_await upDone.async_wait(kUseTuple);
  if (!fault) {
    asio::steady_timer closing(ex, std::chrono::seconds(1));
    closing.async_wait([&relay](const boost::system::error_code& waited) {
      boost::system::error_code unused;
      if (!waited) relay.tls.lowest_layer().close(unused);
    });
    co_await relay.tls.async_shutdown(kUseTuple);
    closing.cancel();
  }
  relay.tls.lowest_layer().close(ignored);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace http
}  // namespace zrv::mcp
