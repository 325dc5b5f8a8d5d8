#include "mcp/streamable_http/streamable_http.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mcp/batch.h"
#include "mcp/cancellation.h"
#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
#include "mcp/modern.h"
#include "obs/metrics.h"
#include "util/logger.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using namespace http;  // NOLINT(google-build-using-namespace): the transport's own toolkit

constexpr std::string_view kEndpointPath = "/mcp";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kSessionPrefix = "mcp-session-";

constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// The version of a client that names none: the one before the header existed.
constexpr std::string_view kUnnamedProtocolVersion = "2025-03-26";
// The one context of every request of the 2026-07-28 era, which has no sessions.
constexpr std::string_view kStatelessSession = "mcp-stateless";

// Entries the transports' evictions have looked at, in the process.
std::atomic<size_t> evictionLooks{0};

bool IsSessionID(std::string_view id) {
  return id.starts_with(kSessionPrefix) && util::IsValidUUID(id.substr(kSessionPrefix.size()));
}

// The protocol version a request's header names, or nothing when it has none.
std::optional<std::string_view> HeaderVersion(const Request& req) {
  auto it = req.find(kVersionHeader);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value());
}

// A version header that names none of our versions is refused; an absent one means 2025-03-26.
bool KnownVersion(std::string_view v) {
  for (auto known : modern::kSupportedVersions) {
    if (v == known) return true;
  }
  return false;
}

class StreamableHTTPTransport {
 public:
  StreamableHTTPTransport(Dispatcher& server, HTTPOptions options)
      : server_(server),
        options_(std::move(options)),
        budget_(options_.requestBudget ? options_.requestBudget : NewRequestBudget()) {}

  static asio::awaitable<void> Connection(std::shared_ptr<StreamableHTTPTransport> self,
                                          beast::tcp_stream stream, bool loopback) {
    // The requests are served on a coroutine of their own, whose cancellation this one holds: a
    // client that goes away while its tool call runs, or cancels it, cancels the call.
    auto ex = stream.get_executor();
    auto hook = std::make_shared<CancelHook>(ex);
    co_await asio::co_spawn(ex, Requests(std::move(self), stream, hook, loopback),
                            asio::bind_cancellation_slot(hook->slot(), asio::use_awaitable));
  }

