#include "mcp/sse/sse.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <expected>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mcp/batch.h"
#include "mcp/cancellation.h"
#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
#include "mcp/modern.h"
#include "obs/metrics.h"
#include "util/logger.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using namespace http;  // NOLINT(google-build-using-namespace): the transport's own toolkit

constexpr std::string_view kStreamPath = "/sse";
constexpr std::string_view kMessagePath = "/message";
// Answers waiting to be written to one stream; an answer that finds them all taken waits for
// room, as the stream's client reads.
constexpr size_t kEventQueueSize = 100;
// Bytes of answers waiting for one stream, in its queue or for room in it. An answer always fits
// an empty queue; one that would take a stream past this closes the stream, whose client is not
// reading.
constexpr size_t kEventQueueBytes = 8 << 20;

// The answers waiting to be written to one stream, kEventQueueSize at most: a sender waits for
// room while it is full.
using EventQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One open event stream and the answers waiting for it. An idle stream holds this, its
// connection's coroutine with the writer's, and one pending read that notices the peer leaving.
struct SSESession {
  SSESession(const asio::any_io_executor& ex, std::string id, beast::tcp_stream& stream)
      : session(std::make_shared<const ClientSession>(ClientSession{std::move(id)})),
        strand(ex),
        queue(ex, kEventQueueSize),
        stream(&stream) {}

  std::shared_ptr<const ClientSession> session;
  asio::any_io_executor strand;      // the stream's connection's
  std::atomic<bool> batches{false};  // whether it negotiated the version that has batches

  std::mutex mu;
  size_t queued_bytes = 0;  // of answers queued or waiting for room
  bool closed = false;
  EventQueue queue;

  beast::tcp_stream* stream;  // while the stream is served; only touched on strand
  // The X-Mcp-... headers of the GET that opened the stream: they narrow what the session is
  // offered, whatever its POSTs carry. Written before the session is listed.
  util::HeaderSet scope;
  char peer_bytes[64];  // what the client sends on its stream, read and dropped; on strand

  // The protocol version the session's initialize settled on, for the metrics.
  ProtocolVersionSlot protocol;
  RequestContext Context() const {
    return RequestContext{.session = session, .protocolVersion = protocol.Get()};
  }
};

std::string MessageEvent(std::string_view json) {
  std::string event;
  event.reserve(json.size() + 24);
  event.append("event: message\ndata: ").append(json).append("\n\n");
  return event;
}

class SSETransport : public std::enable_shared_from_this<SSETransport> {
 public:
  SSETransport(Dispatcher& server, asio::any_io_executor ex, HTTPOptions options)
      : server_(server),
        ex_(std::move(ex)),
        options_(std::move(options)),
        budget_(options_.requestBudget ? options_.requestBudget : NewRequestBudget()) {}

  static asio::awaitable<void> Connection(std::shared_ptr<SSETransport> self,
                                          beast::tcp_stream stream, bool loopback) {
    beast::flat_buffer buffer;
    for (;;) {
      RequestBytes counted{self->budget_, std::nullopt};
      auto req = co_await ReadRequest(stream, buffer, "sse", &counted);
      if (!req) co_return;
      auto res = self->Answer(*req, loopback, counted);
      if (!res) {
        // The connection belongs to the stream from here on.
        counted.held.reset();
        buffer = beast::flat_buffer();
        co_await Stream(self, stream, req);
        co_return;
      }
      obs::HTTPRequest("sse", res->result_int());
      if (!co_await WriteResponse(stream, std::move(*res))) co_return;
    }
  }

 private:
  // The response to a request on a connection; nothing for a GET of the stream path, which opens
  // an event stream.
  std::optional<Response> Answer(const Request& req, bool loopback, RequestBytes& counted) {
    if (auto refused = CheckHostAndOrigin(req, loopback, options_)) {
      return RefusalResponse(req, *refused);
    }
    auto path = TargetPath(req.target());
    if (path == kStreamPath && req.method() == bhttp::verb::get) return std::nullopt;
    if (path == kStreamPath) return RefusalResponse(req, MethodNotAllowed("GET"));
    if (path != kMessagePath) return RefusalResponse(req, PathNotFound());
    if (req.method() != bhttp::verb::post) return RefusalResponse(req, MethodNotAllowed("POST"));
    if (auto delivered = Deliver(req, counted); !delivered) {
      return RefusalResponse(req, delivered.error());
    }
    return EmptyResponse(req, bhttp::status::accepted);
  }

