#pragma once

// The tool calls in flight that a client may cancel: each is known by its session and its request
// id while it runs, and a `notifications/cancelled` naming it ends it at once (its platform
// exchange is closed, its call slot given back) with no answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/types.h"

namespace zrv::mcp {

class CancellableCalls {
 public:
  CancellableCalls();
  ~CancellableCalls();
  CancellableCalls(const CancellableCalls&) = delete;
  CancellableCalls& operator=(const CancellableCalls&) = delete;

  // Runs `call` as the request `id` of `session` until it ends, or until Cancel names it: then
  // the call's coroutine is cancelled (what it awaits ends at once), and nothing comes back once
  // it has unwound. `call` must not throw.
  boost::asio::awaitable<std::optional<ToolOutcome>> Run(std::string_view session,
                                                         const boost::json::value& id,
                                                         boost::asio::awaitable<ToolOutcome> call);

  // Cancels the request `id` of `session` when it is in flight; anything else (an unknown or
  // finished id, an id of another session, a value that is no id) is ignored. Safe from any
  // thread.
  void Cancel(std::string_view session, const boost::json::value& id);

  // Calls in flight, for tests.
  size_t Size() const;

 private:
  struct Call;
  static std::string Key(std::string_view session, const boost::json::value& id);

  mutable std::mutex mu_;
  std::unordered_multimap<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace zrv::mcp
