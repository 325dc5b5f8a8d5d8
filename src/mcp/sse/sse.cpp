#include "mcp/sse/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
#include "util/logger.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using namespace http;  // NOLINT(google-build-using-namespace): the transport's own toolkit
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kStreamPath = "/sse";
constexpr std::string_view kMessagePath = "/message";
// Answers waiting to be written to one stream; more are dropped.
constexpr size_t kEventQueueSize = 100;

using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One open event stream and the answers waiting for it.
struct SSESession {
  SSESession(const asio::any_io_executor& ex, std::string id)
      : session(std::make_shared<const ClientSession>(ClientSession{std::move(id)})),
        events(ex, kEventQueueSize) {}

  std::shared_ptr<const ClientSession> session;
  EventChannel events;
};

std::string MessageEvent(std::string_view json) {
  std::string event;
  event.reserve(json.size() + 24);
  event.append("event: message\ndata: ").append(json).append("\n\n");
  return event;
}

class SSETransport : public std::enable_shared_from_this<SSETransport> {
 public:
  SSETransport(MCPServer& server, asio::any_io_executor ex) : server_(server), ex_(std::move(ex)) {}

  static asio::awaitable<void> Connection(std::shared_ptr<SSETransport> self,
                                          beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      if (auto read = co_await ReadRequest(stream, buffer, req); read != ReadResult::kOk) {
        co_await Reject(stream, read);
        co_return;
      }
      auto path = TargetPath(req.target());
      if (path == kStreamPath && req.method() == bhttp::verb::get) {
        // The connection belongs to the stream from here on.
        buffer = beast::flat_buffer();
        co_await self->Stream(stream, req);
        co_return;
      }
      Response res;
      if (path == kStreamPath) {
        res = NotAllowed(req, "GET");
      } else if (path == kMessagePath) {
        res = req.method() == bhttp::verb::post ? self->Message(req) : NotAllowed(req, "POST");
      } else {
        res = TextResponse(req, bhttp::status::not_found, "Not found");
      }
      if (!co_await WriteResponse(stream, std::move(res))) co_return;
    }
  }

 private:
  static Response NotAllowed(const Request& req, std::string_view allow) {
    auto res = TextResponse(req, bhttp::status::method_not_allowed, "Method not allowed");
    res.set(bhttp::field::allow, allow);
    return res;
  }

  asio::awaitable<void> Stream(beast::tcp_stream& stream, const Request& req) {
    auto uuid = util::NewUUIDv4();
    if (!uuid) {
      auto res = TextResponse(req, bhttp::status::internal_server_error,
                              "Session registration failed: " + uuid.error().text());
      co_await WriteResponse(stream, std::move(res));
      co_return;
    }
    auto sess = std::make_shared<SSESession>(stream.get_executor(), std::move(*uuid));
    RequestContext ctx{sess->session};
    // The hook reports nothing; a hook that throws is the one way registration can fail.
    std::optional<std::string> failure;
    try {
      server_.RegisterSession(ctx, *sess->session);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure) {
      auto res = TextResponse(req, bhttp::status::internal_server_error,
                              "Session registration failed: " + *failure);
      co_await WriteResponse(stream, std::move(res));
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      sessions_.emplace(sess->session->id, sess);
    }
    std::string endpoint = "event: endpoint\ndata: ";
    endpoint.append(kMessagePath).append("?sessionId=").append(sess->session->id).append("\n\n");
    if (co_await WriteEventStreamHead(stream, req, endpoint)) {
      // Serve the stream until the client goes away or a write fails; either ends the other.
      auto peer_closed = WaitPeerClosed(stream.socket(), nullptr);
      auto pump = Pump(stream, *sess);
      co_await (std::move(peer_closed) || std::move(pump));
    }
    {
      std::lock_guard lock(mu_);
      sessions_.erase(sess->session->id);
    }
    sess->events.close();
    server_.UnregisterSession(ctx, *sess->session);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Writes queued answers as message events, several per write when they pile up.
  static asio::awaitable<void> Pump(beast::tcp_stream& stream, SSESession& sess) {
    std::string batch;
    for (;;) {
      auto [ec, json] = co_await sess.events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      batch = MessageEvent(json);
      while (batch.size() < (64 << 10) &&
             sess.events.try_receive([&](boost::system::error_code rec, std::string more) {
               if (!rec) batch.append(MessageEvent(more));
             })) {
      }
      if (!co_await WriteChunk(stream, batch)) co_return;
      if (batch.capacity() > (64 << 10)) batch = std::string();
    }
  }

  Response Message(const Request& req) {
    std::string id;
    if (auto url = boost::urls::parse_origin_form(req.target()); url) {
      if (auto it = url->params().find("sessionId"); it != url->params().end()) {
        id = (*it).value;
      }
    }
    if (id.empty()) {
      return JSONResponse(
          req, bhttp::status::bad_request,
          jsonrpc::ErrorAnswer(nullptr, jsonrpc::kInvalidParams, "Missing sessionId"));
    }
    std::shared_ptr<SSESession> sess;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end()) sess = it->second;
    }
    if (!sess) {
      return JSONResponse(
          req, bhttp::status::bad_request,
          jsonrpc::ErrorAnswer(nullptr, jsonrpc::kInvalidParams, "Invalid session ID"));
    }
    auto message = jsonrpc::Parse(req.body());
    if (message.kind == jsonrpc::Message::Kind::kParseError) {
      return JSONResponse(req, bhttp::status::bad_request,
                          jsonrpc::ErrorAnswer(nullptr, jsonrpc::kParseError, "Parse error"));
    }
    // Served on a task of its own that outlives this POST; its answer goes out on the stream.
    asio::co_spawn(
        ex_,
        Answer(shared_from_this(), std::move(sess), std::move(message), ToHeaderSet(req.base())),
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            util::Log(std::string("sse: message handling failed: ") + ex.what());
          } catch (...) {
            util::Log("sse: message handling failed");
          }
        });
    return EmptyResponse(req, bhttp::status::accepted);
  }

  static asio::awaitable<void> Answer(std::shared_ptr<SSETransport> self,
                                      std::shared_ptr<SSESession> sess, jsonrpc::Message message,
                                      util::HeaderSet headers) {
    // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression twice.
    RequestContext ctx{sess->session};
    auto answer =
        co_await self->server_.HandleParsed(std::move(ctx), std::move(message), std::move(headers));
    if (!answer || !sess->events.is_open()) co_return;
    if (!sess->events.try_send(boost::system::error_code(), std::move(*answer)) &&
        sess->events.is_open()) {
      util::Log("Event queue full for session " + sess->session->id);
    }
  }

  MCPServer& server_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SSESession>> sessions_;
};

}  // namespace

std::shared_ptr<HTTPTransport> StartSSE(MCPServer& server, boost::asio::any_io_executor ex,
                                        std::string addr, TransportDone done) {
  auto transport = std::make_shared<SSETransport>(server, ex);
  return Serve(
      std::move(ex), std::move(addr),
      [transport](beast::tcp_stream stream) {
        return SSETransport::Connection(transport, std::move(stream));
      },
      std::move(done));
}

}  // namespace zrv::mcp
