#include "mcp/streamable_http/streamable_http.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mcp/http_server.h"
#include "mcp/jsonrpc.h"
#include "util/logger.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace zrv::mcp {
namespace {

using namespace http;  // NOLINT(google-build-using-namespace): the transport's own toolkit

constexpr std::string_view kEndpointPath = "/mcp";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kSessionPrefix = "mcp-session-";

// Entries the transports' evictions have looked at, in the process.
std::atomic<size_t> evictionLooks{0};

bool IsSessionID(std::string_view id) {
  return id.starts_with(kSessionPrefix) && util::IsValidUUID(id.substr(kSessionPrefix.size()));
}

class StreamableHTTPTransport {
 public:
  StreamableHTTPTransport(Dispatcher& server, HTTPOptions options)
      : server_(server),
        options_(std::move(options)),
        budget_(options_.requestBudget ? options_.requestBudget : NewRequestBudget()) {}

  static asio::awaitable<void> Connection(std::shared_ptr<StreamableHTTPTransport> self,
                                          beast::tcp_stream stream) {
    // The requests are served on a coroutine of their own, whose cancellation this one holds: a
    // client that goes away while its tool call runs cancels the call.
    asio::cancellation_signal gone;
    auto ex = stream.get_executor();
    co_await asio::co_spawn(ex, Requests(std::move(self), stream, gone),
                            asio::bind_cancellation_slot(gone.slot(), asio::use_awaitable));
  }

 private:
  static asio::awaitable<void> Requests(std::shared_ptr<StreamableHTTPTransport> self,
                                        beast::tcp_stream& stream,
                                        asio::cancellation_signal& gone) {
    const bool loopback = OnLoopback(stream.socket());
    beast::flat_buffer buffer;
    for (;;) {
      RequestBytes counted{self->budget_, std::nullopt};
      auto req = co_await ReadRequest(stream, buffer, &counted);
      if (!req) co_return;
      std::optional<Response> res;
      if (auto refused = CheckHostAndOrigin(*req, loopback, self->options_)) {
        res = RefusalResponse(*req, *refused);
      } else if (TargetPath(req->target()) != kEndpointPath) {
        res = RefusalResponse(*req, PathNotFound());
      } else {
        switch (req->method()) {
          case bhttp::verb::post:
            res = co_await self->Post(stream, buffer, gone, *req, counted);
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
      if (!co_await WriteResponse(stream, std::move(*res))) co_return;
    }
  }

  // Serves one POSTed message in this connection's context. Nothing comes back when the
  // connection is to end unanswered: the connection failed (a reset, as a rule) before the tool
  // call was done (the call is then cancelled through `gone`), or the session could not be
  // registered.
  asio::awaitable<std::optional<Response>> Post(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                asio::cancellation_signal& gone, Request& req,
                                                RequestBytes& counted) {
    if (!IsJSONContentType(req[bhttp::field::content_type])) {
      co_return RefusalResponse(req, NotJSONContentType());
    }
    auto message = jsonrpc::Parse(req.body());
    using Kind = jsonrpc::Message::Kind;
    if (message.kind == Kind::kParseError) {
      co_return RefusalResponse(req, message.tooDeep ? BodyTooDeep() : BodyNotJSON());
    }
    // From here on the request holds its parsed message and not its body, which is let go.
    if (counted.held) {
      const size_t head = counted.held->size() - std::min(counted.held->size(), req.body().size());
      req.body() = std::string();
      if (!counted.held->Resize(head + message.parsedBytes)) {
        co_return RefusalResponse(req, MessagesOverBudget());
      }
    }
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
    bool half_closed = false;
    try {
      if (message.IsToolCall()) {
        // Arguments are named first: g++ 12 may destroy temporaries of a co_await expression
        // twice.
        util::HeaderSet headers = ToHeaderSet(req.base());
        auto serve = Dispatch(server_, "http", ctx, std::move(message), std::move(headers));
        std::optional<Answer> served;
        bool gone_meanwhile = false;
        {
          PeerWatch watch(stream.socket(), buffer, gone);
          try {
            served = co_await std::move(serve);
          } catch (const std::exception&) {
            if (!watch.Gone()) throw;
          }
          gone_meanwhile = watch.Gone();
          // A client that only shut down its sending side still reads the answer, and the
          // connection ends with it.
          half_closed = watch.HalfClosed();
        }
        if (gone_meanwhile) co_return std::nullopt;
        answer = std::move(served);
      } else {
        answer = DispatchNow(server_, "http", message);
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) co_return RefusalResponse(req, InternalServerError());
    if (!answer) co_return EmptyResponse(req, bhttp::status::accepted);
    Response res = JSONResponse(req, bhttp::status::ok, std::move(answer->json));
    if (half_closed) res.keep_alive(false);
    if (initialize) {
      res.set(kSessionHeader, id);
      if (answer->isResult) {
        std::vector<std::string> released;
        {
          std::lock_guard lock(mu_);
          Touch(id).initialized = true;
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
      if (inserted) registers = open.streamRegistered = true;
      released = Evict(id);
    }
    Unregister(released);
    if (registers && !Register(ctx)) {
      std::lock_guard lock(mu_);
      open_[id].streamRegistered = false;
    } else if (co_await WriteEventStreamHead(stream, req, {})) {
      co_await WaitPeerClosed(stream.socket());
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
  };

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
    if (!registered) util::Log("http: connection handler failed: " + registered.error().text());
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
  std::shared_ptr<FairShare> budget_;  // bytes of the requests in flight
  std::mutex mu_;
  std::unordered_map<std::string, OpenSession> open_;
  std::list<std::string> lru_;  // the keys of open_, most recently used first
};

}  // namespace

size_t SessionEvictionLooks() { return evictionLooks.load(); }

std::shared_ptr<HTTPTransport> StartStreamableHTTP(Dispatcher& server,
                                                   boost::asio::any_io_executor ex,
                                                   std::string addr, TransportDone done,
                                                   HTTPOptions options) {
  auto loops = options.connectionLoops;
  auto transport = std::make_shared<StreamableHTTPTransport>(server, std::move(options));
  return Serve(
      std::move(ex), std::move(addr),
      [transport](beast::tcp_stream stream) {
        return StreamableHTTPTransport::Connection(transport, std::move(stream));
      },
      std::move(done), std::move(loops));
}

}  // namespace zrv::mcp
