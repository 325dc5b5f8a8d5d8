#pragma once

// The simulator's HTTP server: the platform's REST API of a Model on HTTP/1.1 with keep-alive,
// plain or TLS, with an optional bearer token, injected faults, and an admin endpoint under
// /_sim/ when asked for:
//
//   GET    /_sim/faults   the faults in force (keys of faults.h)
//   PUT    /_sim/faults   replace them with the body's keys (absent keys: no fault)
//   PATCH  /_sim/faults   change only the body's keys
//   DELETE /_sim/faults   clear them
//   POST   /_sim/reset    put the installation back as the seed had it
//   GET    /_sim/stats    requests served, refused for their token, faults injected, and
//                         connections open and accepted so far; with a tally header, also
//                         "tally": the platform requests counted by that header's value ("" for
//                         none), so that the callers behind one simulator can be told apart
//
// Requests are read by the product's own reader (mcp/request_reader.h), with its checks: a body
// of a known length only, chunk framing bounded like a head, Host required of HTTP/1.1 and never
// twice. With a token, every path needs it, the admin endpoint's too; a request body must be
// application/json. Every resource a client can make it hold is bounded: the request head
// (16 KiB), the body (1 MiB), the time a request may take to arrive (30 s, idle keep-alive
// included) and to be written, the number of open connections, and the store (kMaxOrganizations
// organizations, kMaxFieldBytes per text).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sim/platform/faults.h"
#include "sim/platform/model.h"

namespace zrv::sim {

// How the platform's JSON answers are written: as the product's own writer writes them, or
// loose, the same JSON value with spaces after every ':' and ',' and inside brackets, members in
// reverse order, and numbers and strings as a general-purpose serializer writes them (as a
// platform written in another language might answer). A client that passes answers through only
// when they match its own writer's bytes takes its decode-and-write road on loose answers.
enum class AnswerStyle { kExact, kLoose };

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;    // 0: a free port
  std::string token;    // non-empty: every request needs "Authorization: Bearer <token>"
  std::string tlsCert;  // PEM files; both set: HTTPS
  std::string tlsKey;
  bool admin = false;
  int threads = 2;
  Faults faults;
  size_t maxConnections = 4096;
  std::string tallyHeader;  // non-empty: count the requests by this header's value
  AnswerStyle answerStyle = AnswerStyle::kExact;
};

class Server {
 public:
  // Listens and starts serving on its own threads.
  static std::expected<std::unique_ptr<Server>, std::string> Start(Model& model,
                                                                   ServerOptions options);
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://HOST:PORT" or https.
  std::string BaseURL() const;
  uint16_t Port() const;

  // Replaces the faults in force.
  void SetFaults(Faults faults);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrv::sim
