#include "mcp/cancellation.h"

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <utility>

namespace zrv::mcp {

namespace asio = boost::asio;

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
    std::string_view session, const boost::json::value& id, std::shared_ptr<CancelHook> hook,
    asio::awaitable<ToolOutcome> call) {
  if (!hook) co_return co_await std::move(call);
  // On the hook's executor from here on, as the coroutine runs there.
  const uint64_t number = ++hook->calls_;
  hook->running_ = number;
  hook->fired_ = false;
  std::unordered_multimap<std::string, Entry>::iterator it;
  {
    std::lock_guard lock(mu_);
    it = calls_.emplace(Key(session, id), Entry{hook, number});
  }
  struct Forget {
    CancellableCalls& self;
    decltype(it) at;
    CancelHook& hook;
    ~Forget() {
      hook.running_ = 0;
      std::lock_guard lock(self.mu_);
      self.calls_.erase(at);
    }
  } forget{*this, it, *hook};
  auto outcome = co_await std::move(call);
  if (hook->fired_) co_return std::nullopt;
  co_return std::move(outcome);
}

void CancellableCalls::Cancel(std::string_view session, const boost::json::value& id) {
  std::string key = Key(session, id);
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  auto [first, last] = calls_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    // The signal is emitted where the call runs, and only while that call still does: the hook
    // may be serving the next one by then.
    asio::post(it->second.hook->ex_, [hook = it->second.hook, call = it->second.call] {
      if (hook->running_ != call || hook->fired_) return;
      hook->fired_ = true;
      hook->signal_.emit(asio::cancellation_type::terminal);
    });
  }
}

size_t CancellableCalls::Size() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

}  // namespace zrv::mcp
