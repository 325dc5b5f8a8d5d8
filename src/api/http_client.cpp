#include "api/http_client.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/answer_reader.h"
#include "util/strings.h"

namespace zrv::api {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using util::EqualFold;
using util::ErrorKind;

using detail::AnswerReader;
using detail::HeadParser;
using detail::Hop;
using detail::IsRedirectStatus;
using detail::TrimHeaderSpace;

// "GET" -> "Get", the form error texts name a request by.
std::string MethodLabel(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// The URL as error texts show it: a password in it is masked.
std::string RedactedURL(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  // Unparsed, or with no authority that holds the password (no scheme before it): by its text.
  if (!parsed || !parsed->has_authority()) return util::MaskURLPassword(url);
  if (!parsed->has_password()) return url;
  urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

// "scheme://host:port" of the URL, letter case folded and the scheme's default port filled in;
// empty when the URL does not parse.
std::string OriginOf(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return {};
  std::string origin(parsed->scheme());
  origin.append("://").append(parsed->encoded_host());
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string port(parsed->port());
  if (port.empty()) {
    if (parsed->scheme_id() == urls::scheme::http) port = "80";
    if (parsed->scheme_id() == urls::scheme::https) port = "443";
  }
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  return origin.append(":").append(port);
}

// Erases the headers for which drop(header, bound) holds, `bound` telling whether the header is
// one of the origin's; the origin's range then covers the same headers it did.
template <class Drop>
void EraseHeaders(HttpRequest& request, Drop drop) {
  HeaderFields kept;
  size_t at = 0, count = 0;
  const size_t first = request.originHeadersAt, end = first + request.originHeaders;
  for (size_t i = 0; i < request.headers.size(); ++i) {
    const bool bound = i >= first && i < end;
    if (drop(request.headers[i], bound)) continue;
    if (i < first) ++at;
    if (bound) ++count;
    kept.push_back(std::move(request.headers[i]));
  }
  request.headers = std::move(kept);
  request.originHeadersAt = at;
  request.originHeaders = count;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time while none is below a space or DEL (a bearer token is some hundreds of
  // bytes); from a block that holds one, byte by byte, where a tab passes.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(v, space), v);  // v >= ' '
    if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, del), printable)) != 0xffff) break;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers the transfer layer writes itself from the request; a copy in the header list would
// contradict the framing.
bool IsFramingHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

// A request given up because its caller was cancelled: no answer will come.
util::Error Canceled() { return util::Error(ErrorKind::kPlatformUnreachable, "context canceled"); }

// ---- Where a request goes ----

// A TCP port number in decimal, 1 to 65535.
std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(number);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A URL's user and password as a Basic credential ("Basic dXNlcjpwYXNz").
std::string BasicCredential(const urls::url_view& u) {
  const std::string pair = u.user() + ":" + u.password();
  std::string out((pair.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// What a URL says of where its request goes.
struct Target {
  bool tls = false;
  std::string host;  // a name, or an address without brackets
  unsigned short port = 0;
  std::optional<asio::ip::address> address;  // when the host is an address
  std::string origin;                        // "scheme://host:port", letter case folded
  std::string hostLine;                      // "Host: ...\r\n"
  std::string credential;                    // from the URL's user information, or empty
};

// A URL parsed for its request: where it goes (shared by the URLs of one start) and the request
// target, its path and query as written.
struct Aim {
  std::shared_ptr<const Target> target;
  std::string path;
};

std::expected<Aim, util::Error> ParseTarget(const std::string& url) {
  auto refuse = [&](std::string why) {
    return std::unexpected(util::Error(ErrorKind::kInvalidArgument,
                                       "parse \"" + RedactedURL(url) + "\": " + std::move(why)));
  };
  auto parsed = urls::parse_uri(url);
  if (!parsed) return refuse(parsed.error().message());
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return refuse("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return refuse("no host in URL");
  const unsigned short defaultPort = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const auto port = ParsePort(u.port());
    if (!port) return refuse("invalid port \"" + std::string(u.port()) + "\"");
    t.port = *port;
  } else {
    t.port = defaultPort;
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.address = asio::ip::make_address_v4(u.host_ipv4_address().to_bytes());
      t.host = t.address->to_string();
      break;
    case urls::host_type::ipv6:
      t.address = asio::ip::make_address_v6(u.host_ipv6_address().to_bytes());
      t.host = t.address->to_string();
      break;
    case urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return refuse("unsupported host \"" + std::string(u.encoded_host()) + "\"");
  }
  const std::string host(u.encoded_host());  // brackets kept around an IPv6 address
  t.origin = Lower(std::string(u.scheme()) + "://" + host + ":" + std::to_string(t.port));
  t.hostLine = "Host: " + host;
  if (t.port != defaultPort) t.hostLine.append(":").append(std::to_string(t.port));
  t.hostLine.append("\r\n");
  if (u.has_userinfo()) t.credential = BasicCredential(u);
  Aim aim{std::make_shared<const Target>(std::move(t)),
          u.encoded_path().empty() ? "/" : std::string(u.encoded_path())};
  if (u.has_query()) aim.path.append("?").append(u.encoded_query());
  return aim;
}

// Bytes that every URL parser takes as they are after the authority, which the path and query
// encoders and the path templates write: the unreserved ones, the sub-delimiters they leave as
// they are, "/", "?", ":", "@", and a "%" with two hex digits.
constexpr std::array<bool, 256> kPlainURLByte = util::AlnumAnd("-._~/?&=+$:@");

bool IsPlainURLTail(std::string_view tail) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if (kPlainURLByte[static_cast<unsigned char>(c)]) continue;
    if (c != '%' || i + 2 >= tail.size() || !hex(tail[i + 1]) || !hex(tail[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The parse of a URL's first `start` bytes (ending in "/", with no query or fragment), when many
// requests share that start and the rest of the URL is plain bytes: the rest is then the rest of
// the path and the query as they stand, which is what parsing the whole URL gives. The start is
// parsed once per thread. Null when the URL is not such a start and tail, or the start does not
// parse (the whole parse then says why).
const Aim* SharedStart(const std::string& url, size_t start) {
  if (start == 0 || start > url.size() || url[start - 1] != '/') return nullptr;
  const std::string_view shared(url.data(), start);
  if (shared.find_first_of("?#") != std::string_view::npos ||
      !IsPlainURLTail(std::string_view(url).substr(start))) {
    return nullptr;
  }
  thread_local std::string lastStart;
  thread_local Aim last;
  if (!last.target || lastStart != shared) {
    auto parsed = ParseTarget(std::string(shared));
    if (!parsed) return nullptr;
    last = std::move(*parsed);
    lastStart.assign(shared);
  }
  return &last;
}

// ParseTarget's answer, from the shared start's parse where there is one.
std::expected<Aim, util::Error> TargetOf(const std::string& url, size_t start) {
  const Aim* shared = SharedStart(url, start);
  if (!shared) return ParseTarget(url);
  const std::string_view tail = std::string_view(url).substr(start);
  Aim aim{shared->target, std::string()};
  aim.path.reserve(shared->path.size() + tail.size());
  aim.path.append(shared->path).append(tail);
  return aim;
}

// ---- Connections ----

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

std::atomic<size_t> lookupCount{0}, openedCount{0}, resumedCount{0};

// The limit of one exchange, and its text in faults.
struct Deadline {
  bool limited = false;
  Clock::time_point at = Clock::time_point::max();
  std::chrono::nanoseconds limit{0};

  std::string TimedOut() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return "timed out after " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
  }
};

util::Error Unreachable(std::string text) {
  return util::Error(ErrorKind::kPlatformUnreachable, std::move(text));
}

// A "host:port:address[,address]..." entry; none when it is not that plain.
struct Override {
  std::string host;
  unsigned short port = 0;
  std::vector<asio::ip::address> addresses;
};

std::optional<Override> ParseOverride(std::string_view entry) {
  const size_t first = entry.find(':');
  const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
  if (first == 0 || second == std::string_view::npos) return std::nullopt;
  Override o;
  o.host = entry.substr(0, first);
  const auto port = ParsePort(entry.substr(first + 1, second - first - 1));
  if (!port) return std::nullopt;
  o.port = *port;
  std::string_view rest = entry.substr(second + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (one.size() >= 2 && one.front() == '[' && one.back() == ']') {
      one = one.substr(1, one.size() - 2);
    }
    ErrorCode bad;
    auto address = asio::ip::make_address(one, bad);
    if (bad) return std::nullopt;
    o.addresses.push_back(address);
  }
  if (o.addresses.empty()) return std::nullopt;
  return o;
}

}  // namespace

// Per HttpClient: the settings its connections use, and the one TLS context of those settings,
// made when the first https connection needs it and kept for the client's lifetime. Each event
// loop keeps the connection pool for them (see Loop); this holds no connection.
struct HttpClient::Shared {
  bool insecureSkipVerify = false;
  size_t maxIdleConnections = kMaxIdleConnections;
  std::chrono::nanoseconds maxIdleAge = kMaxIdleConnectionAge;
  std::shared_ptr<x509_store_st> roots;
  std::vector<Override> overrides;

  std::once_flag tlsMade;
  std::optional<asio::ssl::context> tls;
  std::string tlsFault;  // why the context could not be made

  // The last session each origin's server gave, to resume on the next connection there.
  std::mutex sessionsMu;
  std::unordered_map<std::string, SSL_SESSION*> sessions;

  ~Shared() {
    for (auto& [origin, session] : sessions) SSL_SESSION_free(session);
  }

  asio::ssl::context* Tls();
  void Keep(const std::string& origin, SSL_SESSION* session) {
    std::lock_guard lock(sessionsMu);
    // Redirects may name any number of origins: past a few dozen, the sessions start over.
    if (sessions.size() >= 64 && !sessions.contains(origin)) {
      for (auto& [kept, old] : sessions) SSL_SESSION_free(old);
      sessions.clear();
    }
    SSL_SESSION*& slot = sessions[origin];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
  }
  // The session to resume at the origin, with a reference of the caller's; or null.
  SSL_SESSION* Session(const std::string& origin) {
    std::lock_guard lock(sessionsMu);
    auto it = sessions.find(origin);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
};

namespace {

// Turns for the steps of TLS handshakes on one loop. The steps that make and take a key exchange
// cost the client 0.4 ms of CPU a handshake with X25519, 1.6 ms with P-384, and a burst of new
// connections readies hundreds of them at once: run as they come, they fill the reactor's passes
// (up to 128 ready handlers each), and everything else on the loop (requests arriving, answers
// to read) waits behind them, a tenth of a second a pass. Queued here instead, they run in slices
// of about a millisecond, each slice posted behind what the loop has ready meanwhile; steps of
// handshakes under way go before first steps, so that the connections begun first are ready first.
// Nothing bounds how many handshakes are under way, so a platform far away (where a handshake waits
// on the network, not on the CPU) opens as many connections at once as before.
class HandshakeTurns {
 public:
  using Step = std::move_only_function<void()>;

  // Queues a step: a first one (the client's hello, with its key share) or the next one of a
  // handshake under way. The first call names the executor that runs the slices.
  void Queue(const asio::any_io_executor& ex, bool first, Step step) {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the loop is shutting down: the step is dropped with its handler
    (first ? firsts_ : nexts_).push_back(std::move(step));
    if (!ex_) ex_ = ex;
    if (!posted_) Post();
  }

  // Destroys the queued steps (their handlers hold the handshakes' coroutines), as the loop's
  // shutdown destroys every other pending handler.
  void Close() {
    std::deque<Step> firsts, nexts;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      firsts.swap(firsts_);
      nexts.swap(nexts_);
    }
  }

 private:
  static constexpr std::chrono::microseconds kSlice{1000};

  void Post() {
    posted_ = true;
    asio::post(ex_, [this] { Run(); });
  }

  void Run() {
    const auto until = std::chrono::steady_clock::now() + kSlice;
    std::unique_lock lock(mu_);
    while (!nexts_.empty() || !firsts_.empty()) {
      if (std::chrono::steady_clock::now() >= until) {
        Post();
        return;
      }
      std::deque<Step>& from = nexts_.empty() ? firsts_ : nexts_;
      Step step = std::move(from.front());
      from.pop_front();
      lock.unlock();
      try {
        step();
      } catch (...) {
        lock.lock();
        Post();  // the steps after it still get their turns
        throw;
      }
      lock.lock();
    }
    posted_ = false;
  }

  std::mutex mu_;
  asio::any_io_executor ex_;
  std::deque<Step> firsts_, nexts_;
  bool posted_ = false;
  bool closed_ = false;
};

// The TCP stream under a TLS stream. While a handshake that takes turns is under way, each read
// it makes completes through the loop's turns, as the TLS engine does the handshake's next step
// in that completion; a read that fails (a close, the time limit, a cancellation) completes at
// once. Afterwards reads and writes go straight to the TCP stream.
class TurnStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit TurnStream(const asio::any_io_executor& ex) : next_(ex) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // Reads take turns on `turns` until called with null.
  void TakeTurns(HandshakeTurns* turns) { turns_ = turns; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    return next_.socket().read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, ErrorCode& ec) {
    return next_.socket().write_some(buffers, ec);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!turns_) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          // The read keeps the handler's executor and cancellation slot; only the call waits.
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          next_.async_read_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [turns = turns_, ex, loop = next_.get_executor(),
                                                    handler = std::move(handler)](
                                                       ErrorCode ec, size_t n) mutable {
                       if (ec) {
                         std::move(handler)(ec, n);
                         return;
                       }
                       turns->Queue(loop, false, [ex, n, handler = std::move(handler)]() mutable {
                         asio::dispatch(ex, [n, handler = std::move(handler)]() mutable {
                           std::move(handler)(ErrorCode(), n);
                         });
                       });
                     })));
        },
        token, buffers);
  }

 private:
  beast::tcp_stream next_;
  HandshakeTurns* turns_ = nullptr;
};

