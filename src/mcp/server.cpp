#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "mcp/cancellation.h"
#include "mcp/errors.h"
#include "mcp/fair_share.h"
#include "mcp/modern.h"
#include "obs/metrics.h"
#include "obs/trace.h"
#include "util/json_writer.h"
#include "util/logger.h"
#include "util/strings.h"

namespace zrv::mcp {
namespace {

namespace asio = boost::asio;
using jsonrpc::Message;

constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26",
                                                               "2024-11-05"};
// Offered to a client that asks for an unknown version, so it must also stand in
// kProtocolVersions.
constexpr std::string_view kLatestProtocolVersion = "2025-06-18";
// What a client that names no version gets: the last version before version negotiation was
// required of clients.
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

// Matched byte for byte by logging/setLevel: "warning" is accepted, "Warning" is refused.
constexpr std::array<std::string_view, 8> kLoggingLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// The member `key` of an object params, or nullptr.
const boost::json::value* Member(const boost::json::value& params, std::string_view key) {
  // Params that are null or an array end up as nullptr here, so callers can ask for a member
  // without checking the kind first.
  const auto* obj = params.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// The string member `key` of params, or nullptr when it is absent or not a string.
const boost::json::string* StringMember(const boost::json::value& params, std::string_view key) {
  const auto* v = Member(params, key);
  return v ? v->if_string() : nullptr;
}

// Borrows the characters without copying; the view is good only while the JSON string stays alive
// and unchanged.
std::string_view View(const boost::json::string& s) { return {s.data(), s.size()}; }

asio::awaitable<ToolOutcome> Recover(std::shared_ptr<const ToolHandler> next, RequestContext ctx,
                                     CallToolRequest request) {
  std::string name = request.name;
  std::string what;
  try {
    co_return co_await (*next)(std::move(ctx), std::move(request));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  co_return std::unexpected(
      util::Error(util::Concat({"panic recovered in ", name, " tool handler: ", what})));
}

// The end of a message whose serving threw: its log line, and a request's answer.
std::optional<Answer> FaultAnswer(std::string_view transport, const jsonrpc::Id* id,
                                  const std::exception_ptr& fault) {
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";  // not a std::exception
  }
  util::Log(util::Concat({transport, ": message handling failed: ", what}),
            {{"transport", obs::TransportLabel(transport)}, {"error", what}},
            util::LogLevel::kError);
  if (!id) return std::nullopt;
  const RpcError err = DispatchFault();
  return Answer{RenderRpcError(*id, err), false, false, err.code};
}

// What the metrics note of a message before it is served: its labels, each a view of text that
// outlives the call.
struct Measure {
  std::string_view method, tool, version;
  obs::Clock::time_point start;
};

std::optional<Measure> StartMeasure(const RequestContext& ctx, const Message& message) {
  if (!obs::MetricsOn() || message.kind == Message::Kind::kResponse) return std::nullopt;
  Measure m{obs::MethodLabel(message.method), {}, ctx.protocolVersion, obs::Clock::now()};
  if (message.IsToolCall()) {
    if (const auto* name = StringMember(message.params, "name"))
      m.tool = obs::ToolLabel(View(*name));
  }
  if (message.method == "initialize") m.version = NegotiatedProtocolVersion(message);
  return m;
}

void EndMeasure(std::string_view transport, const Measure& m, const std::optional<Answer>& answer) {
  std::string_view error_type;
  if (answer && !answer->isResult) {
    error_type = obs::ErrorCodeLabel(answer->errorCode);
  } else if (answer && answer->toolError) {
    error_type = "tool_error";
  }
  obs::OperationEnded(m.method, m.tool, error_type, transport, m.version,
                      obs::SecondsSince(m.start));
}

}  // namespace

std::string_view KnownProtocolVersion(std::string_view version) {
  for (auto known : kProtocolVersions) {
    if (known == version) return known;
  }
  return {};
}

void ProtocolVersionSlot::Settle(const Message& initialize) {
  const auto version = NegotiatedProtocolVersion(initialize);
  for (size_t i = 0; i < kProtocolVersions.size(); ++i) {
    if (kProtocolVersions[i] == version) index_.store(static_cast<int>(i));
  }
}

std::string_view ProtocolVersionSlot::Get() const {
  const int i = index_.load(std::memory_order_relaxed);
  return i < 0 ? std::string_view() : kProtocolVersions[static_cast<size_t>(i)];
}

std::string_view NegotiatedProtocolVersion(const Message& initialize) {
  const auto* v = StringMember(initialize.params, "protocolVersion");
  if (!v) return kDefaultProtocolVersion;
  auto known = KnownProtocolVersion(View(*v));
  return known.empty() ? kLatestProtocolVersion : known;
}

asio::awaitable<std::optional<Answer>> Dispatch(Dispatcher& dispatcher, std::string_view transport,
                                                RequestContext ctx, jsonrpc::Message message,
                                                util::HeaderSet header) {
  // The id outlives the message, which the dispatcher takes.
  std::optional<jsonrpc::Id> id;
  if (message.kind == Message::Kind::kRequest) id = message.id;
  ctx.transport = transport;
  const auto measure = StartMeasure(ctx, message);
  std::exception_ptr fault;
  std::optional<Answer> answer;
  try {
    answer =
        co_await dispatcher.HandleParsed(std::move(ctx), std::move(message), std::move(header));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) answer = FaultAnswer(transport, id ? &*id : nullptr, fault);
  if (measure) EndMeasure(transport, *measure, answer);
  co_return answer;
}

std::optional<Answer> DispatchNow(Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message, const RequestContext& ctx) {
  return DispatchNow(dispatcher, transport, message, util::HeaderSet(), ctx);
}

std::optional<Answer> DispatchNow(Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message, const util::HeaderSet& header,
                                  const RequestContext& ctx) {
  if (message.kind == Message::Kind::kNotification && message.method == "notifications/cancelled") {
    // Malformed ones are ignored, as every notification's faults are.
    if (const auto* id = Member(message.params, "requestId")) dispatcher.CancelRequest(ctx, *id);
    return std::nullopt;
  }
  const auto measure = StartMeasure(ctx, message);
  std::optional<Answer> answer;
  try {
    answer = dispatcher.HandleNow(message, header);
  } catch (...) {
    const bool request = message.kind == Message::Kind::kRequest;
    answer = FaultAnswer(transport, request ? &message.id : nullptr, std::current_exception());
  }
  if (measure) EndMeasure(transport, *measure, answer);
  return answer;
}

ToolHandlerMiddleware WithRecovery() {
  return [](ToolHandler next) -> ToolHandler {
    // This lambda is not a coroutine itself. It gives Recover a share of the handler, so a running
    // call does not depend on the lambda staying alive.
    return [next = std::make_shared<const ToolHandler>(std::move(next))](RequestContext ctx,
                                                                         CallToolRequest request) {
      return Recover(next, std::move(ctx), std::move(request));
    };
  };
}

namespace {

// The record of one audited call, made as it starts and written once as it ends. A call that
// ends without a word (its coroutine dropped) is written as failed.
class AuditTrail {
 public:
  AuditTrail(const ToolCallAudit& audit, const RequestContext& ctx, std::string_view tool,
             const boost::json::value& params, const util::HeaderSet& header)
      : audit_(audit), ctx_(ctx), tool_(tool), authorization_(header.Get("Authorization")) {
    if (const auto* args = Member(params, "arguments")) arguments_ = *args;
  }
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;
  ~AuditTrail() {
    if (!ended_) End(AuditedCall::Outcome::kFailed, "call ended before its result");
  }

