#pragma once

// The session registry: the platform client settings of each MCP session. Each tool call gets a
// call client, a copy that shares the process's one transport (and so its connection pool) and
// carries the call's own Authorization. The serve run builds the transport and one registry from
// the configuration, and hands the registry to the server (its session hooks) and to the tools.
//
// Entries are bounded: one unused for longer than the idle timeout is released, and past the cap
// the least recently used one is evicted. A released or evicted id is then unknown again, and an
// unknown id that a call names gets a fresh entry.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "util/error.h"

namespace zrv::session {

// Makes the platform client of a new session.
using ClientFactory = std::function<std::expected<api::Client, api::APIError>()>;

// The platform transport of the configuration's TLS settings, its time limit 10 s when none is
// set.
std::expected<std::shared_ptr<const api::Transport>, api::APIError> NewConfiguredTransport(
    const config::AppConfig& cfg);

// A client of the configuration's base URL and headers over `transport`.
std::expected<api::Client, api::APIError> NewConfiguredClient(
    const config::AppConfig& cfg, std::shared_ptr<const api::Transport> transport);

// The same over a transport of its own (NewConfiguredTransport's).
std::expected<api::Client, api::APIError> NewConfiguredClient(const config::AppConfig& cfg);

struct RegistryOptions {
  // An entry unused for this long is released (the next call that touches the registry does it).
  std::chrono::seconds idleTimeout{3600};
  // Entries kept at most; past it the least recently used is evicted.
  size_t maxSessions = 10000;
  // The clock idle time is measured on; empty: std::chrono::steady_clock. Tests set it.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether stdio calls act with the configured Authorization. Off, they carry none.
  bool stdioKeepsAuthorization = false;
};

class Registry {
 public:
  using Options = RegistryOptions;

  // Sessions get clients of the configuration's base URL and headers, all over `transport`.
  Registry(const config::AppConfig& cfg, std::shared_ptr<const api::Transport> transport,
           Options options = {});
  // Sessions get clients from the factory.
  explicit Registry(ClientFactory newClient, Options options = {});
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
  // calls that come without an HTTP request (stdio), which act with the operator's credential
  // when the serve run was asked to keep it. An unknown id gets a new entry.
  std::expected<api::Client, util::Error> GetConfiguredSession(const std::string& id);

  // Entries held now (idle ones not yet released included).
  size_t Size() const;

  bool StdioKeepsAuthorization() const { return options_.stdioKeepsAuthorization; }

 private:
  struct Entry;
  using Clock = std::chrono::steady_clock;
  // Most recently used first.
  using Order = std::list<std::shared_ptr<Entry>>;

  std::expected<std::shared_ptr<Entry>, util::Error> newEntry(const std::string& id) const;
  Clock::time_point now() const;
  // Stores the entry under its id as the most recently used; returns the entries it displaced
  // (the one it replaces, the least recently used past the cap, the idle ones) so that the
  // caller releases them after the lock. Called with mu_ held.
  std::vector<std::shared_ptr<Entry>> insertLocked(std::shared_ptr<Entry> entry,
                                                   Clock::time_point at);
  // Moves the idle entries at the back of the order into `out`. Called with mu_ held.
  void expireLocked(Clock::time_point at, std::vector<std::shared_ptr<Entry>>& out);
  void eraseLocked(Order::iterator it, std::vector<std::shared_ptr<Entry>>& out);
  // The session's entry, made and stored when the id has none.
  std::expected<std::shared_ptr<Entry>, util::Error> entryFor(const std::string& id);

  const ClientFactory newClient_;
  const Options options_;
  // Guards the map and the order; an entry's own mutex guards its client. The two are never
  // held together, no client is built under either, and an entry removed is released after the
  // lock. Every use reorders, so one plain mutex serves; what it guards is O(1) per call
  // (amortised, with the idle entries released from the back of the order).
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> sessions_;
};

namespace detail {
// The time limit of session clients: the configured one, or 10 s when that is zero or negative.
std::chrono::nanoseconds clientTimeout(std::chrono::nanoseconds configured);
}  // namespace detail

}  // namespace zrv::session