// Waits for a turn to start a handshake (to make the client's hello and its key share).
asio::awaitable<void> FirstTurn(HandshakeTurns& turns) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&turns, ex](auto handler) {
        auto to = asio::get_associated_executor(handler, ex);
        turns.Queue(ex, true, [to, handler = std::move(handler)]() mutable {
          asio::dispatch(to, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// One kept-alive connection to the platform: a TCP stream, with a TLS stream over it for https.
// Used by one exchange at a time; while idle it belongs to its loop's pool.
struct Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<TurnStream>> tls;
  beast::flat_buffer buffer;  // what was read and not parsed yet
  std::string origin;
  std::weak_ptr<HttpClient::Shared> owner;  // where its TLS sessions go
  bool reused = false;                      // an exchange before this one ended well on it
  Clock::time_point idleSince;

  beast::tcp_stream& Tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Closes it. A connection that ended well (`clean`: its last exchange did, or it was idle) keeps
  // its TLS session resumable; OpenSSL drops the session of one that broke off.
  void Close(bool clean = false) {
    if (tls && clean)
      SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    ErrorCode ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();  // a pending operation ends as aborted
  }

  // Whether the platform has closed it (or sent what nobody asked for) while it was idle.
  bool Dead() {
    char byte;
    const ssize_t n = ::recv(Tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0 || !tls) return true;
    // TLS records may be no data at all: a TLS 1.3 server sends its session tickets after the
    // handshake, and they wait unread on a connection that no exchange has used yet. Reading
    // them (without waiting) tells tickets from an answer nobody asked for or a close.
    ErrorCode ec;
    Tcp().socket().non_blocking(true, ec);
    if (ec) return true;
    const size_t got = tls->read_some(asio::buffer(&byte, 1), ec);
    ErrorCode ignored;
    Tcp().socket().non_blocking(false, ignored);
    return got > 0 || ec != asio::error::would_block;
  }
};

// The ex_data slot of an SSL object that points to its Connection.
int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each session a server gives (in TLS 1.3, after the handshake); it is kept
// for the next connection to that origin.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (!conn) return 0;
  auto owner = conn->owner.lock();
  if (!owner) return 0;
  owner->Keep(conn->origin, session);
  return 1;  // the reference is ours now
}

}  // namespace

asio::ssl::context* HttpClient::Shared::Tls() {
  std::call_once(tlsMade, [this] {
    try {
      tls.emplace(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
      tlsFault = e.what();
      return;
    }
    SSL_CTX* ctx = tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (insecureSkipVerify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (roots) {
        SSL_CTX_set1_cert_store(ctx, roots.get());
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();  // no system roots: nothing verifies, which each handshake reports
      }
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &OnNewSession);
  });
  return tls ? &*tls : nullptr;
}

namespace {

// The io_context behind an executor, when it is one.
asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  return nullptr;
}

// A request that found no idle connection: it opens one, and takes whichever comes first, that
// one or a connection another request hands back meanwhile (the other is kept for the next
// request). A few requests past what the pool holds then wait on no handshake when a connection
// comes back sooner (a platform slow to accept, or far away).
//
// Only while few connections are being opened in the pool (kRacingOpens). A burst far past what
// the pool holds needs as many connections as it has requests in flight; each request then
// waits for the one it opened, so that when the burst ends the pool holds that many. Were they
// to take connections handed back, the burst would end sooner (by about half, when the
// handshakes are what the loop's CPU waits on), with the rest of its connections still being
// opened: a burst that comes next would find too few and wait on those handshakes, and on a
// handed-back connection's whole exchange besides.
constexpr size_t kRacingOpens = 8;

class Race final : public std::enable_shared_from_this<Race> {
 public:
  using Result = std::expected<std::shared_ptr<Connection>, util::Error>;

  // Settles the race with `result`; false when it was settled already.
  bool Settle(Result result) {
    std::unique_lock lock(mu_);
    if (settled_) return false;
    settled_ = true;
    result_ = std::move(result);
    auto wake = std::move(wake_);
    lock.unlock();
    if (wake) wake();
    return true;
  }

  // Waits until the race is settled, and takes its result. Cancelling the caller settles it as
  // cancelled, and the exchange's time limit as timed out (the connection being opened may wait
  // for its handshake's turns meanwhile).
  asio::awaitable<Result> Outcome(const Deadline& deadline) {
    std::optional<asio::steady_timer> limit;
    if (deadline.limited) {
      limit.emplace(co_await asio::this_coro::executor, deadline.at);
      limit->async_wait([race = weak_from_this(), text = deadline.TimedOut()](const ErrorCode& ec) {
        if (auto self = race.lock(); self && !ec) self->Settle(std::unexpected(Unreachable(text)));
      });
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          std::unique_lock lock(mu_);
          auto deliver = [handler = std::move(handler), work = std::move(work), slot]() mutable {
            asio::post(work.get_executor(), [handler = std::move(handler), slot]() mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)();
            });
          };
          if (settled_) {
            lock.unlock();
            deliver();
            return;
          }
          wake_ = std::move(deliver);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type type) {
              if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) !=
                  asio::cancellation_type::none) {
                Settle(std::unexpected(Canceled()));
              }
            });
          }
        },
        asio::use_awaitable);
    if (limit) limit->cancel();
    std::lock_guard lock(mu_);
    co_return std::move(result_);
  }

 private:
  std::mutex mu_;
  bool settled_ = false;
  Result result_ = std::unexpected(Canceled());
  std::move_only_function<void()> wake_;
};