  void End(AuditedCall::Outcome outcome, std::string_view error) {
    ended_ = true;
    try {
      audit_.record(AuditedCall{ctx_, tool_, arguments_, authorization_, outcome, error});
    } catch (const std::exception& e) {
      util::Log(util::Concat({"audit: record of ", tool_, " failed: ", e.what()}));
    }
  }

 private:
  const ToolCallAudit& audit_;
  RequestContext ctx_;
  std::string tool_;
  boost::json::value arguments_;
  std::string authorization_;
  bool ended_ = false;
};

}  // namespace

struct MCPServer::Impl {
  struct Entry {
    Tool tool;
    ToolHandler handler;  // wrapped in the middleware
    std::string json;     // as tools/list writes it
  };

  std::string name;
  std::string version;
  ServerOptions options;

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> tools;  // names in byte order
  std::shared_ptr<const std::string> tools_list;                           // the tools/list result
  CancellableCalls cancellable;
  // The members every result of the 2026-07-28 era ends with, made once.
  std::string modern_fields;
  std::string modern_cache_fields;

  // Tool calls in flight: in the process, per session id and per credential.
  std::mutex calls_mu;
  size_t calls = 0;
  std::unordered_map<std::string, size_t> session_calls;
  std::unordered_map<std::string, size_t> credential_calls;

