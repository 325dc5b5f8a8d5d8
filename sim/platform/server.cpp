/*
 * Serves the model over HTTP or TLS and can spoil its answers on request. Accept starts one
 * coroutine per connection on a strand of its own, and Serve there reads requests in turn, sends
 * each through Answer and writes the reply, while a Watch coroutine on the same strand closes the
 * socket when the shared Deadline passes. Answer checks the token and the content type, then goes
 * to the admin paths or to the model, with the current faults applied around the model's answer.
 * Faults are swapped as whole immutable sets, so a request works with one set from start to end.
 */
#include "sim/platform/server.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mcp/http_server.h"
#include "mcp/request_reader.h"
#include "util/json_writer.h"

namespace zrv::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a dropped connection is an ordinary result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr auto kReadTimeout = 30s;  // for a whole request, and for an idle kept-alive connection
const mcp::http::RequestLimits kLimits{.maxBody = 1 << 20,
                                       .maxHead = 16 << 10,
                                       .idle = kReadTimeout,
                                       .head = kReadTimeout,
                                       .body = kReadTimeout,
                                       .write = std::chrono::seconds(30)};
constexpr auto kWriteTimeout = 30s;
constexpr auto kHandshakeTimeout = 10s;
// Redirect appends this to the target and Answer looks for it, so the followed request is not
// redirected a second time.
constexpr std::string_view kHopMarker = "_sim_hop=1";

using Request = mcp::http::Request;
using Clock = std::chrono::steady_clock;

// A connection's time limit: a request must arrive, and an answer be written, before `at`. One
// watchdog per connection keeps it, rather than a timer armed and cancelled around every read
// and write, which would cost system calls on every request.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // The maximum stands for no limit, until the first call of In.
  Clock::time_point at = Clock::time_point::max();
  bool done = false;  // the connection has ended

  // Moves the limit without touching the timer. The watchdog reads the new value when it next
  // wakes, which is what makes this cheap enough for every read and write.
  void In(Clock::duration d) { at = Clock::now() + d; }
};

// Closes the socket once the deadline passes. It runs on the connection's strand, and the
// connection sets done and wakes it before the socket goes away.
asio::awaitable<void> Watch(std::shared_ptr<Deadline> d, tcp::socket* socket) {
  // Armed for second 30 with the limit since moved to 50, it wakes at 30, finds time left and
  // sleeps until 50. done is tested first after each wake, because the socket may be gone by then.
  while (!d->done) {
    if (Clock::now() >= d->at) {
      boost::system::error_code ignored;
      // Closing makes the connection's pending read or write finish with an error, and that ends
      // Serve.
      socket->close(ignored);
      co_return;
    }
    d->timer.expires_at(d->at);
    co_await d->timer.async_wait(kNoThrow);
  }
}

// An answer before it is put into HTTP form. kReset and kOversize choose the special ways of
// writing in Write; oversize is the total body size in bytes and counts in kOversize alone.
struct Reply {
  enum Mode { kNormal, kReset, kOversize };
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = kNormal;
  int64_t oversize = 0;
};

Reply FromAnswer(ApiAnswer a) {
  Reply r{a.status, std::move(a.body)};
  if (!a.allow.empty()) r.headers.emplace_back("Allow", std::move(a.allow));
  return r;
}

Reply Error(unsigned status, std::string_view message) {
  return FromAnswer(ErrorAnswer(status, message));
}

// A request the reader refused, in the platform's words.
Reply Refused(const mcp::Refusal& refusal) {
  // Statuses other than 431 and 413 keep their number but share one text.
  const unsigned status = static_cast<unsigned>(refusal.status);
  if (status == 431) return Error(status, "request head too large");
  if (status == 413) return Error(status, "request body too large");
  return Error(status, "malformed request");
}

// Writes v in the loose answer style of AnswerStyle::kLoose.
void WriteLoose(const json::value& v, std::string& out) {
  if (const auto* o = v.if_object()) {
    out += '{';
    // The separator starts as a space and turns into a comma after the first member. With members
    // in reverse order, {"a":1,"b":[2]} becomes { "b": [ 2 ], "a": 1 }, and an empty object
    // becomes { }.
    const char* sep = " ";
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
      out += sep;
      // Serializing the key adds its quotes and escapes.
      out += json::serialize(it->key());
      out += ": ";
      WriteLoose(it->value(), out);
      sep = ", ";
    }
    out += " }";
  } else if (const auto* a = v.if_array()) {
    out += '[';
    const char* sep = " ";
    for (const auto& e : *a) {
      out += sep;
      WriteLoose(e, out);
      sep = ", ";
    }
    out += " ]";
  } else {
    out += json::serialize(v);
  }
}