// Idle connections of one client's settings on one loop, by origin, the most recently used
// last. While any is idle, a sweep once a second closes those the platform has closed (as
// servers with a keep-alive limit do) and those unused for the client's idle age; a connection
// taken for a request that is not sent again (anything but a GET or HEAD) is checked once more.
// On an io_context the sweep's timer does not count as the loop's work, so that a loop with
// nothing else to do still ends.
class Pool final : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, const std::shared_ptr<const HttpClient::Shared>& owner)
      : ex_(std::move(ex)),
        io_(IoContextOf(ex_)),
        owner_(owner),
        maxIdle_(owner->maxIdleConnections),
        maxIdleAge_(std::chrono::duration_cast<Clock::duration>(owner->maxIdleAge)),
        sweep_(ex_) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }
  bool Orphaned() const { return owner_.expired(); }
  bool For(const std::shared_ptr<const HttpClient::Shared>& s) const {
    return !owner_.owner_before(s) && !s.owner_before(owner_);
  }

  // An idle connection to the origin, or null. With `check`, one the platform has closed since
  // the last sweep is let go (a system call); without, a request that finds it closed is sent
  // again on a new one.
  std::shared_ptr<Connection> Take(const std::string& origin, bool check) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      std::shared_ptr<Connection> conn = std::move(list.back());
      list.pop_back();
      --idleCount_;
      if (check && conn->Dead()) {
        conn->Close(true);
        continue;
      }
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }

  // A request that found no idle connection to the origin and opens one, until its race is
  // settled. While fewer than kRacingOpens connections are being opened in the pool, it takes a
  // connection handed back before its own is open; past that it waits for its own.
  void Wait(const std::string& origin, const std::shared_ptr<Race>& race) {
    std::lock_guard lock(mu_);
    const bool racing = opening_++ < kRacingOpens;
    auto& list = racing ? waiting_[origin] : opening_races_;
    // Races settled otherwise leave their places here; they go as the list grows.
    if (list.size() >= 64 && list.size() % 64 == 0) {
      std::erase_if(list, [](const std::weak_ptr<Race>& w) { return w.expired(); });
    }
    list.push_back(race);
  }

  // A connection opened for a request (or the fault that ended it) is there.
  void Opened() {
    std::lock_guard lock(mu_);
    --opening_;
  }

  // Keeps a connection whose exchange ended well (or that was opened for a request that took
  // another) for the next request: one waiting for it, or an idle one.
  void Put(std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(conn->origin); it != waiting_.end()) {
      auto& list = it->second;
      while (!list.empty()) {
        std::shared_ptr<Race> race = list.front().lock();
        list.pop_front();
        if (!race) continue;
        conn->reused = true;
        if (race->Settle(conn)) {
          if (list.empty()) waiting_.erase(it);
          return;
        }
      }
      waiting_.erase(it);
    }
    if (closed_ || idleCount_ >= maxIdle_) {
      conn->Close(true);
      return;
    }
    conn->Tcp().expires_never();
    conn->idleSince = Clock::now();
    if (conn->buffer.capacity() > 0 && conn->buffer.size() == 0) conn->buffer.shrink_to_fit();
    idle_[conn->origin].push_back(std::move(conn));
    ++idleCount_;
    if (!sweeping_) ArmSweep();
  }

  // Closes the idle connections, and ends the waits of the requests that wait for one (their
  // handlers hold them: a wait left alone at the loop's end would never be freed).
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [origin, list] : idle_) {
      for (auto& conn : list) conn->Close(true);
    }
    idle_.clear();
    idleCount_ = 0;
    for (auto& [origin, list] : waiting_) {
      for (auto& waiter : list) {
        if (auto race = waiter.lock()) race->Settle(std::unexpected(Canceled()));
      }
    }
    waiting_.clear();
    for (auto& waiter : opening_races_) {
      if (auto race = waiter.lock()) race->Settle(std::unexpected(Canceled()));
    }
    opening_races_.clear();
    sweep_.cancel();
  }

 private:
  void ArmSweep() {
    sweeping_ = true;
    sweep_.expires_after(std::chrono::seconds(1));
    sweep_.async_wait([self = weak_from_this(), io = io_](const ErrorCode& ec) {
      // Counted again first thing, as the loop counts this handler's end as work done.
      if (io) io->get_executor().on_work_started();
      if (ec) return;
      if (auto pool = self.lock()) pool->Sweep();
    });
    // The wait does not hold the loop up.
    if (io_) io_->get_executor().on_work_finished();
  }

  void Sweep() {
    std::lock_guard lock(mu_);
    sweeping_ = false;
    if (closed_) return;
    const Clock::time_point oldest = Clock::now() - maxIdleAge_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      const size_t before = list.size();
      std::erase_if(list, [&](const std::shared_ptr<Connection>& conn) {
        if (conn->idleSince > oldest && !conn->Dead()) return false;
        conn->Close(true);
        return true;
      });
      idleCount_ -= before - list.size();
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    if (idleCount_ > 0) ArmSweep();
  }

  asio::any_io_executor ex_;
  asio::io_context* io_;
  std::weak_ptr<const HttpClient::Shared> owner_;
  const size_t maxIdle_;
  const Clock::duration maxIdleAge_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  size_t idleCount_ = 0;
  std::unordered_map<std::string, std::deque<std::weak_ptr<Race>>> waiting_;  // racing
  std::deque<std::weak_ptr<Race>> opening_races_;  // waiting for their own connection only
  size_t opening_ = 0;                             // connections being opened
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
};

