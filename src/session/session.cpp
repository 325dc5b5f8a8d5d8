#include "session/session.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/config.h"

namespace zrv::session {
namespace {

struct sessionEntry {
  api::Client client;
  std::mutex mu;  // guards client.Headers
};

// The registry lock guards the map only; an entry's mu guards its client. The two are never held
// together, and no client is built under either.
std::shared_mutex registryMu;
std::map<std::string, std::shared_ptr<sessionEntry>, std::less<>> sessions;

const util::Error kSessionIdRequired("session id is required");

std::expected<api::Client, util::Error> getApiClient() {
  const config::AppConfig cfg = config::Get();
  auto client = api::NewClient(cfg.ZRVBaseURL, cfg.ZRVInsecureTLS,
                               detail::clientTimeout(cfg.ZRVDefaultTimeout), cfg.ZRVCACertPath,
                               cfg.ZRVCustomHeaders.get());
  if (!client) {
    const api::APIError& err = client.error();
    return std::unexpected(util::Error::Wrap("failed to create MCP client",
                                             err.Err ? *err.Err : util::Error(err.Message)));
  }
  return std::move(*client);
}

std::expected<std::shared_ptr<sessionEntry>, util::Error> newSessionEntry() {
  auto client = getApiClient();
  if (!client) return std::unexpected(std::move(client.error()));
  auto entry = std::make_shared<sessionEntry>();
  entry->client = std::move(*client);
  return entry;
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

std::expected<void, util::Error> RegisterSession(const std::string& id) {
  if (id.empty()) return std::unexpected(kSessionIdRequired);
  auto entry = newSessionEntry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::shared_ptr<sessionEntry> replaced;  // released after the lock
  {
    std::unique_lock lock(registryMu);
    replaced = std::exchange(sessions[id], std::move(*entry));
  }
  return {};
}

void UnregisterSession(const std::string& id) {
  std::shared_ptr<sessionEntry> removed;  // released after the lock
  std::unique_lock lock(registryMu);
  if (auto it = sessions.find(id); it != sessions.end()) {
    removed = std::move(it->second);
    sessions.erase(it);
  }
}

std::expected<api::Client, util::Error> GetSession(const std::string& id,
                                                   const std::string& authorization) {
  if (id.empty()) return std::unexpected(kSessionIdRequired);
  std::shared_ptr<sessionEntry> entry;
  {
    std::shared_lock lock(registryMu);
    if (auto it = sessions.find(id); it != sessions.end()) entry = it->second;
  }
  if (!entry) {
    auto fresh = newSessionEntry();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    entry = std::move(*fresh);
    std::shared_ptr<sessionEntry> replaced;  // a concurrent first call's entry, released unlocked
    std::unique_lock lock(registryMu);
    replaced = std::exchange(sessions[id], entry);
  }
  std::lock_guard lock(entry->mu);
  setAuthorization(&entry->client, authorization);
  return entry->client;
}

}  // namespace zrv::session
