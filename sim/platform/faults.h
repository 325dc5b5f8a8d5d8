#pragma once

// Faults the simulator injects into its platform answers, for tests, soaks and benchmarks. They
// are set by flags at start and, with the admin endpoint on, changed while it runs. Both take
// the same keys:
//
//   latency_ms      added delay before every answer: N, or "MIN-MAX" for a uniform random one
//   error_rate      share (0..1) of requests answered with error_status instead of served
//   error_status    the status of those answers (default 503)
//   error_body      their body: "json" (the platform's error body), "text" or "empty"
//   malformed_rate  share of answers whose JSON body is cut in half
//   reset_rate      share of answers whose connection is reset halfway through the body
//   oversize_rate   share of answers replaced by a valid JSON body of oversize_bytes bytes
//   oversize_bytes  (default 64 MiB)
//   redirect        "same-host", "other-host" (the same server under its other loopback name)
//                   or "loop" (to the same URL, forever)
//   redirect_rate   share of requests redirected (default 1 once a redirect is set)

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zrv::sim {

struct Faults {
  int64_t latencyMinMs = 0;
  int64_t latencyMaxMs = 0;
  double errorRate = 0;
  int64_t errorStatus = 503;
  std::string errorBody = "json";
  double malformedRate = 0;
  double resetRate = 0;
  double oversizeRate = 0;
  int64_t oversizeBytes = 64 << 20;
  std::string redirect;
  double redirectRate = 1;

  // True when no fault is set.
  bool None() const;
};

// Sets one key; numbers may also come as their text (as flags give them).
std::expected<void, std::string> SetFault(Faults& faults, std::string_view key,
                                          const boost::json::value& value);
// Sets every key of the object.
std::expected<void, std::string> SetFaults(Faults& faults, const boost::json::object& keys);
// The faults as a JSON object of the keys above.
std::string FaultsJson(const Faults& faults);

// True with the given probability (thread-safe; each thread has its own generator).
bool Roll(double rate);
// A uniform random integer in [lo, hi].
int64_t Uniform(int64_t lo, int64_t hi);

}  // namespace zrv::sim