// The platform connections of one event loop: a pool per client settings, and the host-name
// lookups of the last minute. When the loop's context shuts down, idle connections close, and
// exchanges still in flight end with their callers' handlers, which the context destroys.
class Loop final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Loop(asio::execution_context& context) : service(context) {}

  // The loop of the executor's context. The first call makes it after the reactor and the timer
  // service, so that those shut down after it: closing connections still releases descriptors
  // and cancels timers.
  static Loop& Of(const asio::any_io_executor& ex) {
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<Loop>(context)) {
      tcp::socket socket(ex);
      asio::steady_timer timer(ex);
    }
    return asio::use_service<Loop>(context);
  }

  // The pool of the settings on this loop; pools of settings that are gone go with them.
  std::shared_ptr<Pool> PoolFor(const std::shared_ptr<const HttpClient::Shared>& s,
                                const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (pools_.size() > 1 || (!pools_.empty() && pools_.begin()->second->Orphaned())) {
      for (auto it = pools_.begin(); it != pools_.end();) {
        if (it->second->Orphaned()) {
          it->second->Close();
          it = pools_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::shared_ptr<Pool>& pool = pools_[s.get()];
    if (!pool || !pool->For(s)) {
      if (pool) pool->Close();
      asio::io_context* io = IoContextOf(ex);
      pool = std::make_shared<Pool>(io ? asio::any_io_executor(io->get_executor()) : ex, s);
    }
    return pool;
  }

  std::optional<std::vector<tcp::endpoint>> Looked(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = lookups_.find(key);
    if (it == lookups_.end()) return std::nullopt;
    if (it->second.until <= Clock::now()) {
      lookups_.erase(it);
      return std::nullopt;
    }
    return it->second.endpoints;
  }

  void Remember(const std::string& key, std::vector<tcp::endpoint> endpoints) {
    std::lock_guard lock(mu_);
    if (lookups_.size() >= 256) lookups_.clear();
    lookups_[key] = {std::move(endpoints), Clock::now() + std::chrono::seconds(60)};
  }

  // Whether the caller is to look the name up: false while another exchange of this loop does.
  bool StartLooking(const std::string& key) {
    std::lock_guard lock(mu_);
    return looking_.insert(key).second;
  }
  void DoneLooking(const std::string& key) {
    std::lock_guard lock(mu_);
    looking_.erase(key);
  }

  HandshakeTurns& Turns() { return turns_; }

 private:
  struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    Clock::time_point until;
  };

  void shutdown() override {
    std::unordered_map<const HttpClient::Shared*, std::shared_ptr<Pool>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (auto& [owner, pool] : pools) pool->Close();
    turns_.Close();
  }

  HandshakeTurns turns_;
  std::mutex mu_;
  std::unordered_map<const HttpClient::Shared*, std::shared_ptr<Pool>> pools_;
  std::unordered_map<std::string, Lookup> lookups_;
  std::unordered_set<std::string> looking_;  // names being looked up
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Starts a host-name lookup with every signal blocked, as it may start the loop's lookup thread,
// which must not take the process's signals. Cancelling the caller cancels the lookup.
struct StartLookup {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<tcp::resolver> resolver, std::string host,
                  std::string port) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<tcp::resolver>(resolver)](asio::cancellation_type) {
        if (auto r = weak.lock()) r->cancel();
      });
    }
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    resolver->async_resolve(host, port, std::move(handler));
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
};

bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Where a connection to the target goes: its address, a test's override, or the host name's
// addresses (looked up once a minute per loop).
asio::awaitable<std::expected<std::vector<tcp::endpoint>, util::Error>> Endpoints(
    Loop& loop, const HttpClient::Shared& s, const Target& t, const Deadline& deadline) {
  std::vector<tcp::endpoint> out;
  if (t.address) {
    out.emplace_back(*t.address, t.port);
    co_return out;
  }
  for (const auto& o : s.overrides) {
    if (o.port != t.port || !EqualFold(o.host, t.host)) continue;
    for (const auto& address : o.addresses) out.emplace_back(address, t.port);
    co_return out;
  }
  const std::string key = Lower(t.host) + ":" + std::to_string(t.port);
  auto ex = co_await asio::this_coro::executor;
  // One lookup of a name at a time per loop: a burst of requests to a name not looked up yet
  // would otherwise queue as many lookups on the loop's one lookup thread. The others look at
  // the answers every millisecond meanwhile.
  for (;;) {
    if (auto known = loop.Looked(key)) co_return std::move(*known);
    if (loop.StartLooking(key)) break;
    asio::steady_timer later(ex, std::chrono::milliseconds(1));
    co_await later.async_wait(kTuple);
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(Canceled());
    }
    if (deadline.limited && Clock::now() >= deadline.at) {
      co_return std::unexpected(Unreachable(deadline.TimedOut()));
    }
  }
  struct Looking {
    Loop& loop;
    const std::string& key;
    ~Looking() { loop.DoneLooking(key); }
  } looking{loop, key};

  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex);
  if (deadline.limited) {
    timer.expires_at(deadline.at);
    timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const ErrorCode& ec) {
      if (auto r = weak.lock(); r && !ec) r->cancel();
    });
  }
  lookupCount.fetch_add(1, std::memory_order_relaxed);
  auto [ec, results] =
      co_await asio::async_initiate<decltype(kTuple), void(ErrorCode, tcp::resolver::results_type)>(
          StartLookup{}, kTuple, resolver, t.host, std::to_string(t.port));
  timer.cancel();
  if (Cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(Canceled());
  if (ec == asio::error::operation_aborted && deadline.limited && Clock::now() >= deadline.at) {
    co_return std::unexpected(Unreachable(deadline.TimedOut()));
  }
  if (ec || results.empty()) {
    co_return std::unexpected(
        Unreachable("lookup " + t.host + ": " + (ec ? ec.message() : "no address")));
  }
  for (const auto& r : results) out.push_back(r.endpoint());
  loop.Remember(key, out);
  co_return out;
}

