#pragma once

// The session registry: one platform client per MCP session. Each tool call gets a call client,
// a copy that shares the session client's transport and carries the call's own Authorization.
// The serve run builds one registry from the configuration and hands it to the server (its
// session hooks) and to the tools.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "api/client.h"
#include "config/config.h"
#include "util/error.h"

namespace zrv::session {

// Makes the platform client of a new session.
using ClientFactory = std::function<std::expected<api::Client, api::APIError>()>;

// A client from the configuration's platform settings, its time limit 10 s when none is set.
std::expected<api::Client, api::APIError> NewConfiguredClient(const config::AppConfig& cfg);

class Registry {
 public:
  // Sessions get clients from the configuration's settings (NewConfiguredClient).
  explicit Registry(config::AppConfig cfg);
  // Sessions get clients from the factory.
  explicit Registry(ClientFactory newClient);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Builds a client for the session and stores it, replacing any earlier entry under the id.
  std::expected<void, util::Error> RegisterSession(const std::string& id);

  // Drops the session's entry; an unknown id changes nothing.
  void UnregisterSession(const std::string& id);

  // Applies the authorization to the session's client (an empty one removes Authorization) and
  // returns a call client with its own copy of the headers. An unknown id gets a new entry.
  std::expected<api::Client, util::Error> GetSession(const std::string& id,
                                                     const std::string& authorization);

  // A call client with the session client's headers as configured, Authorization included: for
  // calls that come without an HTTP request (stdio), which act with the operator's credential.
  // An unknown id gets a new entry.
  std::expected<api::Client, util::Error> GetConfiguredSession(const std::string& id);

 private:
  struct Entry;
  std::expected<std::shared_ptr<Entry>, util::Error> newEntry() const;
  // The session's entry, made and stored when the id has none.
  std::expected<std::shared_ptr<Entry>, util::Error> entryFor(const std::string& id);

  const ClientFactory newClient_;
  // Guards the map only; an entry's own mutex guards its client. The two are never held
  // together, no client is built under either, and an entry replaced or removed is released
  // after the lock.
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> sessions_;
};

namespace detail {
// The time limit of session clients: the configured one, or 10 s when that is zero or negative.
std::chrono::nanoseconds clientTimeout(std::chrono::nanoseconds configured);
}  // namespace detail

}  // namespace zrv::session
