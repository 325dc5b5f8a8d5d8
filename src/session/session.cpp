#include "session/session.h"

#include <mutex>
#include <utility>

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

std::expected<api::Client, api::APIError> NewConfiguredClient(const config::AppConfig& cfg) {
  return api::NewClient(cfg.ZRVBaseURL, cfg.ZRVInsecureTLS,
                        detail::clientTimeout(cfg.ZRVDefaultTimeout), cfg.ZRVCACertPath,
                        cfg.ZRVCustomHeaders.get());
}

struct Registry::Entry {
  api::Client client;
  std::mutex mu;  // guards client.Headers
};

Registry::Registry(config::AppConfig cfg)
    : Registry([cfg = std::move(cfg)] { return NewConfiguredClient(cfg); }) {}

Registry::Registry(ClientFactory newClient) : newClient_(std::move(newClient)) {}

Registry::~Registry() = default;

std::expected<std::shared_ptr<Registry::Entry>, util::Error> Registry::newEntry() const {
  auto client = newClient_();
  if (!client) {
    const api::APIError& err = client.error();
    return std::unexpected(util::Error::Wrap("failed to create MCP client",
                                             err.Err ? *err.Err : util::Error(err.Message)));
  }
  auto entry = std::make_shared<Entry>();
  entry->client = std::move(*client);
  return entry;
}

std::expected<void, util::Error> Registry::RegisterSession(const std::string& id) {
  if (id.empty()) return std::unexpected(SessionIdRequired());
  auto entry = newEntry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::shared_ptr<Entry> replaced;  // released after the lock
  {
    std::unique_lock lock(mu_);
    replaced = std::exchange(sessions_[id], std::move(*entry));
  }
  return {};
}

void Registry::UnregisterSession(const std::string& id) {
  std::shared_ptr<Entry> removed;  // released after the lock
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    removed = std::move(it->second);
    sessions_.erase(it);
  }
}

std::expected<std::shared_ptr<Registry::Entry>, util::Error> Registry::entryFor(
    const std::string& id) {
  if (id.empty()) return std::unexpected(SessionIdRequired());
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) entry = it->second;
  }
  if (!entry) {
    auto fresh = newEntry();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    entry = std::move(*fresh);
    std::shared_ptr<Entry> replaced;  // a concurrent first call's entry, released unlocked
    std::unique_lock lock(mu_);
    replaced = std::exchange(sessions_[id], entry);
  }
  return entry;
}

std::expected<api::Client, util::Error> Registry::GetSession(const std::string& id,
                                                             const std::string& authorization) {
  auto entry = entryFor(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::lock_guard lock((*entry)->mu);
  setAuthorization(&(*entry)->client, authorization);
  return (*entry)->client;
}

std::expected<api::Client, util::Error> Registry::GetConfiguredSession(const std::string& id) {
  auto entry = entryFor(id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::lock_guard lock((*entry)->mu);
  return (*entry)->client;
}

}  // namespace zrv::session