void SetExpiry(beast::tcp_stream& s, const Deadline& deadline) {
  if (deadline.limited) {
    s.expires_at(deadline.at);
  } else {
    s.expires_never();
  }
}

// The text of a TLS handshake's fault: OpenSSL's reason, and why the certificate was refused.
std::string HandshakeFault(const ErrorCode& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: ";
  const char* reason = nullptr;
  if (ec.category() == asio::error::get_ssl_category()) {
    reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  }
  text.append(reason ? std::string(reason) : ec.message());
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    text.append(" (").append(X509_verify_cert_error_string(verified)).append(")");
  return text;
}

// Opens a connection to the target: lookup, connect (each address in turn), and for https the
// TLS handshake, with SNI and the host name or address verified against the certificate's
// subjectAltName.
asio::awaitable<std::expected<std::shared_ptr<Connection>, util::Error>> Open(
    Loop& loop, const std::shared_ptr<HttpClient::Shared>& s, const Pool& pool, const Target& t,
    const Deadline& deadline, HandshakeTurns* turns = nullptr) {
  auto endpoints = co_await Endpoints(loop, *s, t, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  auto conn = std::make_shared<Connection>();
  conn->origin = t.origin;
  conn->owner = s;
  if (t.tls) {
    asio::ssl::context* ctx = s->Tls();
    if (!ctx) co_return std::unexpected(Unreachable("TLS setup failed: " + s->tlsFault));
    conn->tls.emplace(pool.executor(), *ctx);
  } else {
    conn->plain.emplace(pool.executor());
  }
  beast::tcp_stream& tcp = conn->Tcp();
  SetExpiry(tcp, deadline);
  auto [ec, to] = co_await tcp.async_connect(*endpoints, kTuple);
  if (Cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(Canceled());
  if (ec == beast::error::timeout) co_return std::unexpected(Unreachable(deadline.TimedOut()));
  if (ec) {
    co_return std::unexpected(Unreachable("connect to " + t.host + " port " +
                                          std::to_string(t.port) + ": " + ec.message()));
  }
  ErrorCode ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);
  openedCount.fetch_add(1, std::memory_order_relaxed);
  if (!t.tls) co_return conn;

  SSL* ssl = conn->tls->native_handle();
  SSL_set_ex_data(ssl, ConnectionIndex(), conn.get());
  if (!t.address) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  if (!s->insecureSkipVerify) {
    if (t.address) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      // The names of the subjectAltName only: a certificate that names its host only as its
      // common name is refused, as every current TLS client does.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      SSL_set1_host(ssl, t.host.c_str());
    }
  }
  if (SSL_SESSION* session = s->Session(t.origin)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  TurnStream& under = conn->tls->next_layer();
  if (turns) {
    under.TakeTurns(turns);
    co_await FirstTurn(*turns);
    if (deadline.limited && Clock::now() >= deadline.at) {
      co_return std::unexpected(Unreachable(deadline.TimedOut()));
    }
  }
  SetExpiry(tcp, deadline);
  auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  under.TakeTurns(nullptr);
  if (Cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(Canceled());
  if (hec == beast::error::timeout) co_return std::unexpected(Unreachable(deadline.TimedOut()));
  if (hec) co_return std::unexpected(Unreachable(HandshakeFault(hec, ssl)));
  if (SSL_session_reused(ssl)) resumedCount.fetch_add(1, std::memory_order_relaxed);
  co_return conn;
}

// How one request went on one connection.
struct Talk {
  std::optional<util::Error> fault;     // no final answer head: why
  std::optional<util::Error> brokeOff;  // the final answer's body did not arrive whole: why
  bool silent = false;                  // the connection ended before any byte of an answer came
  bool wrote = false;                   // the whole request went out
  bool keep = false;                    // the connection may serve the next exchange
};

// The text of a read or write fault on a connection.
std::string ConnectionFault(const ErrorCode& ec, const Deadline& deadline) {
  if (ec == beast::error::timeout) return deadline.TimedOut();
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "connection closed before the answer";
  }
  if (ec == beast::http::error::partial_message) return "connection closed mid-answer";
  if (ec == beast::http::error::header_limit) return "answer head too large";
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
    return "bad answer: " + ec.message();
  }
  return "connection fault: " + ec.message();
}

