/*
 * Parses fault settings key by key, writes them back as JSON, and makes the random draws that
 * decide whether a fault strikes. SetFault checks one value and stores it only when it is in
 * range; SetFaults runs it over a whole object on a copy, so one bad key leaves the caller's
 * settings as they were. Roll and Uniform know nothing of the settings: the caller passes in the
 * rate or the bounds, and both draw from one generator per thread.
 */
#include "sim/platform/faults.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <optional>
#include <random>

#include "util/json_writer.h"

namespace zrv::sim {
namespace {

namespace json = boost::json;

// Takes a JSON number of any kind, or a string that is a number from its first to its last
// character: "0.5" gives 0.5, while "0.5x" and "" give nothing.
std::optional<double> Number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_string();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// Builds on Number, so 200, 200.0 and "200" all give 200, while 200.5 is refused because it does
// not survive the trip through an integer.
std::optional<int64_t> Integer(const json::value& v) {
  auto d = Number(v);
  if (!d || *d != static_cast<double>(static_cast<int64_t>(*d))) return std::nullopt;
  return static_cast<int64_t>(*d);
}

// Seeded on a thread's first use, so draws need no lock and differ from run to run.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

// latencyMinMs needs no test, since SetFault keeps it between 0 and latencyMaxMs. redirectRate is
// left out because it is 1 by default, even with no redirect set.
bool Faults::None() const {
  return latencyMaxMs == 0 && errorRate == 0 && malformedRate == 0 && resetRate == 0 &&
         oversizeRate == 0 && redirect.empty();
}

std::expected<void, std::string> SetFault(Faults& f, std::string_view key, const json::value& v) {
  auto bad = [&](std::string_view want) {
    return std::unexpected(std::string(key) + " must be " + std::string(want));
  };
  auto rate = [&](double& dest) -> std::expected<void, std::string> {
    auto d = Number(v);
    // The range test is negated as a whole so that NaN, which from_chars accepts as text, is
    // refused as well.
    if (!d || !(*d >= 0 && *d <= 1)) return bad("a share from 0 to 1");
    dest = *d;
    return {};
  };
  constexpr int64_t kMaxLatencyMs = 600'000;
  if (key == "latency_ms") {
    int64_t lo = 0, hi = 0;
    std::string_view s = v.is_string() ? std::string_view(v.get_string()) : std::string_view();
    // A dash separates two bounds only after the first character: "100-200" gives 100 and 200,
    // while "-5" is read as one number and refused below as negative.
    if (size_t dash = s.find('-'); dash != std::string_view::npos && dash > 0) {
      auto l = Integer(json::value(s.substr(0, dash)));
      auto h = Integer(json::value(s.substr(dash + 1)));
      if (!l || !h) return bad("milliseconds, N or MIN-MAX");
      lo = *l, hi = *h;
    } else if (auto n = Integer(v)) {
      lo = hi = *n;
    } else {
      return bad("milliseconds, N or MIN-MAX");
    }
    if (lo < 0 || hi < lo || hi > kMaxLatencyMs)
      return bad("milliseconds from 0 to 600000, MIN <= MAX");
    f.latencyMinMs = lo, f.latencyMaxMs = hi;
    return {};
  }
  if (key == "error_rate") return rate(f.errorRate);
  if (key == "malformed_rate") return rate(f.malformedRate);
  if (key == "reset_rate") return rate(f.resetRate);
  if (key == "oversize_rate") return rate(f.oversizeRate);
  if (key == "redirect_rate") return rate(f.redirectRate);
  if (key == "error_status") {
    auto n = Integer(v);
    if (!n || *n < 200 || *n > 599) return bad("a status from 200 to 599");
    f.errorStatus = *n;
    return {};
  }
  if (key == "oversize_bytes") {
    auto n = Integer(v);
    if (!n || *n < 16 || *n > (int64_t{4} << 30)) return bad("a size from 16 bytes to 4 GiB");
    f.oversizeBytes = *n;
    return {};
  }
  if (key == "error_body") {
    if (!v.is_string() ||
        (v.get_string() != "json" && v.get_string() != "text" && v.get_string() != "empty"))
      return bad("\"json\", \"text\" or \"empty\"");
    f.errorBody = v.get_string();
    return {};
  }
  if (key == "redirect") {
    if (!v.is_string() || (v.get_string() != "" && v.get_string() != "same-host" &&
                           v.get_string() != "other-host" && v.get_string() != "loop"))
      return bad("\"same-host\", \"other-host\", \"loop\" or \"\"");
    f.redirect = v.get_string();
    return {};
  }
  return std::unexpected("unknown fault " + std::string(key));
}

std::expected<void, std::string> SetFaults(Faults& faults, const json::object& keys) {
  Faults out = faults;
  for (const auto& kv : keys) {
    if (auto r = SetFault(out, kv.key(), kv.value()); !r) return r;
  }
  faults = std::move(out);
  return {};
}

// Writes the keys and forms that SetFault takes, so the result can be given back to SetFaults.
// Equal latency bounds become one number; 100 and 200 become "100-200".
std::string FaultsJson(const Faults& f) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("latency_ms");
  if (f.latencyMinMs == f.latencyMaxMs)
    w.Int(f.latencyMinMs);
  else
    w.String(std::to_string(f.latencyMinMs) + "-" + std::to_string(f.latencyMaxMs));
  auto num = [&](std::string_view key, double v) {
    w.Key(key);
    w.Double(v);
  };
  num("error_rate", f.errorRate);
  w.Key("error_status");
  w.Int(f.errorStatus);
  w.Key("error_body");
  w.String(f.errorBody);
  num("malformed_rate", f.malformedRate);
  num("reset_rate", f.resetRate);
  num("oversize_rate", f.oversizeRate);
  w.Key("oversize_bytes");
  w.Int(f.oversizeBytes);
  w.Key("redirect");
  w.String(f.redirect);
  num("redirect_rate", f.redirectRate);
  w.EndObject();
  return w.Take();
}

// Rates of 0 and 1 are settled without a draw, so they are certain. In between, the draw lies in
// [0, 1), and 0.25 is true about one time in four.
bool Roll(double rate) {
  if (rate <= 0) return false;
  if (rate >= 1) return true;
  return std::uniform_real_distribution<double>(0, 1)(Generator()) < rate;
}

// The standard distribution requires lo <= hi, so equal or reversed bounds return lo without a
// draw.
int64_t Uniform(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<int64_t>(lo, hi)(Generator());
}

}  // namespace zrv::sim