  // A tool call's place among the calls in flight, given back when it ends. It points at its
  // session's and its credential's counts, which stay in place while they are above zero.
  class CallSlot {
   public:
    using Count = std::pair<const std::string, size_t>;
    CallSlot(Impl& impl, Count& session, Count& credential)
        : impl_(&impl), session_(&session), credential_(&credential) {}
    CallSlot(CallSlot&& other) noexcept
        : impl_(std::exchange(other.impl_, nullptr)),
          session_(other.session_),
          credential_(other.credential_) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    CallSlot& operator=(CallSlot&&) = delete;
    ~CallSlot() {
      if (!impl_) return;
      std::lock_guard lock(impl_->calls_mu);
      impl_->calls--;
      auto& sessions = impl_->session_calls;
      auto& credentials = impl_->credential_calls;
      if (--session_->second == 0) sessions.erase(sessions.find(session_->first));
      if (--credential_->second == 0) credentials.erase(credentials.find(credential_->first));
    }

   private:
    Impl* impl_;
    Count* session_;
    Count* credential_;
  };

  size_t CredentialShare() const {
    const CallLimits& limits = options.callLimits;
    return limits.perCredential > 0 ? limits.perCredential : std::max<size_t>(1, limits.total / 4);
  }

  // Takes a place for a call of the session with the credential, or says which cap is reached.
  std::expected<CallSlot, RpcError> TakeCallSlot(const RequestContext& ctx,
                                                 std::string credential) {
    std::string session = ctx.session ? ctx.session->id : std::string();
    std::lock_guard lock(calls_mu);
    if (calls >= options.callLimits.total) {
      obs::Refused("max_calls");
      return std::unexpected(TooManyCalls());
    }
    const bool stateless = ctx.session && ctx.session->stateless;
    auto in_session = session_calls.try_emplace(std::move(session), 0).first;
    auto of_credential = credential_calls.try_emplace(std::move(credential), 0).first;
    std::optional<RpcError> refused;
    if (!stateless && in_session->second >= options.callLimits.perSession) {
      obs::Refused("max_calls_per_session");
      refused = TooManyCallsInSession();
    } else if (!FairShareAdmits(of_credential->second, calls, 1, options.callLimits.total,
                                CredentialShare())) {
      obs::Refused("max_calls_per_credential");
      refused = TooManyCallsForCredential();
    }
    if (refused) {
      if (in_session->second == 0) session_calls.erase(in_session);
      if (of_credential->second == 0) credential_calls.erase(of_credential);
      return std::unexpected(std::move(*refused));
    }
    in_session->second++;
    of_credential->second++;
    calls++;
    return CallSlot(*this, *in_session, *of_credential);
  }

  // Returns a share of the entry, so a call keeps its tool and handler even if AddTool replaces
  // that name meanwhile.
  std::shared_ptr<const Entry> FindTool(std::string_view tool_name) const {
    std::shared_lock lock(mu);
    auto it = tools.find(tool_name);
    return it == tools.end() ? nullptr : it->second;
  }