// Reads one answer head (and for a final answer its body) into the parser: what the buffer holds
// first, then reads of 4 KiB, twice as wide each time a read fills what it was given, up to
// 64 KiB. The error codes are those of Beast's own reads: end_of_stream for a connection that
// ends before anything, partial_message for one that ends mid-answer.
template <class Stream>
asio::awaitable<ErrorCode> ReadAnswer(Stream& stream, beast::flat_buffer& buffer,
                                      HeadParser& parser, size_t& want) {
  for (;;) {
    if (parser.is_done()) co_return ErrorCode();
    if (buffer.size() > 0) {
      ErrorCode ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != beast::http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kTuple);
    buffer.commit(n);
    if (n == want && want < (64u << 10)) want *= 2;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (buffer.size() > 0) continue;  // what came before the end is parsed first
      if (!parser.got_some()) co_return beast::http::error::end_of_stream;
      ErrorCode end;
      parser.put_eof(end);  // an answer that runs until the connection ends, or one cut short
      co_return end;
    }
    if (ec) co_return ec;
  }
}

// Sends the request on the connection and reads its answer into the reader.
template <class Stream>
asio::awaitable<Talk> Converse(Stream& stream, Connection& conn, const std::string& head,
                               const std::optional<std::string>& body, bool noBody,
                               AnswerReader& answer, const Deadline& deadline) {
  Talk talk;
  SetExpiry(conn.Tcp(), deadline);
  const std::array<asio::const_buffer, 2> request = {
      asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer()};
  auto [wec, written] = co_await asio::async_write(stream, request, kTuple);
  if (Cancelled(co_await asio::this_coro::cancellation_state)) {
    talk.fault = Canceled();
    co_return talk;
  }
  if (wec) {
    talk.fault = Unreachable(ConnectionFault(wec, deadline));
    talk.silent = true;
    co_return talk;
  }
  talk.wrote = true;
  bool first = true;
  size_t want = 4u << 10;
  for (;;) {
    HeadParser parser(answer, noBody);
    const ErrorCode rec = co_await ReadAnswer(stream, conn.buffer, parser, want);
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      talk.fault = Canceled();
      co_return talk;
    }
    if (rec && answer.stoppedEarly()) break;  // the reader has what it wants
    if (rec) {
      if (answer.headersDone() && !parser.Interim()) {
        talk.brokeOff = Unreachable(ConnectionFault(rec, deadline));
        co_return talk;
      }
      talk.silent = first && !parser.got_some();
      talk.fault = Unreachable(ConnectionFault(rec, deadline));
      co_return talk;
    }
    first = false;
    if (!parser.Interim()) {
      talk.keep = parser.keep_alive() && conn.buffer.size() == 0;
      break;
    }
  }
  co_return talk;
}

// Opens a connection for a request's race: the request takes it if nothing came first;
// otherwise the pool keeps it. A fault settles the race only while it is open. Its handshake
// takes turns on the loop (a request sent again opens its new connection itself, without).
asio::awaitable<void> OpenFor(Loop& loop, std::shared_ptr<HttpClient::Shared> s,
                              std::shared_ptr<Pool> pool, Target target, Deadline deadline,
                              std::shared_ptr<Race> race) {
  struct Counted {
    Pool& pool;
    ~Counted() { pool.Opened(); }
  };
  std::optional<Counted> counted(std::in_place, *pool);
  auto opened = co_await Open(loop, s, *pool, target, deadline, &loop.Turns());
  counted.reset();
  if (!opened) {
    race->Settle(std::unexpected(std::move(opened.error())));
    co_return;
  }
  std::shared_ptr<Connection> conn = std::move(*opened);
  if (!race->Settle(conn)) pool->Put(std::move(conn));
}

// One request on a connection of the loop's pool (or a new one), and its answer. A request that
// finds its kept connection closed before any byte of an answer is sent again once on a new
// connection, when it is a GET or HEAD or did not go out whole.
asio::awaitable<std::expected<Hop, util::Error>> Exchange(
    std::shared_ptr<HttpClient::Shared> s, const Target& target, const std::string& method,
    const std::string& head, const std::optional<std::string>& body, const AnswerReading& reading,
    const Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  Loop& loop = Loop::Of(ex);
  std::shared_ptr<Pool> pool = loop.PoolFor(s, ex);
  const bool noBody = method == "HEAD";
  // Only a GET or HEAD is sent again when its kept connection turns out closed: anything else
  // checks the connection first.
  const bool again = method == "GET" || method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn = attempt == 0 ? pool->Take(target.origin, !again) : nullptr;
    if (!conn && attempt == 0) {
      auto race = std::make_shared<Race>();
      pool->Wait(target.origin, race);
      asio::co_spawn(pool->executor(), OpenFor(loop, s, pool, target, deadline, race),
                     asio::detached);
      auto got = co_await race->Outcome(deadline);
      if (!got) co_return std::unexpected(std::move(got.error()));
      conn = std::move(*got);
    } else if (!conn) {
      auto opened = co_await Open(loop, s, *pool, target, deadline);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      conn = std::move(*opened);
    }
    AnswerReader answer(reading);
    // (Two statements: g++ 12 destroys the result of a co_await inside ?: twice.)
    Talk talk;
    if (conn->tls) {
      talk = co_await Converse(*conn->tls, *conn, head, body, noBody, answer, deadline);
    } else {
      talk = co_await Converse(*conn->plain, *conn, head, body, noBody, answer, deadline);
    }
    const bool reused = conn->reused;
    if (talk.keep && !answer.stoppedEarly()) {
      pool->Put(std::move(conn));
    } else {
      // An answer read whole ended the exchange well, even on a connection not to be kept.
      conn->Close(!talk.fault && !talk.brokeOff && !answer.stoppedEarly());
    }
    if (talk.fault) {
      const bool retry = talk.silent && attempt == 0 && reused && (again || !talk.wrote);
      if (retry && !Cancelled(co_await asio::this_coro::cancellation_state)) continue;
      co_return std::unexpected(std::move(*talk.fault));
    }
    co_return answer.Outcome(std::move(talk.brokeOff));
  }
}

}  // namespace