// A JSON body in the loose style; anything else as it is.
void Loosen(Reply& r) {
  boost::system::error_code ec;
  const json::value v = json::parse(r.body, ec);
  if (ec) return;
  std::string out;
  out.reserve(r.body.size() + r.body.size() / 4);
  WriteLoose(v, out);
  r.body = std::move(out);
}

// Builds a head by hand for the two replies whose body is not written whole from memory: the reset
// one declares more than it sends, the oversized one is produced in pieces.
std::string Head(unsigned status, std::string_view contentType, uint64_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                     "\r\nServer: zrv-platform-sim\r\nContent-Type: " + std::string(contentType) +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  return head;
}

}  // namespace

// Holds what the server's coroutines share. They run on several threads, so the counters are
// atomic, and faults and tally have a mutex each.
struct Server::Impl {
  Model& model;
  ServerOptions options;
  // Optional so that the destructor can choose when it goes. By declaration order alone it would
  // be destroyed after the counters and mutexes that coroutines use.
  std::optional<asio::io_context> ioc;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptorSlot;
  tcp::acceptor& acceptor;
  // The port really bound, set by Listen; it differs from options.port when that is 0.
  uint16_t port = 0;
  std::vector<std::thread> threads;

  std::mutex faultsMu;
  std::shared_ptr<const Faults> faults;
  std::atomic<bool> faultsOn{false};
  std::atomic<uint64_t> requests{0}, unauthorized{0}, injected{0}, accepted{0};
  std::atomic<size_t> open{0};
  // Requests by the value of options.tallyHeader, at most kTallyValues of them; the rest count
  // under kTallyOther.
  static constexpr size_t kTallyValues = 64;
  static constexpr std::string_view kTallyOther = "(other)";
  std::mutex tallyMu;
  std::map<std::string, uint64_t, std::less<>> tally;

  Impl(Model& m, ServerOptions opts)
      : model(m),
        options(std::move(opts)),
        ioc(std::in_place, std::max(1, options.threads)),
        acceptorSlot(std::in_place, *ioc),
        acceptor(*acceptorSlot),
        faults(std::make_shared<const Faults>(options.faults)),
        faultsOn(!options.faults.None()) {}

  // The threads are stopped and joined first, so no coroutine is running while its frame is
  // destroyed. The acceptor goes before the context it belongs to.
  ~Impl() {
    ioc->stop();
    for (auto& t : threads) t.join();
    // The connections' coroutines are destroyed with the context, while the rest still exists.
    acceptorSlot.reset();
    ioc.reset();
  }

