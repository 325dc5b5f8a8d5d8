#include "mcp/http_server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "obs/metrics.h"
#include "util/logger.h"
#include "util/strings.h"

namespace zrv::mcp::http {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// System error texts start lower case in our messages ("bind: address already in use").
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The options every accepted connection gets: no delay for small writes, and keep-alive probes.
// Set on the listening socket, as Linux copies them to each connection it accepts; that saves
// five system calls per connection. A socket that refuses them is served without them.
void SetConnectionOptions(tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = acceptor.native_handle();
  auto set = [fd](int option, int value) {
    ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
  };
  set(TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  set(TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  set(TCP_KEEPCNT, kKeepAliveProbes);
}

std::expected<tcp::acceptor, std::string> ListenOn(const asio::any_io_executor& ex,
                                                   const tcp::endpoint& ep, bool dual_stack) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected("socket: " + ErrorText(ec));
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  SetConnectionOptions(acceptor);
  acceptor.bind(ep, ec);
  if (ec) return std::unexpected("bind: " + ErrorText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ErrorText(ec));
  return acceptor;
}

// Accept errors that say nothing about the listener itself: out of descriptors or memory for a
// moment, or a client that gave up before it was accepted.
bool RetryableAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Gives memory back to the system once many connections have closed and closes have settled.
// What a closed connection held (an event stream, or the calls of a burst) lies scattered through
// the allocator's heaps, which keep it. A trim returns it, but the next burst then takes it back
// page by page, so the trim waits until a whole second has passed without a close: back-to-back
// bursts keep their memory, and a run of closes shares one trim. Process-wide, as the heaps are.
class MemoryReturn {
 public:
  static MemoryReturn& Get() {
    static auto& state = *new MemoryReturn();  // never destroyed: a trim may be pending at exit
    return state;
  }

  // `loops`: every loop that serves connections (none: just `ex`).
  static void ConnectionClosed(const asio::any_io_executor& ex,
                               const std::vector<asio::any_io_executor>& loops) {
    MemoryReturn& state = Get();
    {
      std::lock_guard lock(state.mu_);
      state.lastClose_ = Clock::now();
      if (++state.closed_ < kClosesPerTrim || state.waiting_) return;
      state.waiting_ = true;
    }
    // Once the wait ends, trimmed or dropped with its loop, the next run of closes may start one.
    std::shared_ptr<void> over(nullptr, [&state](void*) {
      std::lock_guard lock(state.mu_);
      state.waiting_ = false;
      state.closed_ = 0;
    });
    state.Wait(ex, loops.empty() ? std::vector{ex} : loops, Clock::now() + kQuiet, std::move(over));
  }

  size_t Returns() const { return returns_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kClosesPerTrim = 32;
  static constexpr std::chrono::seconds kQuiet{1};

  // Waits until `until`, then trims if no connection closed in the second before, or else waits
  // until a second after the last close.
  void Wait(const asio::any_io_executor& ex, std::vector<asio::any_io_executor> loops,
            Clock::time_point until, std::shared_ptr<void> over) {
    auto timer = std::make_shared<asio::steady_timer>(ex, until);
    timer->async_wait([this, timer, ex, loops = std::move(loops),
                       over = std::move(over)](const boost::system::error_code& ec) mutable {
      if (ec) return;
      Clock::time_point quietFrom;
      {
        std::lock_guard lock(mu_);
        quietFrom = lastClose_ + kQuiet;
      }
      if (Clock::now() < quietFrom) {
        Wait(ex, std::move(loops), quietFrom, std::move(over));
        return;
      }
      Trim(loops);
    });
  }

  // Trims glibc's heaps, on one of the loops. (Release builds take their memory from jemalloc,
  // whose background thread returns unused pages; this then finds nothing to do.)
  void Trim(const std::vector<asio::any_io_executor>& loops) {
    asio::post(loops.front(), [this] {
      ::malloc_trim(0);
      returns_.fetch_add(1);
    });
  }

  std::mutex mu_;
  size_t closed_ = 0;     // closes since the last trim
  bool waiting_ = false;  // a wait for quiet is set
  Clock::time_point lastClose_;
  std::atomic<size_t> returns_{0};
};

class Listener final : public HTTPTransport, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor ex, std::string addr, ConnectionHandler handler,
           TransportDone done, std::vector<asio::any_io_executor> loops,
           std::shared_ptr<const ListenerTLS> tls)
      : tls_(std::move(tls)),
        ex_(std::move(ex)),
        loops_(std::move(loops)),
        strand_(asio::make_strand(ex_)),
        acceptor_(strand_),
        addr_(std::move(addr)),
        handler_(std::move(handler)),
        done_(std::move(done)) {}

  uint16_t port() const override { return port_; }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  void Start() {
    auto acceptor = Listen(strand_, addr_);
    if (!acceptor) {
      asio::post(ex_, [done = std::move(done_), err = std::move(acceptor.error())]() mutable {
        done(std::move(err));
      });
      return;
    }
    acceptor_ = std::move(*acceptor);
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    batches_ = !ec;
    port_ = acceptor_.local_endpoint(ec).port();
    asio::co_spawn(strand_, AcceptLoop(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> self) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      tcp::socket socket(self->ConnectionExecutor());
      auto [ec] = co_await self->acceptor_.async_accept(socket, kUseTuple);
      if (ec) {
        if (self->closed_) break;
        if (RetryableAcceptError(ec)) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          util::Log("accept tcp " + self->addr_ + ": " + ErrorText(ec) + "; retrying",
                    {{"address", self->addr_}, {"error", ErrorText(ec)}}, util::LogLevel::kWarn);
          asio::steady_timer timer(self->strand_, backoff);
          co_await timer.async_wait(kUseTuple);
          continue;
        }
        self->done_(util::Error("accept tcp " + self->addr_ + ": " + ErrorText(ec)));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      ++self->nextLoop_;
      Serve(self, std::move(socket));
      // The connections already waiting are taken in the same turn, a batch at most: one
      // accept per turn of the loop leaves a burst of connections waiting behind all else the
      // loop has to do meanwhile (a slice of TLS handshakes with the platform, say). A fault
      // here is left for the next accept above to meet.
      for (size_t more = 0; self->batches_ && more < kAcceptBatch; ++more) {
        tcp::socket next(self->ConnectionExecutor());
        boost::system::error_code none;
        self->acceptor_.accept(next, none);  // the acceptor does not block
        if (none) break;
        ++self->nextLoop_;
        Serve(self, std::move(next));
      }
    }
    self->done_(std::nullopt);
  }

  static constexpr size_t kAcceptBatch = 64;

  static void Serve(const std::shared_ptr<Listener>& self, tcp::socket socket) {
    auto conn_ex = socket.get_executor();
    std::optional<asio::awaitable<void>> serve;
    if (self->tls_) {
      serve.emplace(ServeTLS(self->tls_, std::move(socket), self->handler_));
    } else {
      const bool loopback = OnLoopback(socket);
      serve.emplace(self->handler_(beast::tcp_stream(std::move(socket)), loopback));
    }
    asio::co_spawn(conn_ex, std::move(*serve),
                   [log = LogTaskFailure("http: connection handler failed"), conn_ex,
                    listener = std::weak_ptr(self)](std::exception_ptr failure) {
                     log(failure);
                     auto alive = listener.lock();
                     MemoryReturn::ConnectionClosed(
                         conn_ex, alive ? alive->loops_ : std::vector<asio::any_io_executor>{});
                   });
  }

  // Where the next connection is served: the next loop, whose one thread runs its handlers one
  // at a time already; or, without loops, a strand of its own on the shared executor.
  // (The next one once a connection is accepted on it.)
  asio::any_io_executor ConnectionExecutor() const {
    if (loops_.empty()) return asio::make_strand(ex_);
    return loops_[nextLoop_ % loops_.size()];
  }

  std::shared_ptr<const ListenerTLS> tls_;
  asio::any_io_executor ex_;
  std::vector<asio::any_io_executor> loops_;
  size_t nextLoop_ = 0;  // on strand_
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::string addr_;
  ConnectionHandler handler_;
  TransportDone done_;
  uint16_t port_ = 0;
  bool closed_ = false;   // on strand_
  bool batches_ = false;  // accepts what waits without waiting itself
};

// Sends what the socket takes of head and body now, without waiting: how many bytes that was
// (none when its buffer is full), or the error that the connection failed with.
std::expected<size_t, boost::system::error_code> SendNow(tcp::socket& socket, std::string_view head,
                                                         std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

// Writes a response whose payload is prepared (a Content-Length, never chunked) within
// kWriteTimeout. Nearly every answer fits in the socket's buffer: sent at once, it needs no timer
// and no trip through the loop. What does not fit follows as the client reads.
asio::awaitable<bool> WriteWhole(beast::tcp_stream& stream, const Response& res) {
  const std::string head = ResponseHead(res);
  const std::string_view body = res.body();
  auto sent = SendNow(stream.socket(), head, body);
  if (!sent) co_return false;
  if (*sent == head.size() + body.size()) co_return true;
  const size_t fromHead = std::min(*sent, head.size());
  const std::array<asio::const_buffer, 2> rest{
      asio::buffer(head.data() + fromHead, head.size() - fromHead),
      asio::buffer(body.data() + (*sent - fromHead), body.size() - (*sent - fromHead))};
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, rest, kUseTuple);
  stream.expires_never();
  co_return !ec;
}

// Answers a request that could not be read and closes the connection gracefully.
asio::awaitable<void> Reject(beast::tcp_stream& stream, const Refusal& refusal,
                             std::string_view transport) {
  HttpRefusal out = RenderHttpRefusal(refusal);
  if (!transport.empty()) {
    if (out.status == 413) obs::Refused("body_size");
    if (out.status == 431) obs::Refused("header_size");
    if (out.status == 503) obs::Refused("request_bytes");
    obs::HTTPRequest(transport, static_cast<unsigned>(out.status));
  }
  Response res(static_cast<bhttp::status>(out.status), 11);
  res.body() = std::move(out.body);
  res.set(bhttp::field::content_type, out.contentType);
  res.keep_alive(false);
  res.prepare_payload();
  if (!co_await WriteWhole(stream, res)) co_return;
  // Closing with unread bytes queued would reset the connection and could destroy the answer
  // before the client reads it; so stop sending and drain what the client still sends, briefly.
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  char sink[4096];
  for (size_t drained = 0; drained < (1 << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (rec) break;
    drained += n;
  }
  stream.expires_never();
}

}  // namespace

std::expected<tcp::acceptor, util::Error> Listen(const asio::any_io_executor& ex,
                                                 const std::string& addr) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(util::Error("listen tcp " + addr + ": " + cause));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("address " + addr + ": too many colons in address");
  }
  if (port.empty()) return fail("address " + addr + ": missing port in address");

  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or plain IPv4 where IPv6 is off.
    auto any6 =
        resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail("lookup port " + port + ": " + ErrorText(ec));
    auto acceptor = ListenOn(ex, any6.begin()->endpoint(), true);
    if (acceptor || !acceptor.error().starts_with("socket: ")) {
      if (acceptor) return std::move(*acceptor);
      return fail(acceptor.error());
    }
    tcp::endpoint any4(asio::ip::address_v4::any(), any6.begin()->endpoint().port());
    auto acceptor4 = ListenOn(ex, any4, false);
    if (!acceptor4) return fail(acceptor4.error());
    return std::move(*acceptor4);
  }
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("lookup " + host + ": " + ErrorText(ec));
  auto acceptor = ListenOn(ex, results.begin()->endpoint(), false);
  if (!acceptor) return fail(acceptor.error());
  return std::move(*acceptor);
}

