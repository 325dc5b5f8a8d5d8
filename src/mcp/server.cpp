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

#include "mcp/errors.h"
#include "mcp/fair_share.h"
#include "util/json_writer.h"
#include "util/logger.h"
#include "util/strings.h"

namespace zrv::mcp {
namespace {

namespace asio = boost::asio;
using jsonrpc::Message;

constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26",
                                                               "2024-11-05"};
constexpr std::string_view kLatestProtocolVersion = "2025-06-18";
// What a client that names no version gets: the last version before version negotiation was
// required of clients.
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

constexpr std::array<std::string_view, 8> kLoggingLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// The member `key` of an object params, or nullptr.
const boost::json::value* Member(const boost::json::value& params, std::string_view key) {
  const auto* obj = params.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// The string member `key` of params, or nullptr when it is absent or not a string.
const boost::json::string* StringMember(const boost::json::value& params, std::string_view key) {
  const auto* v = Member(params, key);
  return v ? v->if_string() : nullptr;
}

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
  util::Log(util::Concat({transport, ": message handling failed: ", what}));
  if (!id) return std::nullopt;
  return Answer{RenderRpcError(*id, DispatchFault()), false};
}

}  // namespace

asio::awaitable<std::optional<Answer>> Dispatch(Dispatcher& dispatcher, std::string_view transport,
                                                RequestContext ctx, jsonrpc::Message message,
                                                util::HeaderSet header) {
  // The id outlives the message, which the dispatcher takes.
  std::optional<jsonrpc::Id> id;
  if (message.kind == Message::Kind::kRequest) id = message.id;
  std::exception_ptr fault;
  try {
    co_return co_await dispatcher.HandleParsed(std::move(ctx), std::move(message),
                                               std::move(header));
  } catch (...) {
    fault = std::current_exception();
  }
  co_return FaultAnswer(transport, id ? &*id : nullptr, fault);
}

std::optional<Answer> DispatchNow(const Dispatcher& dispatcher, std::string_view transport,
                                  const jsonrpc::Message& message) {
  try {
    return dispatcher.HandleNow(message);
  } catch (...) {
    const bool request = message.kind == Message::Kind::kRequest;
    return FaultAnswer(transport, request ? &message.id : nullptr, std::current_exception());
  }
}

ToolHandlerMiddleware WithRecovery() {
  return [](ToolHandler next) -> ToolHandler {
    return [next = std::make_shared<const ToolHandler>(std::move(next))](RequestContext ctx,
                                                                         CallToolRequest request) {
      return Recover(next, std::move(ctx), std::move(request));
    };
  };
}

struct MCPServer::Impl {
  struct Entry {
    Tool tool;
    ToolHandler handler;  // wrapped in the middleware
  };