ConnectionCounts Counts() {
  return {lookupCount.load(std::memory_order_relaxed), openedCount.load(std::memory_order_relaxed),
          resumedCount.load(std::memory_order_relaxed)};
}

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  for (const auto& entry : options_.resolve) {
    if (auto o = ParseOverride(entry)) shared_->overrides.push_back(std::move(*o));
  }
  shared_->insecureSkipVerify = options_.insecureSkipVerify;
  shared_->maxIdleConnections = options_.maxIdleConnections;
  shared_->maxIdleAge = options_.maxIdleAge;
  shared_->roots = options_.roots;
}

HttpClient::~HttpClient() = default;

std::expected<void, util::Error> HttpClient::CheckURL(const std::string& url) {
  auto target = ParseTarget(url);
  if (!target) return std::unexpected(std::move(target.error()));
  return {};
}

std::expected<void, util::Error> HttpClient::CheckURL(const std::string& url, size_t fixed) {
  if (SharedStart(url, fixed)) return {};
  return CheckURL(url);
}

asio::awaitable<std::expected<HttpResponse, util::Error>> HttpClient::Do(
    HttpRequest request) const {
  // Limits beyond a century are as good as none, and keep the deadline from overflowing.
  constexpr std::chrono::nanoseconds kCentury = std::chrono::hours(24 * 365 * 100);
  Deadline deadline;
  deadline.limited = options_.timeout.count() > 0 && options_.timeout < kCentury;
  if (deadline.limited) {
    deadline.limit = options_.timeout;
    deadline.at = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.timeout);
  }
  // The first request's origin, worked out when a redirect first needs it.
  std::optional<std::string> firstOrigin;
  bool dropCredentials = false;
  auto fail = [&](util::Error cause) {
    return std::unexpected(util::Error::Wrap(
        MethodLabel(request.method) + " \"" + RedactedURL(request.url) + "\"", std::move(cause)));
  };
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name)) {
      co_return fail(
          util::Error(ErrorKind::kInvalidArgument, "invalid header field name \"" + name + "\""));
    }
    if (!ValidHeaderValue(value)) {
      co_return fail(util::Error(ErrorKind::kInvalidArgument,
                                 "invalid header field value for \"" + name + "\""));
    }
  }

  for (int requests = 1;; ++requests) {
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(Canceled());
    if (deadline.limited && Clock::now() >= deadline.at) {
      co_return fail(Unreachable(deadline.TimedOut()));
    }
    auto aim = requests == 1 ? TargetOf(request.url, request.urlStart) : ParseTarget(request.url);
    if (!aim) {
      // A redirect's target is the platform's answer, not the caller's setting.
      if (requests > 1) co_return fail(Unreachable(aim.error().text()));
      co_return fail(std::move(aim.error()));
    }
    const Target& target = *aim->target;

    std::string head;
    head.reserve(256 + request.url.size());
    head.append(request.method)
        .append(" ")
        .append(aim->path)
        .append(" HTTP/1.1\r\n")
        .append(target.hostLine);
    bool hasAuthorization = false;
    for (const auto& [name, value] : request.headers) {
      if (IsFramingHeader(name)) continue;
      if (EqualFold(name, "Authorization")) hasAuthorization = true;
      const std::string_view v = TrimHeaderSpace(value);
      // A field with no value goes as "Name:".
      head.append(name).append(v.empty() ? ":" : ": ").append(v).append("\r\n");
    }
    if (!target.credential.empty() && !hasAuthorization && !dropCredentials) {
      head.append("Authorization: ").append(target.credential).append("\r\n");
    }
    if (request.body || request.method == "POST") {
      head.append("Content-Length: ")
          .append(std::to_string(request.body ? request.body->size() : 0))
          .append("\r\n");
    }
    head.append("\r\n");

    auto hop = co_await Exchange(shared_, target, request.method, head, request.body,
                                 request.reading, deadline);
    if (!hop) co_return fail(std::move(hop.error()));
    const int64_t status = hop->response.status;
    if (!IsRedirectStatus(status) || !hop->location) co_return std::move(hop->response);

    // Follow the redirect.
    auto base = urls::parse_uri_reference(request.url);
    auto ref = urls::parse_uri_reference(*hop->location);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      co_return fail(Unreachable("failed to parse Location header \"" + *hop->location + "\""));
    }
    if (requests >= kMaxRedirectChain) {
      request.url = std::string(next.buffer());
      co_return fail(
          Unreachable("stopped after " + std::to_string(kMaxRedirectChain) + " redirects"));
    }
    if (!firstOrigin) firstOrigin = OriginOf(request.url);
    request.url = std::string(next.buffer());
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      if (request.body) {
        request.body.reset();
        EraseHeaders(request,
                     [](const auto& h, bool) { return EqualFold(h.first, "Content-Type"); });
      }
    }
    // Credentials and configured headers (an API key, often) stay with the first origin; once
    // dropped, they stay dropped, even back there.
    if (!dropCredentials && OriginOf(request.url) != *firstOrigin) {
      dropCredentials = true;
      EraseHeaders(request, [](const auto& h, bool bound) {
        return bound || EqualFold(h.first, "Authorization");
      });
    }
  }
}

}  // namespace zrv::api