std::function<void(std::exception_ptr)> LogTaskFailure(std::string what_failed) {
  return [what_failed = std::move(what_failed)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::Log(what_failed + ": " + ex.what(), {{"error", ex.what()}}, util::LogLevel::kError);
    } catch (...) {
      util::Log(what_failed, {}, util::LogLevel::kError);
    }
  };
}

std::shared_ptr<HTTPTransport> Serve(asio::any_io_executor ex, std::string addr,
                                     ConnectionHandler handler, TransportDone done,
                                     std::vector<asio::any_io_executor> loops,
                                     std::shared_ptr<const ListenerTLS> tls) {
  auto listener = std::make_shared<Listener>(std::move(ex), std::move(addr), std::move(handler),
                                             std::move(done), std::move(loops), std::move(tls));
  listener->Start();
  return listener;
}

asio::awaitable<std::optional<Request>> ReadRequest(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer,
                                                    std::string_view transport,
                                                    RequestBytes* counted) {
  static const RequestLimits kLimits{.maxBody = kMaxBodyBytes,
                                     .maxHead = kMaxHeaderBytes,
                                     .idle = kIdleTimeout,
                                     .head = kHeaderTimeout,
                                     .body = kBodyTimeout,
                                     .write = kWriteTimeout};
  ReadResult read = co_await ReadHttpRequest(stream, buffer, kLimits, counted);
  if (read.refusal) co_await Reject(stream, *read.refusal, transport);
  co_return std::move(read.request);
}