  // A new stream's session, registered with the server and listed for its messages.
  std::expected<std::shared_ptr<SSESession>, Refusal> Open(beast::tcp_stream& stream,
                                                           const Request& req) {
    auto uuid = util::NewUUIDv4();
    if (!uuid) return std::unexpected(SessionRegistrationFailed(uuid.error()));
    auto sess = std::make_shared<SSESession>(stream.get_executor(), std::move(*uuid), stream);
    sess->scope = ScopeHeaders(req.base());
    RequestContext ctx{sess->session};
    if (auto registered = server_.RegisterSession(ctx, *sess->session); !registered) {
      return std::unexpected(SessionRegistrationFailed(registered.error()));
    }
    std::lock_guard lock(mu_);
    sessions_.emplace(sess->session->id, sess);
    return sess;
  }

  // Serves the stream that req opens until the client goes away or a write fails. The request is
  // let go once the stream's head is written.
  static asio::awaitable<void> Stream(std::shared_ptr<SSETransport> self, beast::tcp_stream& stream,
                                      std::optional<Request>& req) {
    auto opened = self->Open(stream, *req);
    if (!opened) {
      co_await Refuse(stream, *req, opened.error());
      co_return;
    }
    std::shared_ptr<SSESession> sess = std::move(*opened);
    const auto opened_at = obs::Clock::now();
    obs::SessionOpened("sse");
    const bool chunked = ChunkedStream(*req);
    std::string endpoint = "event: endpoint\ndata: ";
    endpoint.append(kMessagePath).append("?sessionId=").append(sess->session->id).append("\n\n");
    const bool open = co_await WriteEventStreamHead(stream, *req, endpoint);
    req.reset();
    endpoint = std::string();
    if (open) {
      obs::HTTPRequest("sse", 200);
      obs::StreamOpened(obs::Stream::kSSE);
      // The client leaving ends the writer, and a failed write ends the stream; either way the
      // session is closed once both are done.
      WatchPeer(sess);
      co_await Pump(stream, *sess, chunked);
      obs::StreamClosed(obs::Stream::kSSE);
    }
    sess->stream = nullptr;
    {
      std::lock_guard lock(self->mu_);
      self->sessions_.erase(sess->session->id);
    }
    Close(*sess);
    self->server_.UnregisterSession(RequestContext{sess->session}, *sess->session);
    obs::SessionClosed("sse", obs::SecondsSince(opened_at));
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  static asio::awaitable<void> Refuse(beast::tcp_stream& stream, const Request& req,
                                      const Refusal& refusal) {
    obs::HTTPRequest("sse", static_cast<unsigned>(refusal.status));
    co_await WriteResponse(stream, RefusalResponse(req, refusal));
  }

  // Reads what the client sends on its stream, dropping it, until the connection ends; then
  // closes the session, which ends its writer, and stops a write under way. Runs on the stream's
  // strand, and touches the connection only while the stream is served.
  static void WatchPeer(std::shared_ptr<SSESession> sess) {
    auto& socket = sess->stream->socket();
    auto buffer = asio::buffer(sess->peer_bytes);
    socket.async_read_some(
        buffer, [sess = std::move(sess)](const boost::system::error_code& ec, size_t) mutable {
          if (sess->stream == nullptr) return;
          if (!ec) {
            WatchPeer(std::move(sess));
            return;
          }
          Close(*sess);
          sess->stream->cancel();
        });
  }

  // Writes queued answers as message events, several per write when they pile up.
  static asio::awaitable<void> Pump(beast::tcp_stream& stream, SSESession& sess, bool chunked) {
    std::string batch;
    for (;;) {
      auto [ec, first] = co_await sess.queue.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      size_t taken = first.size();
      batch = MessageEvent(first);
      first = std::string();
      while (batch.size() < (64 << 10) &&
             sess.queue.try_receive([&](boost::system::error_code, std::string json) {
               taken += json.size();
               batch.append(MessageEvent(json));
             })) {
      }
      {
        std::lock_guard lock(sess.mu);
        sess.queued_bytes -= std::min(taken, sess.queued_bytes);
      }
      if (!co_await WriteStreamData(stream, batch, chunked)) co_return;
      // An idle stream holds no write buffer.
      batch = std::string();
    }
  }

  // Ends the session's queue: what is queued is dropped, and later answers too, also those
  // waiting for room. Runs on the stream's strand, as every wait for room does, so that none
  // starts between the two steps below and stays waiting.
  static void Close(SSESession& sess) {
    {
      std::lock_guard lock(sess.mu);
      sess.closed = true;
      sess.queued_bytes = 0;
    }
    // Cancelling first ends the answers waiting for room; closing then ends the writer's wait.
    sess.queue.cancel();
    sess.queue.close();
  }

  // Takes a POSTed message for its session's stream, or refuses it. A tools/call is served on a
  // task of its own that outlives the POST, holding the request's head and parsed message (not
  // its body, which goes with the POST) against the budget; every other message is answered here.
  std::expected<void, Refusal> Deliver(const Request& req, RequestBytes& counted) {
    std::string id;
    if (auto url = boost::urls::parse_origin_form(req.target()); url) {
      if (auto it = url->params().find("sessionId"); it != url->params().end()) {
        id = (*it).value;
      }
    }
    if (id.empty()) return std::unexpected(MissingSSESessionID());
    std::shared_ptr<SSESession> sess;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end()) sess = it->second;
    }
    if (!sess) return std::unexpected(UnknownSSESession());
    // No page can POST JSON elsewhere without asking first.
    if (!IsJSONContentType(req[bhttp::field::content_type])) {
      return std::unexpected(SSEMessageNotJSONContentType());
    }
    auto message = jsonrpc::Parse(req.body());
    if (message.kind == jsonrpc::Message::Kind::kParseError) {
      return std::unexpected(message.tooDeep ? SSEMessageTooDeep() : SSEMessageNotJSON());
    }
    modern::ServeAsLegacy(message);
    const bool batch = sess->batches && IsBatch(req.body());
    if (!batch && !message.IsToolCall()) {
      if (message.method == "initialize" && message.kind == jsonrpc::Message::Kind::kRequest) {
        sess->protocol.Settle(message);
        sess->batches = NegotiatedProtocolVersion(message) == kBatchVersion;
      }
      // A tools/list is narrowed by the headers of the stream's GET.
      std::optional<mcp::Answer> answer;
      if (message.method == "tools/list") {
        answer = DispatchNow(server_, "sse", message, sess->scope, sess->Context());
      } else {
        answer = DispatchNow(server_, "sse", message, sess->Context());
      }
      if (answer) {
        if (auto waits = Queue(sess, answer->json); waits) {
          asio::co_spawn(ex_, Send(std::move(sess), std::move(*waits)),
                         LogTaskFailure("sse: message handling failed"));
        }
      }
      return {};
    }
    std::optional<FairShare::Hold> held = std::move(counted.held);
    if (held) {
      const size_t head = held->size() - std::min(held->size(), req.body().size());
      if (!held->Resize(head + message.parsedBytes)) {
        obs::Refused("sse_message_bytes");
        return std::unexpected(MessagesOverBudget());
      }
    }
    util::HeaderSet headers = ToHeaderSet(req.base());
    ReplaceScopeHeaders(headers, sess->scope);
    if (batch) {
      asio::co_spawn(ex_,
                     Batch(shared_from_this(), std::move(sess), std::string(req.body()),
                           std::move(headers), std::move(held)),
                     LogTaskFailure("sse: message handling failed"));
      return {};
    }
    // The call runs on a strand of its own, where its hook's cancellations are emitted; the hook
    // lives as long as the task.
    auto hook = std::make_shared<CancelHook>(asio::make_strand(ex_));
    asio::co_spawn(hook->executor(),
                   CallTool(shared_from_this(), std::move(sess), std::move(message),
                            std::move(headers), std::move(held), hook),
                   asio::bind_cancellation_slot(
                       hook->slot(), [hook, log = LogTaskFailure("sse: message handling failed")](
                                         const std::exception_ptr& fault) { log(fault); }));
    return {};
  }

  static asio::awaitable<void> Batch(std::shared_ptr<SSETransport> self,
                                     std::shared_ptr<SSESession> sess, std::string body,
                                     util::HeaderSet headers, std::optional<FairShare::Hold> held) {
    // The message's bytes leave the budget when the batch ends, however it ends.
    auto release = std::move(held);
    RequestContext ctx = sess->Context();
    auto answer = co_await ServeBatch(self->server_, "sse", std::move(ctx), std::move(body),
                                      std::move(headers));
    if (!answer) co_return;
    if (auto waits = Queue(sess, *answer); waits) co_await Send(sess, std::move(*waits));
  }

  static asio::awaitable<void> CallTool(std::shared_ptr<SSETransport> self,
                                        std::shared_ptr<SSESession> sess, jsonrpc::Message message,
                                        util::HeaderSet headers,
                                        std::optional<FairShare::Hold> held,
                                        std::shared_ptr<CancelHook> hook) {
    // The message's bytes leave the budget when the call ends, however it ends.
    auto release = std::move(held);
    // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression twice.
    RequestContext ctx = sess->Context();
    ctx.cancel = std::move(hook);
    auto answer = co_await Dispatch(self->server_, "sse", std::move(ctx), std::move(message),
                                    std::move(headers));
    if (!answer) co_return;
    if (auto waits = Queue(sess, answer->json); waits) co_await Send(sess, std::move(*waits));
  }

  // Queues an answer for the session's stream when there is room at once, or counts it against
  // the stream's bytes and hands it back, for Send to wait for room. When it would take the
  // stream past kEventQueueBytes the stream is closed, as its client is not reading, and logged.
  // A closed stream drops answers without a word.
  static std::optional<std::string> Queue(const std::shared_ptr<SSESession>& sess,
                                          std::string& json) {
    std::lock_guard lock(sess->mu);
    if (sess->closed) return std::nullopt;
    if (sess->queued_bytes > 0 && sess->queued_bytes + json.size() > kEventQueueBytes) {
      util::Log("Event queue full for session " + sess->session->id,
                {{"transport", "sse"}, {"session", sess->session->id}}, util::LogLevel::kWarn);
      sess->closed = true;
      asio::post(sess->strand, [sess] {
        Close(*sess);
        if (sess->stream) sess->stream->cancel();
      });
      return std::nullopt;
    }
    sess->queued_bytes += json.size();
    const size_t size = json.size();
    if (sess->queue.try_send(boost::system::error_code(), std::move(json))) return std::nullopt;
    if (!sess->queue.is_open()) {
      sess->queued_bytes -= std::min(size, sess->queued_bytes);
      return std::nullopt;
    }
    // try_send takes the answer only when it succeeds.
    return std::move(json);  // NOLINT(bugprone-use-after-move)
  }

  // Waits for room in the session's queue for an answer Queue counted, on the stream's strand;
  // the stream closing (its client gone, or a write that timed out) drops it.
  static asio::awaitable<void> Send(std::shared_ptr<SSESession> sess, std::string json) {
    co_await asio::dispatch(asio::bind_executor(sess->strand, asio::use_awaitable));
    {
      std::lock_guard lock(sess->mu);
      if (sess->closed) co_return;
    }
    co_await sess->queue.async_send(boost::system::error_code(), std::move(json),
                                    asio::as_tuple(asio::use_awaitable));
  }

  Dispatcher& server_;
  asio::any_io_executor ex_;
  const HTTPOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SSESession>> sessions_;
  std::shared_ptr<FairShare> budget_;  // bytes of the requests in flight
};

}  // namespace

std::shared_ptr<HTTPTransport> StartSSE(Dispatcher& server, boost::asio::any_io_executor ex,
                                        std::string addr, TransportDone done, HTTPOptions options) {
  auto loops = options.connectionLoops;
  auto tls = options.tls;
  auto transport = std::make_shared<SSETransport>(server, ex, std::move(options));
  return Serve(
      std::move(ex), std::move(addr),
      [transport](beast::tcp_stream stream, bool loopback) {
        return SSETransport::Connection(transport, std::move(stream), loopback);
      },
      std::move(done), std::move(loops), tls);
}

}  // namespace zrv::mcp
