/*
 * Keeps one platform client per session id in a list ordered by last use, with a map from id to
 * list position. A call goes through entryFor, which finds the entry or builds one, and then
 * copies the client under that entry's own mutex, so the caller works on its copy without a lock.
 * Removed entries are collected in vectors that outlive the registry lock, so clients are not
 * destroyed while other sessions wait.
 */
#include "session/session.h"

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace zrv::session {
namespace {

util::Error SessionIdRequired() {
  return util::Error(util::ErrorKind::kNoSession, "session id is required");
}

void setAuthorization(api::Client* client, const std::string& authorization) {
  if (client == nullptr) return;
  if (authorization.empty()) {
    client->Headers.Del("Authorization");
  } else {
    client->Headers.Set("Authorization", authorization);
  }
}

}  // namespace

namespace detail {
std::chrono::nanoseconds clientTimeout(std::chrono::nanoseconds configured) {
  return configured > std::chrono::nanoseconds::zero() ? configured : std::chrono::seconds(10);
}
}  // namespace detail

std::expected<std::shared_ptr<const api::Transport>, api::APIError> NewConfiguredTransport(
    const config::AppConfig& cfg) {
  return api::NewTransport(cfg.ZRVInsecureTLS, detail::clientTimeout(cfg.ZRVDefaultTimeout),
                           cfg.ZRVCACertPath);
}

std::expected<api::Client, api::APIError> NewConfiguredClient(
    const config::AppConfig& cfg, std::shared_ptr<const api::Transport> transport) {
  return api::NewClient(cfg.ZRVBaseURL, std::move(transport), cfg.ZRVCustomHeaders.get());
}

std::expected<api::Client, api::APIError> NewConfiguredClient(const config::AppConfig& cfg) {
  return api::NewClient(cfg.ZRVBaseURL, cfg.ZRVInsecureTLS,
                        detail::clientTimeout(cfg.ZRVDefaultTimeout), cfg.ZRVCACertPath,
                        cfg.ZRVCustomHeaders.get());
}

// Shared between the registry and the calls using it: an entry evicted while a call holds it lives
// until that call lets go.
struct Registry::Entry {
  const std::string id;
  Clock::time_point lastUsed;  // guarded by the registry's mutex
  std::mutex mu;               // guards client.Headers
  api::Client client;
};

Registry::Registry(const config::AppConfig& cfg, std::shared_ptr<const api::Transport> transport,
                   Options options)
    : Registry(
          [cfg, transport = std::move(transport)] { return NewConfiguredClient(cfg, transport); },
          std::move(options)) {}

Registry::Registry(ClientFactory newClient, Options options)
    : newClient_(std::move(newClient)), options_(std::move(options)) {}

Registry::~Registry() = default;

Registry::Clock::time_point Registry::now() const {
  return options_.now ? options_.now() : Clock::now();
}

std::expected<std::shared_ptr<Registry::Entry>, util::Error> Registry::newEntry(
    const std::string& id) const {
  auto client = newClient_();
  if (!client) {
    const api::APIError& err = client.error();
    // Wraps the underlying cause when there is one, and otherwise the bare message.
    return std::unexpected(util::Error::Wrap("failed to create MCP client",
                                             err.Err ? *err.Err : util::Error(err.Message)));
  }
  auto entry = std::make_shared<Entry>(id);
  entry->client = std::move(*client);
  return entry;
}

// The order matters: the id is read through the list element, so the map is erased before the
// pointer is moved out, and the node goes last. The iterator is taken by value because callers
// pass the one stored in the map element erased here.
void Registry::eraseLocked(Order::iterator it, std::vector<std::shared_ptr<Entry>>& out) {
  sessions_.erase((*it)->id);
  out.push_back(std::move(*it));
  order_.erase(it);
}

void Registry::expireLocked(Clock::time_point at, std::vector<std::shared_ptr<Entry>>& out) {
  // Times fall from front to back, so the scan can stop at the first entry that is not idle. An
  // entry unused for exactly the timeout is already released: 3600 s at the default.
  while (!order_.empty() && at - order_.back()->lastUsed >= options_.idleTimeout) {
    eraseLocked(std::prev(order_.end()), out);
  }
}

std::vector<std::shared_ptr<Registry::Entry>> Registry::insertLocked(std::shared_ptr<Entry> entry,
                                                                     Clock::time_point at) {
  std::vector<std::shared_ptr<Entry>> released;
  expireLocked(at, released);
  // Replacing comes before the cap check, so registering a known id again at a full registry
  // evicts no other session.
  if (auto it = sessions_.find(entry->id); it != sessions_.end()) {
    eraseLocked(it->second, released);
  }
  // Makes room for the entry about to be added: with a cap of 10000, a list of 10000 shrinks to
  // 9999 first. The emptiness test ends the loop for a cap of 0, where the new entry is still
  // stored.
  while (!order_.empty() && order_.size() >= options_.maxSessions) {
    eraseLocked(std::prev(order_.end()), released);
  }
  entry->lastUsed = at;
  order_.push_front(entry);
  sessions_.emplace(entry->id, order_.begin());
  return released;
}

std::expected<void, util::Error> Registry::RegisterSession(const std::string& id) {
  if (id.empty()) return std::unexpected(SessionIdRequired());
  // The client is built before the lock is taken, so a slow or failing build neither blocks other
  // sessions nor disturbs an entry already stored under the id.
  auto entry = newEntry(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::vector<std::shared_ptr<Entry>> released;  // released after the lock
  {
    std::lock_guard lock(mu_);
    released = insertLocked(std::move(*entry), now());
  }
  return {};
}

void Registry::UnregisterSession(const std::string& id) {
  // Declared before the lock guard, so it is destroyed after the mutex is unlocked.
  std::vector<std::shared_ptr<Entry>> released;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) eraseLocked(it->second, released);
}

std::expected<std::shared_ptr<Registry::Entry>, util::Error> Registry::entryFor(
    const std::string& id) {
  if (id.empty()) return std::unexpected(SessionIdRequired());
  std::shared_ptr<Entry> entry;
  std::vector<std::shared_ptr<Entry>> released;  // released after the lock
  {
    std::lock_guard lock(mu_);
    const auto at = now();
    // Runs before the lookup, so a session that has been idle too long is not revived but gets a
    // new client below.
    expireLocked(at, released);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      entry = *it->second;
      entry->lastUsed = at;
      // Splicing moves the node without invalidating iterators, so the map's position stays right.
      order_.splice(order_.begin(), order_, it->second);
    }
  }
  if (!entry) {
    auto fresh = newEntry(id);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    entry = std::move(*fresh);
    // A concurrent first call's entry is replaced, as registering again would.
    std::lock_guard lock(mu_);
    // The clock is read again under the lock, since time passed while the client was built; an
    // older time at the front would break the order expireLocked relies on.
    auto more = insertLocked(entry, now());
    released.insert(released.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return entry;
}

std::expected<api::Client, util::Error> Registry::GetSession(const std::string& id,
                                                             const std::string& authorization) {
  auto entry = entryFor(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Setting the header and copying the client happen under one lock, so concurrent calls of a
  // session with different credentials each get their own.
  std::lock_guard lock((*entry)->mu);
  setAuthorization(&(*entry)->client, authorization);
  return (*entry)->client;
}

std::expected<api::Client, util::Error> Registry::GetConfiguredSession(const std::string& id) {
  auto entry = entryFor(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::lock_guard lock((*entry)->mu);
  // Leaves Authorization as the entry holds it; the lock keeps the copy from overlapping a header
  // change in GetSession.
  return (*entry)->client;
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace zrv::session