// Status line, the fields in their order, blank line: built in one string so that head and body
// leave in one gather write, without the serializer's state machine.
std::string ResponseHead(const Response& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  std::string_view reason = res.reason();
  size_t size = 13 + reason.size() + 4;
  for (const auto& field : res) size += field.name_string().size() + field.value().size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + code / 100);
  head += static_cast<char>('0' + (code / 10) % 10);
  head += static_cast<char>('0' + code % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& field : res) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<bool> WriteResponse(beast::tcp_stream& stream, Response res) {
  res.prepare_payload();
  bool keep_alive = res.keep_alive();
  if (!co_await WriteWhole(stream, res)) co_return false;
  if (!keep_alive) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return keep_alive;
}

Response RefusalResponse(const Request& req, const Refusal& refusal) {
  HttpRefusal out = RenderHttpRefusal(refusal);
  Response res(static_cast<bhttp::status>(out.status), req.version());
  res.set(bhttp::field::content_type, out.contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(out.body);
  if (!out.allow.empty()) res.set(bhttp::field::allow, out.allow);
  return res;
}

Response JSONResponse(const Request& req, bhttp::status status, std::string body) {
  Response res(status, req.version());
  res.set(bhttp::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

Response EmptyResponse(const Request& req, bhttp::status status) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

util::HeaderSet ToHeaderSet(const bhttp::fields& fields) {
  util::HeaderSet headers;
  headers.Reserve(static_cast<size_t>(std::distance(fields.begin(), fields.end())));
  for (const auto& field : fields) headers.Add(field.name_string(), std::string(field.value()));
  return headers;
}

namespace {

bool IsScopeHeader(std::string_view name) {
  return name.size() > 6 && util::EqualFold(name.substr(0, 6), "x-mcp-");
}

}  // namespace

util::HeaderSet ScopeHeaders(const bhttp::fields& fields) {
  util::HeaderSet scope;
  for (const auto& field : fields) {
    if (IsScopeHeader(field.name_string())) {
      scope.Add(field.name_string(), std::string(field.value()));
    }
  }
  return scope;
}

void ReplaceScopeHeaders(util::HeaderSet& headers, const util::HeaderSet& scope) {
  std::vector<std::string> names;
  for (const auto& [name, values] : headers.map()) {
    if (IsScopeHeader(name)) names.push_back(name);
  }
  for (const auto& name : names) headers.Del(name);
  for (const auto& [name, values] : scope.map()) {
    for (const auto& value : values) headers.Add(name, value);
  }
}

namespace {

// "name" or "name:port" (name may be a bracketed IPv6 address): the name and the port text.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  size_t colon = std::string_view::npos;
  if (host.starts_with('[')) {
    if (auto close = host.find(']'); close != std::string_view::npos && close + 1 < host.size()) {
      colon = close + 1;
    }
  } else {
    colon = host.rfind(':');
  }
  if (colon == std::string_view::npos || host[colon] != ':') return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

bool IsLoopbackName(std::string_view name) {
  return util::EqualFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  auto [name, port] = SplitHostPort(host);
  if (name.empty()) return false;
  if (IsLoopbackName(name)) return true;
  for (const auto& entry : allowed) {
    auto [allowed_name, allowed_port] = SplitHostPort(entry);
    if (util::EqualFold(name, allowed_name) && (allowed_port.empty() || allowed_port == port)) {
      return true;
    }
  }
  return false;
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  for (const auto& entry : allowed) {
    std::string_view e = entry;
    while (e.ends_with('/')) e.remove_suffix(1);
    if (util::EqualFold(origin, e)) return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && util::EqualFold(origin.substr(0, scheme.size()), scheme)) {
      return IsLoopbackName(SplitHostPort(origin.substr(scheme.size())).first);
    }
  }
  return false;
}

}  // namespace

bool OnLoopback(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto address = socket.local_endpoint(ec).address();
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::optional<Refusal> CheckHostAndOrigin(const Request& req, bool loopback,
                                          const HTTPOptions& options) {
  if (auto fault = HostFault(req)) return fault;
  auto host = req.find(bhttp::field::host);
  if (host != req.end() && loopback && !HostAllowed(host->value(), options.allowedHosts)) {
    obs::Refused("dns_rebinding");
    return HostNotAllowed();
  }
  if (auto origin = req.find(bhttp::field::origin);
      origin != req.end() && !OriginAllowed(origin->value(), options.allowedOrigins)) {
    obs::Refused("dns_rebinding");
    return OriginNotAllowed();
  }
  return std::nullopt;
}

bool IsJSONContentType(std::string_view value) {
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return util::EqualFold(media, "application/json");
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

asio::awaitable<bool> WriteEventStreamHead(beast::tcp_stream& stream, const Request& req,
                                           std::string_view first) {
  bhttp::response<bhttp::empty_body> res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "text/event-stream");
  res.set(bhttp::field::cache_control, "no-cache");
  const bool chunked = ChunkedStream(req);
  if (chunked) {
    res.set(bhttp::field::connection, "keep-alive");
    res.chunked(true);
  }
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kUseTuple);
  stream.expires_never();
  if (ec) co_return false;
  if (first.empty()) co_return true;
  co_return co_await WriteStreamData(stream, first, chunked);
}

asio::awaitable<bool> WriteStreamData(beast::tcp_stream& stream, std::string_view data,
                                      bool chunked) {
  stream.expires_after(kWriteTimeout);
  boost::system::error_code ec;
  if (chunked) {
    auto chunk = bhttp::make_chunk(asio::const_buffer(data.data(), data.size()));
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, chunk, kUseTuple);
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, asio::const_buffer(data.data(), data.size()), kUseTuple);
  }
  stream.expires_never();
  co_return !ec;
}

