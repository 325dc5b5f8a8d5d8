#include "mcp/streamable_http/streamable_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
#include "util/logger.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using namespace http;  // NOLINT(google-build-using-namespace): the transport's own toolkit
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kEndpointPath = "/mcp";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kSessionPrefix = "mcp-session-";

bool IsJSONContentType(std::string_view value) {
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return util::EqualFold(media, "application/json");
}

bool IsSessionID(std::string_view id) {
  return id.starts_with(kSessionPrefix) && util::IsValidUUID(id.substr(kSessionPrefix.size()));
}

class StreamableHTTPTransport {
 public:
  explicit StreamableHTTPTransport(MCPServer& server) : server_(server) {}

  static asio::awaitable<void> Connection(std::shared_ptr<StreamableHTTPTransport> self,
                                          beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      auto req = co_await ReadRequest(stream, buffer);
      if (!req) co_return;
      std::optional<Response> res;
      if (TargetPath(req->target()) != kEndpointPath) {
        res = RefusalResponse(*req, PathNotFound());
      } else {
        switch (req->method()) {
          case bhttp::verb::post:
            res = co_await self->Post(stream, buffer, *req);
            if (!res) co_return;  // the client went away
            break;
          case bhttp::verb::get:
            if (IsSessionID((*req)[kSessionHeader])) {
              buffer = beast::flat_buffer();
              co_await self->Stream(stream, *req);
              co_return;
            }
            res = RefusalResponse(*req, InvalidSessionID());
            break;
          case bhttp::verb::delete_:
            res = self->Delete(*req);
            break;
          default:
            res = RefusalResponse(*req, MethodNotAllowed("GET, POST, DELETE"));
        }
      }
      if (!co_await WriteResponse(stream, std::move(*res))) co_return;
    }
  }

 private:
  // Serves one POSTed message in this connection's context. Nothing comes back when the
  // connection is to end unanswered: the client went away before its tool call was done (the
  // call is then cancelled), or the session could not be registered.
  asio::awaitable<std::optional<Response>> Post(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer, Request& req) {
    if (!IsJSONContentType(req[bhttp::field::content_type])) {
      co_return RefusalResponse(req, NotJSONContentType());
    }
    auto message = jsonrpc::Parse(req.body());
    using Kind = jsonrpc::Message::Kind;
    if (message.kind == Kind::kParseError) co_return RefusalResponse(req, BodyNotJSON());
    const bool initialize =
        (message.kind == Kind::kRequest || message.kind == Kind::kNotification) &&
        message.method == "initialize";
    std::string id;
    if (initialize) {
      auto uuid = util::NewUUIDv4();
      if (!uuid) {
        co_return RefusalResponse(req, InternalServerError());
      }
      id = std::string(kSessionPrefix) + *uuid;
    } else {
      id = req[kSessionHeader];
      if (!IsSessionID(id)) co_return RefusalResponse(req, InvalidSessionID());
    }
    RequestContext ctx{std::make_shared<const ClientSession>(ClientSession{id})};
    std::optional<Answer> answer;
    bool failed = false;
    try {
      if (message.IsToolCall()) {
        // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression
        // twice.
        util::HeaderSet headers = ToHeaderSet(req.base());
        auto serve = server_.HandleParsed(ctx, std::move(message), std::move(headers));
        auto peer_closed = WaitPeerClosed(stream.socket(), &buffer);
        auto outcome = co_await (std::move(serve) || std::move(peer_closed));
        if (outcome.index() == 1) co_return std::nullopt;
        answer = std::move(std::get<0>(outcome));
      } else {
        answer = server_.HandleNow(message);
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) co_return RefusalResponse(req, InternalServerError());
    if (!answer) co_return EmptyResponse(req, bhttp::status::accepted);
    Response res = JSONResponse(req, bhttp::status::ok, std::move(answer->json));
    if (initialize) {
      res.set(kSessionHeader, id);
      if (answer->isResult) {
        {
          std::lock_guard lock(mu_);
          open_[id].initialized = true;
        }
        if (!Register(ctx)) co_return std::nullopt;
      }
    }
    co_return res;
  }

  // Holds a server-to-client event stream open until the client closes it. A session that is
  // not open yet is registered for as long as the stream lasts.
  asio::awaitable<void> Stream(beast::tcp_stream& stream, const Request& req) {
    RequestContext ctx{
        std::make_shared<const ClientSession>(ClientSession{std::string(req[kSessionHeader])})};
    const std::string& id = ctx.session->id;
    bool registers = false;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = open_.try_emplace(id);
      it->second.streams++;
      if (inserted) registers = it->second.streamRegistered = true;
    }
    if (registers && !Register(ctx)) {
      std::lock_guard lock(mu_);
      open_[id].streamRegistered = false;
    } else if (co_await WriteEventStreamHead(stream, req, {})) {
      co_await WaitPeerClosed(stream.socket(), nullptr);
    }
    bool unregisters = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(id);
          it != open_.end() && --it->second.streams == 0 && !it->second.initialized) {
        unregisters = it->second.streamRegistered;
        open_.erase(it);
      }
    }
    if (unregisters) server_.UnregisterSession(ctx, *ctx.session);
  }

  // Runs the register hook. When it fails the connection ends unanswered, with the log line of
  // any fault of this process in a connection.
  bool Register(const RequestContext& ctx) {
    auto registered = server_.RegisterSession(ctx, *ctx.session);
    if (!registered) util::Log("http: connection handler failed: " + registered.error().text());
    return registered.has_value();
  }

  // Forgets the session's transport state; the session stays registered.
  Response Delete(const Request& req) {
    std::string_view id = req[kSessionHeader];
    if (!IsSessionID(id)) return RefusalResponse(req, InvalidSessionID());
    {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(std::string(id)); it != open_.end()) {
        it->second.initialized = false;
        if (it->second.streams == 0) open_.erase(it);
      }
    }
    return EmptyResponse(req, bhttp::status::ok);
  }

  // A session this transport opened: by a successful initialize, or by its event streams.
  struct OpenSession {
    bool initialized = false;
    int streams = 0;
    bool streamRegistered = false;
  };

  MCPServer& server_;
  std::mutex mu_;
  std::unordered_map<std::string, OpenSession> open_;
};

}  // namespace

std::shared_ptr<HTTPTransport> StartStreamableHTTP(MCPServer& server,
                                                   boost::asio::any_io_executor ex,
                                                   std::string addr, TransportDone done) {
  auto transport = std::make_shared<StreamableHTTPTransport>(server);
  return Serve(
      std::move(ex), std::move(addr),
      [transport](beast::tcp_stream stream) {
        return StreamableHTTPTransport::Connection(transport, std::move(stream));
      },
      std::move(done));
}

}  // namespace zrv::mcp
