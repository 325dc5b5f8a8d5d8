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

CancellableCalls::Tracked CancellableCalls::Track(std::string_view session,
                                                  const boost::json::value& id,
                                                  std::shared_ptr<CancelHook> hook) {
  Tracked tracked;
  if (!hook) return tracked;
  const uint64_t number = ++hook->calls_;
  hook->running_ = number;
  hook->fired_ = false;
  std::string key = Key(session, id);
  Shard& shard = ShardOf(key);
  {
    std::lock_guard lock(shard.mu);
    tracked.at_ = shard.calls.emplace(std::move(key), Entry{hook, number});
  }
  tracked.shard_ = &shard;
  tracked.hook_ = std::move(hook);
  return tracked;
}

CancellableCalls::Tracked::Tracked(Tracked&& other) noexcept
    : shard_(std::exchange(other.shard_, nullptr)), at_(other.at_), hook_(std::move(other.hook_)) {}

CancellableCalls::Tracked::~Tracked() {
  if (!shard_) return;
  hook_->running_ = 0;
  std::lock_guard lock(shard_->mu);
  shard_->calls.erase(at_);
}

void CancellableCalls::Cancel(std::string_view session, const boost::json::value& id) {
  std::string key = Key(session, id);
  if (key.empty()) return;
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto [first, last] = shard.calls.equal_range(key);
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

CancellableCalls::Shard& CancellableCalls::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

size_t CancellableCalls::Size() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.calls.size();
  }
  return n;
}

}  // namespace zrv::mcp