asio::awaitable<void> WaitPeerClosed(tcp::socket& socket) {
  char sink[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) co_return;
  }
}

// The watch's state, shared with its pending wait, which may complete after the watch ended:
// `stopped` then tells the wait to touch nothing.
struct PeerWatch::State : std::enable_shared_from_this<State> {
  static constexpr size_t kKeepLimit = 64 << 10;

  tcp::socket* socket;
  beast::flat_buffer* keep;
  asio::cancellation_signal* gone;
  bool stopped = false;
  bool reset = false;
  bool halfClosed = false;

  void Arm() {
    socket->async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (!ec) self->Readable();
                       });
  }

  // The client is gone: the serving coroutine is cancelled, once.
  void Leave() {
    stopped = true;
    gone->emit(asio::cancellation_type::all);
  }

  void Readable() {
    if (stopped) return;
    try {
      ReadWhatCame();
    } catch (const std::exception&) {
      // Out of memory: the watch ends here, on the loop's handler and not beyond it; what the
      // client sent stays in the socket.
      stopped = true;
    }
  }

  void ReadWhatCame() {
    while (keep->size() < kKeepLimit) {
      auto room = keep->prepare(1024);
      const ssize_t n = ::recv(socket->native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        keep->commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        // Nothing more comes from the client. A client that gives up on its request (a timeout,
        // an abort, a plain close) sends just this, so it counts as leaving, as it does for
        // common HTTP servers and proxies.
        halfClosed = true;
        Leave();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Arm();
        return;
      }
      reset = true;
      Leave();
      return;
    }
    // A client that pipelines this much is not going away; its requests stay unread, not lost.
  }
};

PeerWatch::PeerWatch(tcp::socket& socket, beast::flat_buffer& keep, asio::cancellation_signal& gone)
    : state_(std::make_shared<State>()) {
  state_->socket = &socket;
  state_->keep = &keep;
  state_->gone = &gone;
  state_->Arm();
}

// The pending wait is left to complete on its own, touching nothing. Cancelling it would cost a
// trip round the loop; left, it stays first in the socket's queue of reads, so the connection's
// next read waits behind it for the socket to turn readable instead of first trying a read that
// finds nothing. Both complete on that one event, in order, and the wait holds no bytes.
PeerWatch::~PeerWatch() { state_->stopped = true; }

bool PeerWatch::Gone() const { return state_->reset || state_->halfClosed; }
bool PeerWatch::HalfClosed() const { return state_->halfClosed; }

size_t MemoryReturns() { return MemoryReturn::Get().Returns(); }

}  // namespace zrv::mcp::http