 private:
  static asio::awaitable<void> Requests(std::shared_ptr<StreamableHTTPTransport> self,
                                        beast::tcp_stream& stream, std::shared_ptr<CancelHook> hook,
                                        bool loopback) {
    beast::flat_buffer buffer;
    for (;;) {
      RequestBytes counted{self->budget_, std::nullopt};
      auto req = co_await ReadRequest(stream, buffer, "http", &counted);
      if (!req) co_return;
      std::optional<Response> res;
      if (auto refused = CheckHostAndOrigin(*req, loopback, self->options_)) {
        res = RefusalResponse(*req, *refused);
      } else if (TargetPath(req->target()) != kEndpointPath) {
        res = RefusalResponse(*req, PathNotFound());
      } else if (auto version = HeaderVersion(*req);
                 version && req->method() != bhttp::verb::post) {
        // Sessions and server streams are not part of the 2026-07-28 era.
        if (*version == modern::kProtocolVersion) {
          res = RefusalResponse(*req, MethodNotAllowed("POST"));
        } else if (!KnownVersion(*version)) {
          res = RefusalResponse(*req, UnsupportedProtocolVersionHeader(*version));
        }
      }
      if (!res) {
        switch (req->method()) {
          case bhttp::verb::post:
            res = co_await self->Post(stream, buffer, hook, *req, counted);
            if (!res) co_return;  // the client went away
            break;
          case bhttp::verb::get:
            if (IsSessionID((*req)[kSessionHeader])) {
              counted.held.reset();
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
      obs::HTTPRequest("http", res->result_int());
      if (!co_await WriteResponse(stream, std::move(*res))) co_return;
    }
  }

  // Serves one POSTed message in this connection's context. Nothing comes back when the
  // connection is to end unanswered: the client left (reset or shut down its side of the
  // connection) before the tool call was done (the call is then cancelled through `hook`), or the
  // session could not be registered.
  asio::awaitable<std::optional<Response>> Post(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                const std::shared_ptr<CancelHook>& hook,
                                                Request& req, RequestBytes& counted) {
    if (!IsJSONContentType(req[bhttp::field::content_type])) {
      co_return RefusalResponse(req, NotJSONContentType());
    }
    auto message = jsonrpc::Parse(req.body());
    using Kind = jsonrpc::Message::Kind;
    if (message.kind == Kind::kParseError) {
      co_return RefusalResponse(req, message.tooDeep ? BodyTooDeep() : BodyNotJSON());
    }
    // From here on the request holds its parsed message and not its body, which is let go, but
    // for a batch, which is served from its text.
    const auto version = HeaderVersion(req);
    const bool batch = (!version || *version == kBatchVersion) && IsBatch(req.body());
    if (counted.held) {
      const size_t head = counted.held->size() - std::min(counted.held->size(), req.body().size());
      if (!batch) req.body() = std::string();
      if (!counted.held->Resize(head + message.parsedBytes + (batch ? req.body().size() : 0))) {
        obs::Refused("request_bytes");
        co_return RefusalResponse(req, MessagesOverBudget());
      }
    }
    if ((version && *version == modern::kProtocolVersion) || modern::DeclaresVersion(message)) {
      co_return co_await PostModern(stream, buffer, hook, req, std::move(message));
    }
    const bool initialize =
        (message.kind == Kind::kRequest || message.kind == Kind::kNotification) &&
        message.method == "initialize";
    if (!initialize && version && !KnownVersion(*version)) {
      co_return RefusalResponse(req, UnsupportedProtocolVersionHeader(*version));
    }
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
    RequestContext ctx{std::make_shared<const ClientSession>(ClientSession{id}), hook};
    if (obs::MetricsOn()) {
      // A client that sends no version speaks the one before the header existed.
      ctx.protocolVersion = KnownProtocolVersion(version ? *version : kUnnamedProtocolVersion);
    }
    // Batches are of 2025-03-26, whose clients send no version header (it came in 2025-06-18).
    auto served = co_await Serve(stream, buffer, req, ctx, std::move(message), batch);
    if (served.outcome == Served::Outcome::kGone) co_return std::nullopt;
    if (served.outcome == Served::Outcome::kFault) {
      co_return RefusalResponse(req, InternalServerError());
    }
    std::optional<Answer>& answer = served.answer;
    if (!answer) co_return EmptyResponse(req, bhttp::status::accepted);
    Response res = JSONResponse(req, bhttp::status::ok, std::move(answer->json));
    if (initialize) {
      res.set(kSessionHeader, id);
      if (answer->isResult) {
        std::vector<std::string> released;
        {
          std::lock_guard lock(mu_);
          OpenSession& open = Touch(id);
          open.initialized = true;
          Opened(open);
          released = Evict(id);
        }
        Unregister(released);
        if (!Register(ctx)) co_return std::nullopt;
      }
    } else {
      std::vector<std::string> released;
      {
        std::lock_guard lock(mu_);
        if (auto it = open_.find(id); it != open_.end()) Touch(id);
        released = Evict(id);
      }
      Unregister(released);
    }
    co_return res;
  }

  // Serves a tool call, or a batch, while watching the client: one that leaves meanwhile (a
  // reset, or the end of what it sends, as a client that gave up its request closes its side)
  // cancels the work through the context's hook, and nothing comes back (the outer nullopt). A
  // client that cancels the call and stays gets no answer for it (the inner nullopt), and the
  // connection goes on. The inner
  // nullopt is a batch of notifications only.
  asio::awaitable<std::optional<std::optional<Answer>>> ServeWatched(
      beast::tcp_stream& stream, beast::flat_buffer& buffer, const Request& req,
      const RequestContext& ctx, jsonrpc::Message message, bool batch) {
    CancelHook& hook = *ctx.cancel;
    // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression twice.
    util::HeaderSet headers = ToHeaderSet(req.base());
    std::optional<Answer> served;
    PeerWatch watch(stream.socket(), buffer, hook.signal());
    try {
      if (batch) {
        auto serve = ServeBatch(server_, "http", ctx, req.body(), std::move(headers));
        auto json = co_await std::move(serve);
        if (json) served = Answer{std::move(*json), true};
      } else {
        auto serve = Dispatch(server_, "http", ctx, std::move(message), std::move(headers));
        served = co_await std::move(serve);
      }
    } catch (const std::exception&) {
      if (!watch.Gone()) throw;
    }
    if (watch.Gone()) co_return std::nullopt;
    if (hook.Fired()) {
      co_await asio::this_coro::reset_cancellation_state();
      hook.Rearm();
    }
    co_return served;
  }

  // What serving a POSTed message came to: an answer (none for a notification), the client gone
  // meanwhile, or a fault that escaped the dispatcher (a 500).
  struct Served {
    enum class Outcome { kAnswered, kGone, kFault } outcome;
    std::optional<mcp::Answer> answer;
  };

  // Serves a POSTed message: a tool call or a batch while watching the client (ServeWatched),
  // anything else at once.
  asio::awaitable<Served> Serve(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                const Request& req, const RequestContext& ctx,
                                jsonrpc::Message message, bool batch) {
    Served served{Served::Outcome::kAnswered, std::nullopt};
    try {
      if (!batch && !message.IsToolCall()) {
        served.answer = AnswerNow(message, req, ctx);
      } else {
        auto watched = co_await ServeWatched(stream, buffer, req, ctx, std::move(message), batch);
        if (watched) {
          served.answer = std::move(*watched);
        } else {
          served.outcome = Served::Outcome::kGone;
        }
      }
    } catch (const std::exception&) {
      // What the dispatcher itself could not turn into an answer (out of memory, as a rule).
      served = Served{Served::Outcome::kFault, std::nullopt};
    }
    co_return served;
  }

  // The answer to a message that waits on nothing; a tools/list is narrowed by the request's
  // headers.
  std::optional<mcp::Answer> AnswerNow(const jsonrpc::Message& message, const Request& req,
                                       const RequestContext& ctx) {
    if (message.method == "tools/list") {
      return DispatchNow(server_, "http", message, ScopeHeaders(req.base()), ctx);
    }
    return DispatchNow(server_, "http", message, ctx);
  }

  // A request of the 2026-07-28 era: no session, its headers checked against its body, every
  // refusal a JSON-RPC error with the status the era gives it.
  asio::awaitable<std::optional<Response>> PostModern(beast::tcp_stream& stream,
                                                      beast::flat_buffer& buffer,
                                                      const std::shared_ptr<CancelHook>& hook,
                                                      const Request& req,
                                                      jsonrpc::Message message) {
    using Kind = jsonrpc::Message::Kind;
    // Notifications and client answers have nothing to do here: a request is cancelled by
    // closing its connection.
    if (message.kind == Kind::kNotification || message.kind == Kind::kResponse) {
      co_return EmptyResponse(req, bhttp::status::accepted);
    }
    if (message.kind != Kind::kRequest) {
      co_return JSONResponse(req, bhttp::status::bad_request,
                             RenderRpcError(message.id, InvalidRequest()));
    }
    util::HeaderSet headers = ToHeaderSet(req.base());
    std::optional<RpcError> refused = modern::CheckHeaders(message, headers);
    if (!refused) refused = modern::CheckMeta(message);
    if (refused) {
      // Malformed: 400, whatever the code.
      co_return JSONResponse(req, bhttp::status::bad_request, RenderRpcError(message.id, *refused));
    }
    RequestContext ctx{
        std::make_shared<const ClientSession>(ClientSession{std::string(kStatelessSession), true}),
        hook};
    ctx.protocolVersion = modern::kProtocolVersion;
    auto served = co_await Serve(stream, buffer, req, ctx, std::move(message), false);
    if (served.outcome == Served::Outcome::kGone) co_return std::nullopt;
    if (served.outcome == Served::Outcome::kFault) {
      co_return RefusalResponse(req, InternalServerError());
    }
    std::optional<Answer>& answer = served.answer;
    if (!answer) co_return EmptyResponse(req, bhttp::status::accepted);
    const auto status =
        static_cast<bhttp::status>(answer->httpStatus != 0 ? answer->httpStatus : 200);
    co_return JSONResponse(req, status, std::move(answer->json));
  }

  // Holds a server-to-client event stream open until the client closes it. A session that is
  // not open yet is registered for as long as the stream lasts.
  asio::awaitable<void> Stream(beast::tcp_stream& stream, const Request& req) {
    RequestContext ctx{
        std::make_shared<const ClientSession>(ClientSession{std::string(req[kSessionHeader])})};
    const std::string& id = ctx.session->id;
    bool registers = false;
    std::vector<std::string> released;
    {
      std::lock_guard lock(mu_);
      const bool inserted = !open_.contains(id);
      OpenSession& open = Touch(id);
      open.streams++;
      Unorder(open);
      if (inserted) {
        registers = open.streamRegistered = true;
        Opened(open);
      }
      released = Evict(id);
    }
    Unregister(released);
    if (registers && !Register(ctx)) {
      std::lock_guard lock(mu_);
      open_[id].streamRegistered = false;
    } else if (co_await WriteEventStreamHead(stream, req, {})) {
      obs::HTTPRequest("http", 200);
      obs::StreamOpened(obs::Stream::kGet);
      co_await WaitPeerClosed(stream.socket());
      obs::StreamClosed(obs::Stream::kGet);
    }
    bool unregisters = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(id); it != open_.end()) {
        it->second.lastUsed = std::chrono::steady_clock::now();
        if (--it->second.streams == 0) {
          if (!it->second.initialized) {
            unregisters = it->second.streamRegistered;
            Forget(it);
          } else {
            Order(it->first, it->second);
          }
        }
      }
    }
    if (unregisters) server_.UnregisterSession(ctx, *ctx.session);
  }

  // A session this transport opened: by a successful initialize, or by its event streams. An
  // entry with a stream open is in use, and stays out of the use order until its last stream
  // ends, which counts as its use: eviction only ever looks at entries it may release.
  struct OpenSession {
    bool initialized = false;
    int streams = 0;
    bool streamRegistered = false;
    std::chrono::steady_clock::time_point lastUsed;
    std::optional<std::list<std::string>::iterator> lru;  // none while a stream is open
    // Counted in the metrics as an open session since `opened`.
    bool counted = false;
    std::chrono::steady_clock::time_point opened;
  };

  // The entry became a session (an initialize answered, or a stream registered it); under mu_.
  static void Opened(OpenSession& open) {
    if (open.counted || !obs::MetricsOn()) return;
    open.counted = true;
    open.opened = std::chrono::steady_clock::now();
    obs::SessionOpened("http");
  }

  // The session's entry, made when missing, as the most recently used; under mu_.
  OpenSession& Touch(const std::string& id) {
    auto [it, inserted] = open_.try_emplace(id);
    OpenSession& open = it->second;
    open.lastUsed = std::chrono::steady_clock::now();
    if (open.streams == 0) Order(it->first, open);
    return open;
  }

  // Puts an entry first in the use order; under mu_.
  void Order(const std::string& id, OpenSession& open) {
    if (open.lru) {
      lru_.splice(lru_.begin(), lru_, *open.lru);
    } else {
      lru_.push_front(id);
    }
    open.lru = lru_.begin();
  }

  // Takes an entry out of the use order, while a stream holds it; under mu_.
  void Unorder(OpenSession& open) {
    if (!open.lru) return;
    lru_.erase(*open.lru);
    open.lru.reset();
  }

  // Forgets an entry; under mu_.
  void Forget(std::unordered_map<std::string, OpenSession>::iterator it) {
    if (it->second.counted) obs::SessionClosed("http", obs::SecondsSince(it->second.opened));
    Unorder(it->second);
    open_.erase(it);
  }

  // Forgets the sessions opened by initialize that went unused for the idle timeout, and the
  // least recently used past maxSessions, but never `keep`, the one the request touched; under
  // mu_. Returns their ids, to be unregistered once mu_ is released. Each step releases one, so
  // the work is bounded by what is released, however many streams are open.
  std::vector<std::string> Evict(const std::string& keep) {
    std::vector<std::string> released;
    const auto now = std::chrono::steady_clock::now();
    while (!lru_.empty()) {
      evictionLooks.fetch_add(1, std::memory_order_relaxed);
      auto it = open_.find(lru_.back());
      if (it->first == keep) break;  // the only one left that may go
      const bool over = open_.size() > options_.maxSessions;
      const bool idle = now - it->second.lastUsed >= options_.sessionIdleTimeout;
      if (!over && !idle) break;
      released.push_back(it->first);
      Forget(it);
    }
    return released;
  }

  void Unregister(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      RequestContext ctx{std::make_shared<const ClientSession>(ClientSession{id})};
      server_.UnregisterSession(ctx, *ctx.session);
    }
  }

