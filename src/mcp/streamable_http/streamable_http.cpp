#include "mcp/streamable_http/streamable_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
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

// True for an answer that carries a result rather than an error.
bool IsResult(std::string_view answer) {
  unsigned char scratch[2048];
  boost::json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  auto value = boost::json::parse(answer, ec, &mr);
  const auto* obj = ec ? nullptr : value.if_object();
  return obj != nullptr && obj->contains("result");
}

class StreamableHTTPTransport {
 public:
  explicit StreamableHTTPTransport(MCPServer& server) : server_(server) {}

  static asio::awaitable<void> Connection(std::shared_ptr<StreamableHTTPTransport> self,
                                          beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      if (auto read = co_await ReadRequest(stream, buffer, req); read != ReadResult::kOk) {
        co_await Reject(stream, read);
        co_return;
      }
      std::optional<Response> res;
      if (TargetPath(req.target()) != kEndpointPath) {
        res = TextResponse(req, bhttp::status::not_found, "Not found");
      } else {
        switch (req.method()) {
          case bhttp::verb::post:
            res = co_await self->Post(stream, buffer, req);
            if (!res) co_return;  // the client went away
            break;
          case bhttp::verb::get:
            if (IsSessionID(req[kSessionHeader])) {
              buffer = beast::flat_buffer();
              co_await self->Stream(stream, req);
              co_return;
            }
            res = TextResponse(req, bhttp::status::bad_request, "Invalid session ID");
            break;
          case bhttp::verb::delete_:
            res = self->Delete(req);
            break;
          default:
            res = TextResponse(req, bhttp::status::method_not_allowed, "Method not allowed");
            res->set(bhttp::field::allow, "GET, POST, DELETE");
        }
      }
      if (!co_await WriteResponse(stream, std::move(*res))) co_return;
    }
  }

 private:
  // Serves one POSTed message in this connection's context: when the client goes away before
  // the answer is ready, the work is cancelled and nothing is returned.
  asio::awaitable<std::optional<Response>> Post(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer, Request& req) {
    if (!IsJSONContentType(req[bhttp::field::content_type])) {
      co_return TextResponse(req, bhttp::status::bad_request,
                             "Invalid content type: must be 'application/json'");
    }
    auto message = jsonrpc::Parse(req.body());
    using Kind = jsonrpc::Message::Kind;
    if (message.kind == Kind::kParseError) {
      co_return JSONResponse(
          req, bhttp::status::bad_request,
          jsonrpc::ErrorAnswer(nullptr, jsonrpc::kParseError, "request body is not valid json"));
    }
    const bool initialize =
        (message.kind == Kind::kRequest || message.kind == Kind::kNotification) &&
        message.method == "initialize";
    std::string id;
    if (initialize) {
      id = std::string(kSessionPrefix) + util::NewUUIDv4();
    } else {
      id = req[kSessionHeader];
      if (!IsSessionID(id)) {
        co_return TextResponse(req, bhttp::status::bad_request, "Invalid session ID");
      }
    }
    RequestContext ctx{std::make_shared<const ClientSession>(ClientSession{id})};
    // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression twice.
    util::HeaderSet headers = ToHeaderSet(req.base());
    std::variant<std::optional<std::string>, std::monostate> outcome;
    std::optional<Response> failed;
    try {
      auto serve = server_.HandleParsed(ctx, std::move(message), std::move(headers));
      auto peer_closed = WaitPeerClosed(stream.socket(), &buffer);
      outcome = co_await (std::move(serve) || std::move(peer_closed));
    } catch (const std::exception&) {
      failed = TextResponse(req, bhttp::status::internal_server_error, "Internal server error");
    }
    if (failed) co_return failed;
    if (outcome.index() == 1) co_return std::nullopt;
    auto& answer = std::get<0>(outcome);
    if (!answer) co_return EmptyResponse(req, bhttp::status::accepted);
    Response res = JSONResponse(req, bhttp::status::ok, std::move(*answer));
    if (initialize) {
      res.set(kSessionHeader, id);
      if (IsResult(res.body())) {
        {
          std::lock_guard lock(mu_);
          open_[id].initialized = true;
        }
        server_.RegisterSession(ctx, *ctx.session);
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
    if (registers) server_.RegisterSession(ctx, *ctx.session);
    if (co_await WriteEventStreamHead(stream, req, {})) {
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

  // Forgets the session's transport state; the session stays registered.
  Response Delete(const Request& req) {
    std::string_view id = req[kSessionHeader];
    if (!IsSessionID(id))
      return TextResponse(req, bhttp::status::bad_request, "Invalid session ID");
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
