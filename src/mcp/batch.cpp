#include "mcp/batch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <vector>

#include "mcp/errors.h"
#include "mcp/modern.h"

namespace zrv::mcp {

namespace asio = boost::asio;
using jsonrpc::Message;

namespace {

// The texts of the members of a JSON array known to be valid, each as it was sent (a number id
// keeps its spelling in the answer, as a message alone does).
std::vector<std::string_view> Members(std::string_view array) {
  std::vector<std::string_view> members;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < array.size(); ++i) {
    const char c = array[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth == 1) start = i + 1;
        break;
      case ']':
      case '}':
        if (--depth == 0) members.push_back(array.substr(start, i - start));
        break;
      case ',':
        if (depth == 1) {
          members.push_back(array.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return members;
}

}  // namespace

bool IsBatch(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text[start] == '[';
}

asio::awaitable<std::optional<std::string>> ServeBatch(Dispatcher& dispatcher,
                                                       std::string_view transport,
                                                       RequestContext ctx, std::string text,
                                                       util::HeaderSet header) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) co_return RenderRpcError(nullptr, ParseError());
  const auto* members = doc.if_array();
  if (!members || members->empty()) co_return RenderRpcError(nullptr, InvalidRequest());

  // Each member is sorted as a message of its own; what waits on nothing is answered here.
  const std::vector<std::string_view> texts = Members(text);
  std::vector<std::optional<std::string>> answers(texts.size());
  std::vector<size_t> calls;
  std::vector<Message> call_messages;
  for (size_t i = 0; i < texts.size(); ++i) {
    Message m = jsonrpc::Parse(texts[i]);
    modern::ServeAsLegacy(m);  // batches are of the handshake era alone
    if (m.kind == Message::Kind::kRequest && m.method == "initialize") {
      answers[i] = RenderRpcError(m.id, InvalidRequest());
    } else if (m.IsToolCall()) {
      calls.push_back(i);
      call_messages.push_back(std::move(m));
    } else if (auto answer = DispatchNow(dispatcher, transport, m, header, ctx)) {
      answers[i] = std::move(answer->json);
    }
  }

  if (!calls.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(
        ex, Dispatch(dispatcher, transport, ctx, Message{}, util::HeaderSet{}), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(calls.size());
    // The members are cancelled with the batch (their transport's client leaving), not one by
    // one: they run beside each other, and a cancellation hook serves one call at a time.
    const RequestContext member{ctx.session, nullptr};
    for (auto& m : call_messages) {
      ops.push_back(asio::co_spawn(
          ex, Dispatch(dispatcher, transport, member, std::move(m), header), asio::deferred));
    }
    auto [order, faults, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (size_t k = 0; k < calls.size(); ++k) {
      if (faults[k]) std::rethrow_exception(faults[k]);
      if (results[k]) answers[calls[k]] = std::move(results[k]->json);
    }
  }

  std::string out;
  for (auto& answer : answers) {
    if (!answer) continue;
    out.push_back(out.empty() ? '[' : ',');
    out.append(*answer);
  }
  if (out.empty()) co_return std::nullopt;
  out.push_back(']');
  co_return out;
}

}  // namespace zrv::mcp
