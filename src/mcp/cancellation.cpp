#include "mcp/cancellation.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <utility>

namespace zrv::mcp {

namespace asio = boost::asio;

// One call in flight: a cancellation is a message on its channel, which the call's group waits
// on beside the call. The channel is safe to send on from any thread.
struct CancellableCalls::Call {
  explicit Call(const asio::any_io_executor& ex) : cancelled(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> cancelled;
};

CancellableCalls::CancellableCalls() = default;
CancellableCalls::~CancellableCalls() = default;

// A request id as a key: strings and numbers never meet, and a number is keyed by its value
// (1 and 1.0 name the same request, as a client's JSON library may write either).
std::string CancellableCalls::Key(std::string_view session, const boost::json::value& id) {
  std::string key(session);
  key.push_back('\0');
  char buf[32];
  auto integer = [&](auto n) {
    key.push_back('n');
    key.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  };
  switch (id.kind()) {
    case boost::json::kind::string:
      key.push_back('s');
      key.append(id.get_string().data(), id.get_string().size());
      return key;
    case boost::json::kind::int64:
      integer(id.get_int64());
      return key;
    case boost::json::kind::uint64:
      integer(id.get_uint64());
      return key;
    case boost::json::kind::double_: {
      const double d = id.get_double();
      if (!std::isfinite(d)) return {};
      if (d == std::trunc(d) && std::fabs(d) < 9.0e15) {
        integer(static_cast<int64_t>(d));
      } else {
        key.push_back('d');
        key.append(boost::json::serialize(id));
      }
      return key;
    }
    default:
      return {};  // no id: never in flight
  }
}

asio::awaitable<std::optional<ToolOutcome>> CancellableCalls::Run(
    std::string_view session, const boost::json::value& id, asio::awaitable<ToolOutcome> call) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = Key(session, id);
  auto entry = std::make_shared<Call>(ex);
  std::unordered_multimap<std::string, std::shared_ptr<Call>>::iterator it;
  {
    std::lock_guard lock(mu_);
    it = calls_.emplace(std::move(key), entry);
  }
  struct Forget {
    CancellableCalls& self;
    decltype(it) at;
    ~Forget() {
      std::lock_guard lock(self.mu_);
      self.calls_.erase(at);
    }
  } forget{*this, it};

  // The first to finish ends the other: a call that ends takes its cancellation's wait with it;
  // a cancellation cancels the call (terminal cancellation of what it awaits) and waits for it
  // to unwind, so that its platform connection and call slot are free once this returns.
  auto [order, fault, outcome, cancel_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(call), asio::deferred),
          entry->cancelled.async_receive(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
  if (order[0] == 1 && !cancel_ec) co_return std::nullopt;
  co_return std::move(outcome);
}

void CancellableCalls::Cancel(std::string_view session, const boost::json::value& id) {
  std::string key = Key(session, id);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  auto [first, last] = calls_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    // Fails only when a cancellation is already pending: nothing more to do.
    it->second->cancelled.try_send(boost::system::error_code());
  }
}

size_t CancellableCalls::Size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

}  // namespace zrv::mcp
