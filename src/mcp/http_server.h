#pragma once

// The parts the SSE and streamable HTTP transports share: listening, the accept loop, reading a
// request under size and time limits, and the common responses. Includes Beast, so only the
// transports' sources include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/errors.h"
#include "mcp/fair_share.h"
#include "mcp/http_transport.h"
#include "mcp/request_reader.h"
#include "util/error.h"
#include "util/header_set.h"

namespace zrv::mcp::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using Response = bhttp::response<bhttp::string_body>;

// Largest request body accepted; larger ones get 413.
inline constexpr size_t kMaxBodyBytes = 4 << 20;
// Largest request head (request line and header fields); larger ones get 431.
inline constexpr uint32_t kMaxHeaderBytes = 8 << 10;
// How long a kept-alive connection may sit idle before its next request starts.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// How long the head of a request may take once its first byte arrived.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// How long the body of a request may take.
inline constexpr std::chrono::seconds kBodyTimeout{60};
// How long one response or event write may take before the client counts as gone.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// TCP keep-alive on every accepted connection: after this long without traffic the kernel probes
// the peer, every kKeepAliveInterval, and gives the connection up after kKeepAliveProbes
// unanswered probes. So an event stream whose client vanished without closing (a host that went
// down, a network path that broke) ends within about a minute and frees its session.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// Resolves addr ("[host]:port"; an empty host means every interface) and listens on it. The
// error reads "listen tcp <addr>: <cause>", e.g. "listen tcp :2222: bind: address already in
// use".
std::expected<tcp::acceptor, util::Error> Listen(const asio::any_io_executor& ex,
                                                 const std::string& addr);

// The end of a task spawned on the loop (a connection, a message): an exception that escaped it
// is logged as "<what_failed>: <exception text>", and the loop goes on.
std::function<void(std::exception_ptr)> LogTaskFailure(std::string what_failed);

// How many times the process has given memory back after a run of closed connections (at least
// 32 closes, then a second without one). For tests.
size_t MemoryReturns();

// Serves one accepted connection; runs on a strand of its own, or on a loop run by one thread.
// loopback: whether the client connected to a loopback address of this host.
using ConnectionHandler = std::function<asio::awaitable<void>(beast::tcp_stream, bool loopback)>;

// Listens on addr and serves every accepted connection with handler, each on the next of loops
// in turn (on ex when there are none). done is told once: the listen error, an accept error that
// cannot be retried, or nothing after Close. With tls, every connection is served as HTTPS
// (ServeTLS).
std::shared_ptr<HTTPTransport> Serve(asio::any_io_executor ex, std::string addr,
                                     ConnectionHandler handler, TransportDone done,
                                     std::vector<asio::any_io_executor> loops = {},
                                     std::shared_ptr<const ListenerTLS> tls = nullptr);

// Serves a connection as HTTPS: the handshake (a failed or slow one, a plain-HTTP request among
// them, closes this connection and nothing else), then handler on the plain side of a socket
// pair, whose bytes are relayed through TLS both ways. The client's end of its stream reaches
// handler as the end of its own (a half close); handler closing its end ends the connection
// with a TLS close. Runs on the socket's executor, which runs one handler at a time.
asio::awaitable<void> ServeTLS(std::shared_ptr<const ListenerTLS> tls, tcp::socket socket,
                               ConnectionHandler handler);

// Reads one whole request, waiting up to kIdleTimeout for it to start. Bytes of a following
// request stay in buffer. A request that cannot be read (413, 431 or 400) is refused here and the
// connection closed gracefully; nothing comes back then, nor when the peer went away or timed out.
// `transport` names the MCP transport whose metrics count such a refusal (empty: none). With
// `counted`, the request's bytes are taken from its budget for the request's credential as they
// are read (a known Content-Length at once), and a request they do not fit is refused with 503
// before its body is read.
asio::awaitable<std::optional<Request>> ReadRequest(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer,
                                                    std::string_view transport = {},
                                                    RequestBytes* counted = nullptr);

// Sends res. False when the connection ends here: the write failed or keep-alive is off.
asio::awaitable<bool> WriteResponse(beast::tcp_stream& stream, Response res);

// The head of a response whose payload is prepared, byte for byte as Beast's serializer writes
// it; WriteResponse sends it and the body in one gather write.
std::string ResponseHead(const Response& res);

// The answer to a request the transport refuses (mcp/errors.h), kept alive as the request asks.
Response RefusalResponse(const Request& req, const Refusal& refusal);
// A response with an application/json body.
Response JSONResponse(const Request& req, bhttp::status status, std::string body);
// A bodiless response.
Response EmptyResponse(const Request& req, bhttp::status status);

// The request's header fields under their canonical names, every value kept in order.
util::HeaderSet ToHeaderSet(const bhttp::fields& fields);

// The request's header fields named X-Mcp-..., which narrow what the server offers the client.
util::HeaderSet ScopeHeaders(const bhttp::fields& fields);
// `headers` with its X-Mcp-... fields replaced by those of `scope`.
void ReplaceScopeHeaders(util::HeaderSet& headers, const util::HeaderSet& scope);

// Whether the connection came to a loopback address of this host.
bool OnLoopback(const tcp::socket& socket);

// Guards a server that a browser can reach against pages loaded from elsewhere (DNS rebinding):
// why the request may not be served, or nothing. HTTP/1.1 without Host, and any request
// with two, is malformed (400); on a
// loopback connection a Host that is neither a loopback name nor an allowed host is refused
// (403); so is an Origin, on any connection, that is neither a loopback origin nor allowed.
std::optional<Refusal> CheckHostAndOrigin(const Request& req, bool loopback,
                                          const HTTPOptions& options);

// Whether a Content-Type value names JSON: application/json, with any parameters and in any case.
bool IsJSONContentType(std::string_view value);

// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);

// Whether the event stream that answers req is chunked: HTTP/1.1 streams are, kept alive; HTTP/1.0
// has no chunked coding, so its streams come as they are and end with the connection.
inline bool ChunkedStream(const Request& req) { return req.version() >= 11; }
// Sends the head of a text/event-stream response with no-cache (chunked and keep-alive as
// ChunkedStream says), then `first` as its first data when non-empty. False when the write failed.
asio::awaitable<bool> WriteEventStreamHead(beast::tcp_stream& stream, const Request& req,
                                           std::string_view first);
// Sends data on an event stream: as one chunk when it is chunked. False when the write failed.
asio::awaitable<bool> WriteStreamData(beast::tcp_stream& stream, std::string_view data,
                                      bool chunked);

// Completes when the peer closes or resets the connection; what it sends meanwhile is dropped.
asio::awaitable<void> WaitPeerClosed(tcp::socket& socket);

// Watches a client's connection while its request is served, with no read pending: only when the
// socket turns readable are its bytes read, into keep (the start of the client's next request),
// up to a bound. A reset, another error of the connection, or the end of the client's stream
// (a client that gives up its request closes its side; HalfClosed() then tells which) emits
// terminal cancellation on `gone` (the slot the serving coroutine was started with), once. Runs
// on the socket's executor, which must run one handler at a time (a loop of one thread, or a
// strand), as the connection's own coroutine does.
class PeerWatch {
 public:
  PeerWatch(tcp::socket& socket, beast::flat_buffer& keep, asio::cancellation_signal& gone);
  // Stops watching: socket, keep and gone are not touched again. A wait still pending stays
  // first in the socket's queue of reads and completes, doing nothing, on its next event.
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  bool Gone() const;
  bool HalfClosed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zrv::mcp::http
