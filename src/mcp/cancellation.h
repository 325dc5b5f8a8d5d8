#pragma once

// The tool calls in flight that a client may cancel: each is known by its session and its request
// id while it runs, and a `notifications/cancelled` naming it ends it at once (its platform
// exchange is closed, its call slot given back) with no answer.
//
// A call is cancelled through the coroutine its transport serves it on: that coroutine was
// started with the cancellation slot of a CancelHook, and a cancellation emits the hook's signal
// on the hook's executor. So tracking a call costs a map entry, and no coroutine or strand of its
// own.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/types.h"

namespace zrv::mcp {

// What cancels the coroutine a transport serves calls on, one call at a time: start that
// coroutine with slot(), on an executor that runs one handler at a time (a strand, or a loop of
// one thread), and pass the hook in the calls' RequestContext. After a call that was cancelled
// (Fired()), the coroutine resets its cancellation state (this_coro::reset_cancellation_state)
// before it awaits anything else, and clears the mark (Rearm()).
class CancelHook {
 public:
  explicit CancelHook(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  const boost::asio::any_io_executor& executor() const { return ex_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // The signal itself, for one who also cancels the coroutine for reasons of its own (a client
  // that left); emit it on the hook's executor only.
  boost::asio::cancellation_signal& signal() { return signal_; }

  // Whether a client's cancellation reached the last call; on the hook's executor.
  bool Fired() const { return fired_; }
  void Rearm() { fired_ = false; }

 private:
  friend class CancellableCalls;
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal signal_;
  uint64_t calls_ = 0;    // calls begun, numbering them
  uint64_t running_ = 0;  // the number of the call in flight; 0: none
  bool fired_ = false;
};

class CancellableCalls {
 public:
  CancellableCalls();
  ~CancellableCalls();
  CancellableCalls(const CancellableCalls&) = delete;
  CancellableCalls& operator=(const CancellableCalls&) = delete;

  class Tracked;
  // Makes the request `id` of `session`, which runs on the coroutine `hook` cancels, one that
  // Cancel can reach while the result lives: what it awaits then ends at once, and Cancelled()
  // says not to answer it. Without a hook nothing is tracked. Called on the hook's executor.
  Tracked Track(std::string_view session, const boost::json::value& id,
                std::shared_ptr<CancelHook> hook);

  // Cancels the request `id` of `session` when it is in flight; anything else (an unknown or
  // finished id, an id of another session, a value that is no id) is ignored. Safe from any
  // thread.
  void Cancel(std::string_view session, const boost::json::value& id);

  // Calls in flight, for tests.
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<CancelHook> hook;
    uint64_t call;
  };
  using Map = std::unordered_multimap<std::string, Entry>;
  // The calls by key, spread over locks of their own: every call takes one as it starts and ends.
  struct Shard {
    std::mutex mu;
    Map calls;
  };
  static constexpr size_t kShards = 32;

  static std::string Key(std::string_view session, const boost::json::value& id);
  Shard& ShardOf(const std::string& key);

  mutable std::array<Shard, kShards> shards_;
};

// A call Cancel can reach, until this ends (on the hook's executor).
class CancellableCalls::Tracked {
 public:
  Tracked() = default;
  Tracked(Tracked&& other) noexcept;
  Tracked& operator=(Tracked&&) = delete;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked();

  // Whether the client cancelled the call.
  bool Cancelled() const { return hook_ && hook_->fired_; }

 private:
  friend class CancellableCalls;
  Shard* shard_ = nullptr;
  Map::iterator at_;
  std::shared_ptr<CancelHook> hook_;
};

}  // namespace zrv::mcp