  std::string name;
  std::string version;
  ServerOptions options;

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> tools;  // names in byte order
  std::shared_ptr<const std::string> tools_list;                           // the tools/list result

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
    if (calls >= options.callLimits.total) return std::unexpected(TooManyCalls());
    auto in_session = session_calls.try_emplace(std::move(session), 0).first;
    auto of_credential = credential_calls.try_emplace(std::move(credential), 0).first;
    std::optional<RpcError> refused;
    if (in_session->second >= options.callLimits.perSession) {
      refused = TooManyCallsInSession();
    } else if (!FairShareAdmits(of_credential->second, calls, 1, options.callLimits.total,
                                CredentialShare())) {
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

  std::shared_ptr<const Entry> FindTool(std::string_view tool_name) const {
    std::shared_lock lock(mu);
    auto it = tools.find(tool_name);
    return it == tools.end() ? nullptr : it->second;
  }

  std::string InitializeResult(const Message& m) const {
    std::string_view version_asked = kDefaultProtocolVersion;
    if (const auto* v = StringMember(m.params, "protocolVersion")) {
      std::string_view asked = View(*v);
      version_asked = kLatestProtocolVersion;
      for (auto known : kProtocolVersions) {
        if (asked == known) version_asked = known;
      }
    }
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

  // Every method but tools/call: none of them waits.
  Answer Serve(const Message& m) const {
    const auto& method = m.method;
    auto result = [&](std::string_view json) {
      return Answer{jsonrpc::ResultAnswer(m.id, json), true};
    };
    auto error = [&](const RpcError& err) { return Answer{RenderRpcError(m.id, err), false}; };

    if (method == "initialize") {
      const auto* v = Member(m.params, "protocolVersion");
      if (v && !v->is_string() && !v->is_null()) {
        return error(InvalidParams("protocolVersion must be a string"));
      }
      return result(InitializeResult(m));
    }
    if (method == "ping") return result("{}");
    if (method == "tools/list") {
      std::shared_ptr<const std::string> list;
      {
        std::shared_lock lock(mu);
        list = tools_list;
      }
      return result(*list);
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
    if (method == "resources/read") {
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

  asio::awaitable<Answer> CallTool(RequestContext ctx, Message m, util::HeaderSet header) {
    auto error = [&](const RpcError& err) { return Answer{RenderRpcError(m.id, err), false}; };
    const auto* tool_name = StringMember(m.params, "name");
    if (!tool_name) co_return error(InvalidParams("name must be a string"));
    auto entry = FindTool(View(*tool_name));
    if (!entry) co_return error(ToolNotFound(View(*tool_name)));

    CallToolRequest request;
    request.name = entry->tool.Name;
    if (auto* args = m.params.get_object().if_contains("arguments")) {
      jsonrpc::Adopt(request.arguments, std::move(*args));
    }
    request.header = std::move(header);

    auto slot = TakeCallSlot(ctx, CredentialOf(request.header.Get("Authorization")));
    if (!slot) co_return error(slot.error());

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
    if (!outcome) {
      auto failure = RenderToolFailure(outcome.error());
      if (auto* rpc = std::get_if<RpcError>(&failure)) co_return error(*rpc);
      outcome = std::move(std::get<CallToolResult>(failure));
    }
    util::JsonWriter w;
    jsonrpc::BeginResultAnswer(w, m.id, ToolResultJsonSize(*outcome));
    WriteToolResult(w, *outcome);
    w.EndObject();
    co_return Answer{w.Take(), true};
  }

  // Rebuilds the tools/list result; called with `mu` held exclusively.
  void RebuildToolsList() {
    std::string json = R"({"tools":[)";
    bool first = true;
    for (const auto& [tool_name, entry] : tools) {
      if (!first) json.push_back(',');
      first = false;
      json.append(ToolToJson(entry->tool));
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
}

MCPServer::~MCPServer() = default;

void MCPServer::AddTool(Tool tool, ToolHandler handler) {
  // The first middleware ends up outermost.
  const auto& chain = impl_->options.toolHandlerMiddleware;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
  std::string tool_name = tool.Name;
  auto entry =
      std::make_shared<const Impl::Entry>(Impl::Entry{std::move(tool), std::move(handler)});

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
    co_return co_await impl_->CallTool(std::move(ctx), std::move(message), std::move(header));
  }
  co_return HandleNow(message);
}

std::optional<Answer> MCPServer::HandleNow(const jsonrpc::Message& message) const {
  switch (message.kind) {
    case Message::Kind::kParseError:
      return Answer{RenderRpcError(nullptr, message.tooDeep ? TooDeep() : ParseError()), false};
    case Message::Kind::kInvalid:
      return Answer{RenderRpcError(message.id, InvalidRequest()), false};
    case Message::Kind::kResponse:
    case Message::Kind::kNotification:
      // Nothing the client tells us changes what we serve.
      return std::nullopt;
    case Message::Kind::kRequest:
      break;
  }
  return impl_->Serve(message);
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
  if (impl_->options.onUnregisterSession) impl_->options.onUnregisterSession(ctx, session);
}

}  // namespace zrv::mcp