  std::string InitializeResult(const Message& m) const {
    const std::string_view version_asked = NegotiatedProtocolVersion(m);
    bool has_tools;
    {
      std::shared_lock lock(mu);
      has_tools = !tools.empty();
    }

    util::JsonWriter w;
    w.BeginObject();
    w.Key("protocolVersion");
    w.String(version_asked);
    w.Key("capabilities");
    w.BeginObject();
    if (options.logging) {
      w.Key("logging");
      w.BeginObject();
      w.EndObject();
    }
    if (options.promptsListChanged) {
      w.Key("prompts");
      w.BeginObject();
      w.Key("listChanged");
      w.Bool(true);
      w.EndObject();
    }
    if (options.resourcesSubscribe || options.resourcesListChanged) {
      w.Key("resources");
      w.BeginObject();
      if (options.resourcesSubscribe) {
        w.Key("subscribe");
        w.Bool(true);
      }
      if (options.resourcesListChanged) {
        w.Key("listChanged");
        w.Bool(true);
      }
      w.EndObject();
    }
    if (options.toolsListChanged || has_tools) {
      w.Key("tools");
      w.BeginObject();
      if (options.toolsListChanged) {
        w.Key("listChanged");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndObject();
    w.Key("serverInfo");
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("version");
    w.String(version);
    w.EndObject();
    w.EndObject();
    return w.Take();
  }

  // The tools/list result of the tools a request's headers leave on offer, or nothing when they
  // narrow nothing.
  std::optional<std::string> NarrowedToolsList(const util::HeaderSet* header) const {
    if (!header || !options.narrowTools) return std::nullopt;
    auto offered = options.narrowTools(*header);
    if (!offered) return std::nullopt;
    std::string json = R"({"tools":[)";
    bool first = true;
    std::shared_lock lock(mu);
    for (const auto& [tool_name, entry] : tools) {
      if (!offered->contains(tool_name)) continue;
      if (!first) json.push_back(',');
      first = false;
      json.append(entry->json);
    }
    json.append("]}");
    return json;
  }

  // Every method but tools/call: none of them waits. header: the carrying request's, if any.
  Answer Serve(const Message& m, const util::HeaderSet* header) const {
    const auto& method = m.method;
    auto result = [&](std::string_view json) {
      return Answer{jsonrpc::ResultAnswer(m.id, json), true};
    };
    auto error = [&](const RpcError& err) {
      return Answer{RenderRpcError(m.id, err), false, false, err.code};
    };

    if (method == "initialize") {
      const auto* v = Member(m.params, "protocolVersion");
      if (v && !v->is_string() && !v->is_null()) {
        return error(InvalidParams("protocolVersion must be a string"));
      }
      return result(InitializeResult(m));
    }
    if (method == "ping") return result("{}");
    if (method == "tools/list") {
      if (HasCursor(m)) return error(InvalidCursor());
      if (auto narrowed = NarrowedToolsList(header)) return result(*narrowed);
      return result(*ToolsList());
    }
    if (method == "logging/setLevel") {
      const auto* level = StringMember(m.params, "level");
      if (!level) return error(InvalidParams("level must be a string"));
      std::string_view asked = View(*level);
      for (auto known : kLoggingLevels) {
        if (asked == known) return result("{}");
      }
      return error(InvalidLoggingLevel(asked));
    }
    if (method == "resources/list") return result(R"({"resources":[]})");
    if (method == "resources/templates/list") return result(R"({"resourceTemplates":[]})");
    if (method == "prompts/list") return result(R"({"prompts":[]})");
    if (method == "resources/read" || method == "resources/subscribe" ||
        method == "resources/unsubscribe") {
      // No resource is registered: none can be read or watched.
      const auto* uri = StringMember(m.params, "uri");
      if (!uri) return error(InvalidParams("uri must be a string"));
      return error(ResourceNotFound(View(*uri)));
    }
    if (method == "prompts/get") {
      const auto* prompt = StringMember(m.params, "name");
      if (!prompt) return error(InvalidParams("name must be a string"));
      return error(PromptNotFound(View(*prompt)));
    }
    return error(MethodNotFound(method));
  }

  // Whether a list request names a cursor. None was ever given out, as no list is paged.
  static bool HasCursor(const Message& m) {
    const auto* cursor = Member(m.params, "cursor");
    return cursor && !cursor->is_null();
  }

  std::shared_ptr<const std::string> ToolsList() const {
    std::shared_lock lock(mu);
    return tools_list;
  }

  // What every result of the 2026-07-28 era carries after its own members: that it is whole, and
  // who answered; a list's or discovery's also how long it may be kept, and by whom (`scope`).
  // `answer` is a result answer, whose last two bytes close the result and the answer.
  void CloseModernResult(std::string& answer, bool cacheable,
                         std::string_view scope = modern::kCacheScope) const {
    answer.resize(answer.size() - 2);
    if (cacheable) {
      answer.append(modern_cache_fields);
      answer.append(scope);
      answer.push_back('"');
    }
    answer.append(modern_fields);
    answer.append("}}");
  }

  Answer ModernError(const Message& m, const RpcError& err) const {
    return Answer{.json = RenderRpcError(m.id, err),
                  .isResult = false,
                  .errorCode = err.code,
                  .httpStatus = modern::RefusalStatus(err)};
  }
  // A request whose `_meta` is refused is malformed: 400 on HTTP, whatever the code.
  Answer MetaRefused(const Message& m, const RpcError& err) const {
    return Answer{.json = RenderRpcError(m.id, err),
                  .isResult = false,
                  .errorCode = err.code,
                  .httpStatus = 400};
  }

  std::string DiscoverResult() const {
    util::JsonWriter w;
    w.BeginObject();
    w.Key("supportedVersions");
    w.BeginArray();
    for (auto v : modern::kSupportedVersions) w.String(v);
    w.EndArray();
    // What this era can use: no list changes or subscriptions are delivered without
    // subscriptions/listen, and log messages are not sent.
    w.Key("capabilities");
    w.BeginObject();
    if (options.promptsListChanged) {
      w.Key("prompts");
      w.BeginObject();
      w.EndObject();
    }
    if (options.resourcesSubscribe || options.resourcesListChanged) {
      w.Key("resources");
      w.BeginObject();
      w.EndObject();
    }
    bool has_tools;
    {
      std::shared_lock lock(mu);
      has_tools = !tools.empty();
    }
    if (options.toolsListChanged || has_tools) {
      w.Key("tools");
      w.BeginObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return w.Take();
  }

  // A request of the 2026-07-28 era that waits on nothing (every one but tools/call), its _meta
  // checked. header: the carrying request's, if any.
  Answer ServeModern(const Message& m, const util::HeaderSet* header) const {
    if (auto err = modern::CheckMeta(m)) return MetaRefused(m, *err);
    const auto& method = m.method;
    auto cacheable = [&](std::string_view json, std::string_view scope = modern::kCacheScope) {
      std::string answer = jsonrpc::ResultAnswer(m.id, json);
      CloseModernResult(answer, true, scope);
      return Answer{std::move(answer), true};
    };
    auto error = [&](const RpcError& err) { return ModernError(m, err); };
    if (method == "server/discover") return cacheable(DiscoverResult());
    if (method == "tools/list") {
      if (HasCursor(m)) return error(InvalidCursor());
      // A list that the request's headers narrowed is that caller's own.
      if (auto narrowed = NarrowedToolsList(header)) return cacheable(*narrowed, "private");
      return cacheable(*ToolsList());
    }
    if (method == "resources/list" || method == "resources/templates/list" ||
        method == "prompts/list") {
      if (HasCursor(m)) return error(InvalidCursor());
      if (method == "resources/list") return cacheable(R"({"resources":[]})");
      if (method == "prompts/list") return cacheable(R"({"prompts":[]})");
      return cacheable(R"({"resourceTemplates":[]})");
    }
    if (method == "resources/read") {
      const auto* uri = StringMember(m.params, "uri");
      if (!uri) return error(InvalidParams("uri must be a string"));
      return error(ModernResourceNotFound(View(*uri)));
    }
    if (method == "prompts/get") {
      const auto* prompt = StringMember(m.params, "name");
      if (!prompt) return error(InvalidParams("name must be a string"));
      return error(PromptNotFound(View(*prompt)));
    }
    // initialize, ping, logging/setLevel and resources/subscribe are gone from this era, and
    // subscriptions/listen has nothing to deliver here.
    return error(MethodNotFound(method));
  }

  // A tools/call request; nothing comes back when the client cancelled it.
  asio::awaitable<std::optional<Answer>> CallTool(RequestContext ctx, Message m,
                                                  util::HeaderSet header, bool modern_era) {
    auto error = [&](const RpcError& err) {
      if (modern_era) return ModernError(m, err);
      return Answer{RenderRpcError(m.id, err), false, false, err.code};
    };
    const auto* tool_name = StringMember(m.params, "name");
    if (!tool_name) co_return error(InvalidParams("name must be a string"));
    // A call the audit covers is recorded however it ends; its arguments and credential are
    // taken before the call takes them.
    std::optional<AuditTrail> trail;
    if (options.audit.covers && options.audit.covers(View(*tool_name))) {
      trail.emplace(options.audit, ctx, View(*tool_name), m.params, header);
    }
    auto refuse = [&](const RpcError& err) {
      if (trail) trail->End(AuditedCall::Outcome::kRefused, err.message);
      return error(err);
    };
    auto entry = FindTool(View(*tool_name));
    if (entry && options.narrowTools) {
      // A tool the request's headers leave out is as unknown as one never registered.
      if (auto offered = options.narrowTools(header);
          offered && !offered->contains(View(*tool_name))) {
        entry = nullptr;
      }
    }
    if (!entry) co_return refuse(ToolNotFound(View(*tool_name)));

    CallToolRequest request;
    request.name = entry->tool.Name;
    if (auto* args = m.params.get_object().if_contains("arguments")) {
      jsonrpc::Adopt(request.arguments, std::move(*args));
    }
    if (options.propagateTraceContext) {
      auto trace = obs::TraceContextOf(m.params, header);
      request.traceparent = std::move(trace.traceparent);
      request.tracestate = std::move(trace.tracestate);
    }
    request.header = std::move(header);

    const auto* authorization = request.header.Values("Authorization");
    auto slot = TakeCallSlot(ctx, CredentialOf(authorization && !authorization->empty()
                                                   ? std::string_view(authorization->front())
                                                   : std::string_view()));
    if (!slot) co_return refuse(slot.error());

    auto tracked = cancellable.Track(ctx.session ? ctx.session->id : std::string_view(), m.id.value,
                                     ctx.cancel);
    ToolOutcome outcome;
    try {
      outcome = co_await entry->handler(std::move(ctx), std::move(request));
    } catch (const std::exception& e) {
      // Only reached without the recovery middleware; the call fails, the server goes on.
      outcome = std::unexpected(
          util::Error(util::Concat({"tool ", entry->tool.Name, " failed: ", e.what()})));
    } catch (...) {
      outcome = std::unexpected(util::Error(util::Concat({"tool ", entry->tool.Name, " failed"})));
    }
    if (tracked.Cancelled()) {
      if (trail) trail->End(AuditedCall::Outcome::kFailed, "cancelled by the client");
      co_return std::nullopt;  // the client wants no answer
    }
    if (!outcome) {
      if (trail) {
        // An argument that does not read, or a bound of the caller's, stops the call before it
        // reaches the platform.
        const auto kind = outcome.error().kind();
        const bool refused =
            kind == util::ErrorKind::kInvalidArgument || kind == util::ErrorKind::kLimit;
        trail->End(refused ? AuditedCall::Outcome::kRefused : AuditedCall::Outcome::kFailed,
                   outcome.error().text());
      }
      auto failure = RenderToolFailure(outcome.error());
      if (auto* rpc = std::get_if<RpcError>(&failure)) co_return error(*rpc);
      outcome = std::move(std::get<CallToolResult>(failure));
    } else if (trail) {
      if (outcome->isError) {
        trail->End(AuditedCall::Outcome::kFailed,
                   outcome->content.empty() ? std::string_view() : outcome->content.front().text);
      } else {
        trail->End(AuditedCall::Outcome::kOk, {});
      }
    }
    util::JsonWriter w;
    jsonrpc::BeginResultAnswer(w, m.id, ToolResultJsonSize(*outcome));
    WriteToolResult(w, *outcome);
    w.EndObject();
    std::string answer = w.Take();
    if (modern_era) CloseModernResult(answer, false);
    co_return Answer{std::move(answer), true, outcome->isError};
  }

  // Rebuilds the tools/list result; called with `mu` held exclusively.
  void RebuildToolsList() {
    std::string json = R"({"tools":[)";
    bool first = true;
    for (const auto& [tool_name, entry] : tools) {
      if (!first) json.push_back(',');
      first = false;
      json.append(entry->json);
    }
    json.append("]}");
    tools_list = std::make_shared<const std::string>(std::move(json));
  }
};

MCPServer::MCPServer(std::string name, std::string version, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->version = std::move(version);
  impl_->options = std::move(options);
  impl_->RebuildToolsList();

  // Written as an object, then appended as its members.
  util::JsonWriter w;
  w.BeginObject();
  w.Key("resultType");
  w.String("complete");
  w.Key("_meta");
  w.BeginObject();
  w.Key(modern::kServerInfoKey);
  w.BeginObject();
  w.Key("name");
  w.String(impl_->name);
  w.Key("version");
  w.String(impl_->version);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  std::string fields = w.Take();
  impl_->modern_fields = "," + fields.substr(1, fields.size() - 2);
  impl_->modern_cache_fields =
      util::Concat({R"(,"ttlMs":)", std::to_string(modern::kCacheTtlMs), R"(,"cacheScope":")"});
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
MCPServer::~MCPServer() = default;

void MCPServer::AddTool(Tool tool, ToolHandler handler) {
  // The first middleware ends up outermost.
  const auto& chain = impl_->options.toolHandlerMiddleware;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
  std::string tool_name = tool.Name;
  obs::NoteTool(tool_name);
  std::string json = ToolToJson(tool);
  auto entry = std::make_shared<const Impl::Entry>(
      Impl::Entry{std::move(tool), std::move(handler), std::move(json)});

  std::unique_lock lock(impl_->mu);
  impl_->tools[std::move(tool_name)] = std::move(entry);
  impl_->RebuildToolsList();
}

asio::awaitable<std::optional<std::string>> MCPServer::HandleMessage(RequestContext ctx,
                                                                     std::string message,
                                                                     util::HeaderSet header) {
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  jsonrpc::Message parsed = jsonrpc::Parse(message);
  auto answer = co_await HandleParsed(std::move(ctx), std::move(parsed), std::move(header));
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->json);
}

asio::awaitable<std::optional<Answer>> MCPServer::HandleParsed(RequestContext ctx,
                                                               jsonrpc::Message message,
                                                               util::HeaderSet header) {
  if (message.IsToolCall()) {
    const bool modern_era = modern::DeclaresVersion(message);
    if (modern_era) {
      if (auto err = modern::CheckMeta(message)) co_return impl_->MetaRefused(message, *err);
    }
    co_return co_await impl_->CallTool(std::move(ctx), std::move(message), std::move(header),
                                       modern_era);
  }
  co_return HandleNow(message);
}

std::optional<Answer> MCPServer::HandleNow(const jsonrpc::Message& message) const {
  switch (message.kind) {
    case Message::Kind::kParseError: {
      const RpcError err = message.tooDeep ? TooDeep() : ParseError();
      return Answer{RenderRpcError(nullptr, err), false, false, err.code};
    }
    case Message::Kind::kInvalid: {
      const RpcError err = InvalidRequest();
      return Answer{RenderRpcError(message.id, err), false, false, err.code};
    }
    case Message::Kind::kResponse:
    case Message::Kind::kNotification:
      // Nothing the client tells us changes what we serve.
      return std::nullopt;
    case Message::Kind::kRequest:
      break;
  }
  if (modern::DeclaresVersion(message)) return impl_->ServeModern(message, nullptr);
  return impl_->Serve(message, nullptr);
}

std::optional<Answer> MCPServer::HandleNow(const jsonrpc::Message& message,
                                           const util::HeaderSet& header) const {
  if (message.kind != Message::Kind::kRequest) return HandleNow(message);
  if (modern::DeclaresVersion(message)) return impl_->ServeModern(message, &header);
  return impl_->Serve(message, &header);
}

std::expected<void, util::Error> MCPServer::RegisterSession(const RequestContext& ctx,
                                                            const ClientSession& session) {
  if (!impl_->options.onRegisterSession) return {};
  // The hook is the server user's code; what it throws becomes the registration's error here.
  try {
    impl_->options.onRegisterSession(ctx, session);
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(e.what()));
  } catch (...) {
    return std::unexpected(util::Error("unknown error"));
  }
  return {};
}

void MCPServer::UnregisterSession(const RequestContext& ctx, const ClientSession& session) {
  // An exception from this hook passes on to the caller, unlike one from the register hook.
  if (impl_->options.onUnregisterSession) impl_->options.onUnregisterSession(ctx, session);
}

void MCPServer::CancelRequest(const RequestContext& ctx, const boost::json::value& id) {
  impl_->cancellable.Cancel(ctx.session ? ctx.session->id : std::string(), id);
}

size_t MCPServer::CancellableCallsInFlight() const { return impl_->cancellable.Size(); }

}  // namespace zrv::mcp