  // Runs the register hook. When it fails the connection ends unanswered, with the log line of
  // any fault of this process in a connection.
  bool Register(const RequestContext& ctx) {
    auto registered = server_.RegisterSession(ctx, *ctx.session);
    if (!registered) {
      util::Log("http: connection handler failed: " + registered.error().text(),
                {{"transport", "streamable_http"},
                 {"session", ctx.session->id},
                 {"error", registered.error().text()}},
                util::LogLevel::kError);
    }
    return registered.has_value();
  }

  // Ends the session: the transport forgets it and the session is unregistered, unless an event
  // stream still holds it registered, whose end then unregisters it. A later request naming it
  // is served as one naming any id not issued here.
  Response Delete(const Request& req) {
    std::string id(req[kSessionHeader]);
    if (!IsSessionID(id)) return RefusalResponse(req, InvalidSessionID());
    bool unregisters = true;
    {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(id); it != open_.end()) {
        it->second.initialized = false;
        if (it->second.streams == 0) {
          Forget(it);
        } else if (it->second.streamRegistered) {
          unregisters = false;
        } else {
          it->second.streamRegistered = true;  // the session's last stream unregisters it
          unregisters = false;
        }
      }
    }
    if (unregisters) Unregister({id});
    return EmptyResponse(req, bhttp::status::ok);
  }

  Dispatcher& server_;
  const HTTPOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, OpenSession> open_;
  std::list<std::string> lru_;         // the keys of open_, most recently used first
  std::shared_ptr<FairShare> budget_;  // bytes of the requests in flight
};

}  // namespace

size_t SessionEvictionLooks() { return evictionLooks.load(); }

std::shared_ptr<HTTPTransport> StartStreamableHTTP(Dispatcher& server,
                                                   boost::asio::any_io_executor ex,
                                                   std::string addr, TransportDone done,
                                                   HTTPOptions options) {
  auto loops = options.connectionLoops;
  auto tls = options.tls;
  auto transport = std::make_shared<StreamableHTTPTransport>(server, std::move(options));
  return Serve(
      std::move(ex), std::move(addr),
      [transport](beast::tcp_stream stream, bool loopback) {
        return StreamableHTTPTransport::Connection(transport, std::move(stream), loopback);
      },
      std::move(done), std::move(loops), tls);
}

}  // namespace zrv::mcp