  // Loads the TLS files, binds, and starts the threads last, so a failure returns with nothing
  // running. The destructor then finds no threads to join.
  std::expected<void, std::string> Listen() {
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
      if (options.tlsCert.empty() || options.tlsKey.empty())
        return std::unexpected("--tls-cert and --tls-key go together");
      // From here on, an engaged ssl is what makes Connection do a handshake and BaseURL say
      // https.
      ssl.emplace(asio::ssl::context::tls_server);
      boost::system::error_code ec;
      // With the older protocols switched off, TLS 1.2 is the lowest version accepted.
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
      ssl->use_certificate_chain_file(options.tlsCert, ec);
      if (ec) return std::unexpected("certificate " + options.tlsCert + ": " + ec.message());
      ssl->use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
      if (ec) return std::unexpected("key " + options.tlsKey + ": " + ec.message());
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) return std::unexpected("address " + options.host + ": " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first error when
    // it is reported. reuse_address lets a restarted server bind while old connections linger in
    // TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected("listen on " + endpoint.address().to_string() + ":" +
                             std::to_string(options.port) + ": " + ec.message());
    // Asked of the socket, because with port 0 the system picks a free one.
    port = acceptor.local_endpoint().port();
    // Spawned before the threads start: run() returns as soon as the context has no work, and the
    // accept loop is that work.
    asio::co_spawn(acceptor.get_executor(), Accept(), asio::detached);
    for (int i = 0; i < std::max(1, options.threads); ++i)
      threads.emplace_back([this] { ioc->run(); });
    return {};
  }

  // The lock covers just the copy of the pointer. The set behind it is immutable and stays alive
  // for the caller, even if Store replaces it meanwhile.
  std::shared_ptr<const Faults> Snapshot() {
    std::lock_guard lock(faultsMu);
    return faults;
  }

  // The new set is built outside the lock. Flag and pointer change under it together, so two calls
  // at once cannot leave the flag of one with the faults of the other.
  void Store(Faults f) {
    auto next = std::make_shared<const Faults>(std::move(f));
    std::lock_guard lock(faultsMu);
    faultsOn = !next->None();
    faults = std::move(next);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      // Each connection gets its own strand: with several threads on the context, its coroutine
      // and its watchdog still do not run at the same time.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(*ioc), kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or the like: wait a little rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), 50ms);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      accepted.fetch_add(1, std::memory_order_relaxed);
      // Just this loop raises open, so testing and then adding cannot overshoot the limit. A
      // connection turned away here has already been counted in accepted.
      if (open.load() >= options.maxConnections) continue;  // closed as it goes out of scope
      open.fetch_add(1);
      socket.set_option(tcp::no_delay(true), ec);
      // Taken before the call below, where the socket is moved from in the same argument list and
      // the order of evaluation is not fixed.
      auto ex = socket.get_executor();
      // The completion handler runs however the coroutine ends, so open goes down after an
      // exception too. It drops the exception, which therefore costs this one connection and not
      // the thread.
      asio::co_spawn(ex, Connection(std::move(socket)),
                     [this](std::exception_ptr) { open.fetch_sub(1); });
    }
  }

  asio::awaitable<void> Connection(tcp::socket socket) {
    auto deadline = std::make_shared<Deadline>(socket.get_executor());
    // Marks the end on every way out, exceptions included. The stream goes out of scope just
    // before this, but nothing suspends in between, so the watchdog on the same strand cannot run
    // until done is set.
    struct Ended {
      Deadline& d;
      ~Ended() {
        d.done = true;
        d.timer.cancel();
      }
    } ended{*deadline};
    if (ssl) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl);
      // Comes after the socket has moved into the stream, because the watchdog keeps a pointer to
      // it there. A handshake that fails or takes over 10 seconds ends the connection without an
      // answer.
      Guard(stream, deadline, kHandshakeTimeout);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
      if (!ec) co_await Serve(stream, *deadline);
    } else {
      beast::tcp_stream stream(std::move(socket));
      Guard(stream, deadline, kReadTimeout);
      co_await Serve(stream, *deadline);
    }
  }

  // Sets the first limit before starting the watchdog, which then has a real time to sleep until.
  // The stream must stay where it is from here on.
  template <class Stream>
  static void Guard(Stream& stream, const std::shared_ptr<Deadline>& d, Clock::duration first) {
    d->In(first);
    auto& socket = beast::get_lowest_layer(stream).socket();
    asio::co_spawn(socket.get_executor(), Watch(d, &socket), asio::detached);
  }

  // One pass per request: read, count, delay if told to, answer, write. The loop ends when the
  // peer leaves, a limit passes, a request is refused by the reader or the host check, or the
  // connection is not to be kept alive.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, Deadline& deadline) {
    // Lives outside the loop, so bytes read past one request are still there for the next.
    beast::flat_buffer buffer;
    for (;;) {
      // The product's own reader, with its checks (framing, sizes, times); the limits are ours.
      deadline.In(kReadTimeout);
      mcp::http::ReadResult read = co_await mcp::http::ReadHttpRequest(stream, buffer, kLimits);
      if (!read.request) {
        // A malformed or oversized request is answered, then the connection closes; a peer that
        // went away or took too long is just dropped.
        if (read.refusal) {
          Reply refusal = Refused(*read.refusal);
          co_await Write(stream, deadline, refusal, false);
        }
        break;
      }
      Request msg = std::move(*read.request);
      if (auto fault = mcp::http::HostFault(msg)) {
        Reply refusal = Refused(*fault);
        co_await Write(stream, deadline, refusal, false);
        break;
      }
      // Admin requests count here too, but not in the tally. Requests refused above do not reach
      // this line.
      requests.fetch_add(1, std::memory_order_relaxed);
      if (!options.tallyHeader.empty() && !IsAdmin(msg)) Tally(msg);
      // The faults in force for this request, if any; the usual case takes no lock.
      std::shared_ptr<const Faults> f;
      // Admin requests are left out, so faults can still be read and switched off when every other
      // request fails. f keeps the set alive until this pass ends, while Answer borrows a plain
      // pointer.
      if (faultsOn.load(std::memory_order_relaxed) && !IsAdmin(msg)) f = Snapshot();
      if (f && f->latencyMaxMs > 0) {
        const std::chrono::milliseconds delay(Uniform(f->latencyMinMs, f->latencyMaxMs));
        // The limit has to cover the delay as well, or the watchdog would close the connection
        // during it: a 60 second delay gives 90 seconds.
        deadline.In(delay + kWriteTimeout);
        // A client that leaves meanwhile (it closes or resets its connection, as one that gave
        // up on the request does) ends the exchange at once, as a real server notices on its
        // next read; "connections" in the stats shows it.
        if (co_await PeerLeftDuring(beast::get_lowest_layer(stream).socket(), delay)) break;
      }
      Reply reply = Answer(msg, f.get());
      const bool keepAlive = msg.keep_alive();
      if (reply.mode != Reply::kNormal) {
        // A reset reply returns false and ends the loop; an oversized one may leave the connection
        // open for the next request.
        if (!co_await Write(stream, deadline, reply, keepAlive)) break;
        continue;
      }
      // The usual answer, written here rather than in a coroutine of its own.
      deadline.In(kWriteTimeout);
      auto res = Response(reply, keepAlive);
      auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
      if (wec || !keepAlive) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Waits `delay`; true as soon as the peer closes or resets the connection meanwhile. Bytes that
  // arrive early (a pipelined request) are left unread, and the wait runs its course. A wake with
  // nothing to read (the readiness a request read in the same turn leaves behind) is no sign of
  // either: the wait goes on.
  static asio::awaitable<bool> PeerLeftDuring(tcp::socket& socket,
                                              std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The first expiry is kept, because the timer is cancelled whenever the socket wakes first and
    // must be set to the same moment again.
    const auto until = timer.expiry();
    for (;;) {
      // Waits for whichever comes first and cancels the other. order[0] is the index of the
      // operation that finished first, and 0 is the timer.
      auto [order, timer_ec, wait_ec] =
          co_await asio::experimental::make_parallel_group(
              timer.async_wait(asio::deferred),
              socket.async_wait(tcp::socket::wait_read, asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 0) co_return false;
      if (wait_ec) co_return true;
      char byte;
      // MSG_PEEK leaves the byte for the real reader and MSG_DONTWAIT keeps the thread from
      // blocking. A result of 0 means the peer closed; EAGAIN, EWOULDBLOCK and EINTR mean there
      // was nothing to learn.
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        co_return true;
      }
      timer.expires_at(until);
      // Unread bytes keep the socket readable, so going round again would spin. The rest of the
      // delay is waited out on the timer alone.
      if (n > 0) break;
    }
    co_await timer.async_wait(kNoThrow);
    co_return false;
  }

  // Writes the reply; false when the connection is done.
  template <class Stream>
  asio::awaitable<bool> Write(Stream& stream, Deadline& deadline, Reply& reply, bool keepAlive) {
    auto& tcpStream = beast::get_lowest_layer(stream);
    deadline.In(kWriteTimeout);
    if (reply.mode == Reply::kReset) {
      // The head and half the body, then a reset.
      std::string bytes = Head(reply.status, reply.contentType, reply.body.size()) +
                          reply.body.substr(0, reply.body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
      boost::system::error_code ignored;
      // Lingering for zero seconds makes close send a reset instead of an orderly end. A 100-byte
      // body is declared as 100, and at most 50 bytes of it are sent before that.
      tcpStream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      tcpStream.socket().close(ignored);
      co_return false;
    }
    if (reply.mode == Reply::kOversize) {
      // A valid JSON object of exactly the given size, written a piece at a time.
      const uint64_t size = static_cast<uint64_t>(reply.oversize);
      std::string head = Head(reply.status, reply.contentType, size) + "{\"padding\":\"";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
      const std::string piece(64 << 10, 'x');
      // The count is unsigned, so the size must be at least 14. For 100000 bytes, 99986 are
      // padding, sent as 65536 and then 34450.
      uint64_t left = size - 14;  // minus {"padding":""}
      while (!ec && left > 0) {
        const size_t now = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        // Renewed for each piece: a slow client that keeps reading is not cut off, one that stops
        // for the whole limit is.
        deadline.In(kWriteTimeout);
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(piece, now), kNoThrow);
        left -= now;
      }
      if (!ec)
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer("\"}", 2), kNoThrow);
      co_return !ec && keepAlive;
    }
    auto res = Response(reply, keepAlive);
    auto [ec, n] = co_await http::async_write(stream, res, kNoThrow);
    co_return !ec && keepAlive;
  }

  // Moves the body out of the reply, so a reply can be turned into a response once.
  static http::response<http::string_body> Response(Reply& reply, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    res.set(http::field::server, "zrv-platform-sim");
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    // HTTP allows no body with these statuses, so one that was set, for example by an injected
    // error, is dropped.
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (!bodyless) {
      if (!reply.body.empty()) res.set(http::field::content_type, reply.contentType);
      res.body() = std::move(reply.body);
    }
    res.keep_alive(keepAlive);
    // Has to follow the body, since it derives Content-Length from it.
    res.prepare_payload();
    return res;
  }

  bool Authorized(const Request& msg) const {
    std::string_view value = msg[http::field::authorization];
    // The scheme is compared without regard to case. The length test comes first, so a short or
    // missing header is refused before the prefix is removed.
    if (value.size() < 7 || !beast::iequals(value.substr(0, 7), "Bearer ")) return false;
    value.remove_prefix(7);
    // CRYPTO_memcmp needs equal lengths, hence the size test. Its running time does not depend on
    // where the bytes first differ.
    return value.size() == options.token.size() &&
           CRYPTO_memcmp(value.data(), options.token.data(), value.size()) == 0;
  }

  // Sends the client back to this server with 307, which keeps the method and body of the request
  // when it is followed.
  Reply Redirect(const Request& msg, std::string_view mode) {
    std::string host(msg[http::field::host]);
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    if (mode == "other-host") {
      const std::string name = host.substr(0, host.rfind(':'));
      host = (name == "localhost" ? "127.0.0.1" : "localhost") + std::string(":") +
             std::to_string(port);
    }
    std::string target(msg.target());
    // "/a" becomes "/a?_sim_hop=1" and "/a?x=1" becomes "/a?x=1&_sim_hop=1". Loop mode leaves the
    // marker out, so the followed request can be redirected again.
    if (mode != "loop")
      target += (target.find('?') == std::string::npos ? "?" : "&") + std::string(kHopMarker);
    Reply r{307, ""};
    r.headers.emplace_back("Location", (ssl ? "https://" : "http://") + host + target);
    return r;
  }

  static Reply Injected(const Faults& f) {
    const auto status = static_cast<unsigned>(f.errorStatus);
    if (f.errorBody == "text") {
      Reply r{status, "injected fault\n"};
      r.contentType = "text/plain; charset=utf-8";
      return r;
    }
    if (f.errorBody == "empty") return Reply{status, ""};
    return Error(status, "injected fault");
  }

  void Tally(const Request& msg) {
    std::string_view value;
    if (auto field = msg.find(options.tallyHeader); field != msg.end()) value = field->value();
    std::lock_guard lock(tallyMu);
    auto it = tally.find(value);
    if (it == tally.end()) {
      // A request without the header counts under the empty value. After 64 values, new ones share
      // the catch-all entry; emplace returns it with its count kept if it is already there, so the
      // map holds at most 65.
      it = tally.emplace(tally.size() < kTallyValues ? value : kTallyOther, 0).first;
    }
    ++it->second;
  }

  bool IsAdmin(const Request& msg) const {
    // With the admin option off, these paths go to the model like others, and it answers them with
    // 404.
    return options.admin && msg.target().starts_with("/_sim/");
  }

  // The answer to one request, with the faults f (null: none) applied.
  Reply Answer(const Request& msg, const Faults* f) {
    const std::string_view target = msg.target();
    // The token guards every path, the admin endpoint's too.
    if (!options.token.empty() && !Authorized(msg)) {
      unauthorized.fetch_add(1, std::memory_order_relaxed);
      Reply r = Error(401, "unauthorized");
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
    // A body must say it is JSON: a page elsewhere cannot send one without asking first.
    if (!msg.body().empty() && !mcp::http::IsJSONContentType(msg[http::field::content_type])) {
      return Error(415, "the body must be application/json");
    }
    // The query is cut off, so it plays no part in matching an admin path.
    if (IsAdmin(msg)) return Admin(msg, target.substr(0, target.find('?')));
    if (!f) return Platform(msg);

    if (!f->redirect.empty() && target.find(kHopMarker) == std::string_view::npos &&
        Roll(f->redirectRate)) {
      injected.fetch_add(1, std::memory_order_relaxed);
      return Redirect(msg, f->redirect);
    }
    // Decided before the model is asked: a write that draws an injected error or a redirect has
    // not been carried out.
    if (Roll(f->errorRate)) {
      injected.fetch_add(1, std::memory_order_relaxed);
      return Injected(*f);
    }
    // From here on the model has done its work. A write whose reply is reset, cut or oversized has
    // still taken effect, although the client cannot tell from the reply.
    Reply r = Platform(msg);
    // At most one of the three applies, and a later rate is drawn only when the earlier ones did
    // not hit.
    if (Roll(f->resetRate)) {
      r.mode = Reply::kReset;
    } else if (Roll(f->malformedRate)) {
      // The response is built from the shortened body, so Content-Length is right and what arrives
      // broken is the JSON: 101 bytes become 50.
      r.body.resize(r.body.size() / 2);
    } else if (Roll(f->oversizeRate)) {
      r.mode = Reply::kOversize;
      r.oversize = f->oversizeBytes;
    } else {
      return r;
    }
    injected.fetch_add(1, std::memory_order_relaxed);
    return r;
  }

  // The installation's own answer to a request, in the answer style asked for.
  Reply Platform(const Request& msg) {
    // The views lead into msg, which outlives this synchronous call.
    Reply r = FromAnswer(model.Handle({msg.method_string(), msg.target(), msg.body()}));
    if (options.answerStyle == AnswerStyle::kLoose) Loosen(r);
    return r;
  }

  Reply Admin(const Request& msg, std::string_view path) {
    const auto method = msg.method();
    auto refused = [](std::string allow) {
      Reply r = Error(405, "method not allowed");
      r.headers.emplace_back("Allow", std::move(allow));
      return r;
    };
    if (path == "/_sim/faults") {
      if (method == http::verb::get) return Reply{200, FaultsJson(*Snapshot())};
      if (method == http::verb::delete_) {
        Store(Faults{});
        return Reply{200, FaultsJson(Faults{})};
      }
      if (method != http::verb::put && method != http::verb::patch)
        return refused("GET, PUT, PATCH, DELETE");
      boost::system::error_code ec;
      json::value body = json::parse(msg.body(), ec);
      if (ec || !body.is_object()) return Error(400, "the body must be a JSON object");
      // PUT starts from the defaults, so members left out are cleared; PATCH starts from the
      // faults in force and keeps them.
      Faults next = method == http::verb::put ? Faults{} : *Snapshot();
      // Works on a copy, so a refused body leaves the faults in force as they were. The sim:: is
      // needed because Server has a member of the same name that would be found first.
      if (auto r = sim::SetFaults(next, body.get_object()); !r) return Error(400, r.error());
      Store(next);
      return Reply{200, FaultsJson(next)};
    }
    if (path == "/_sim/reset") {
      if (method != http::verb::post) return refused("POST");
      // Puts back the model alone; faults, counters and the tally carry on.
      model.Reset();
      return Reply{200, "{}"};
    }
    if (path == "/_sim/stats") {
      if (method != http::verb::get) return refused("GET");
      util::JsonWriter w;
      w.BeginObject();
      w.Key("requests");
      // The counters are read one after another while requests go on, so they need not agree
      // exactly. This request is already in the number.
      w.Uint(requests.load());
      w.Key("unauthorized");
      w.Uint(unauthorized.load());
      w.Key("faults_injected");
      w.Uint(injected.load());
      w.Key("connections");
      w.Uint(open.load());
      w.Key("accepted");
      w.Uint(accepted.load());
      if (!options.tallyHeader.empty()) {
        w.Key("tally");
        w.BeginObject();
        std::lock_guard lock(tallyMu);
        for (const auto& [value, n] : tally) {
          w.Key(value);
          w.Uint(n);
        }
        w.EndObject();
      }
      w.EndObject();
      return Reply{200, w.Take()};
    }
    return Error(404, "not found");
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as destroying the unique_ptr to it requires.
Server::~Server() = default;

// When this succeeds the port is bound and the threads are running. The server keeps a reference
// to the model, which must outlive it.
std::expected<std::unique_ptr<Server>, std::string> Server::Start(Model& model,
                                                                  ServerOptions options) {
  auto impl = std::make_unique<Impl>(model, std::move(options));
  if (auto r = impl->Listen(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::BaseURL() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->ssl ? "https://" : "http://") + host + ":" +
         std::to_string(impl_->port);
}

uint16_t Server::Port() const { return impl_->port; }

// Holds for requests that take their faults after this; one already being answered keeps the set
// it has.
void Server::SetFaults(Faults faults) { impl_->Store(std::move(faults)); }

}  // namespace zrv::sim
