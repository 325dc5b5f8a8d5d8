/*
 * Picks the trace context that a tool call carries and derives the traceparent for a platform
 * request from it. TraceContextOf tries params._meta first and falls back to the headers, and
 * stores only values that ValidTraceparent and ValidTracestate accept. ChildTraceparent relies on
 * that: it cuts its input at fixed offsets without checking it, so pass it only an accepted
 * traceparent.
 */
#include "obs/trace.h"

#include <openssl/rand.h>

#include <cstdint>

namespace zrv::obs {
namespace {

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AllZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

std::string_view StringAt(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

}  // namespace

bool ValidTraceparent(std::string_view v) {
  // The fixed fields take 2+1+32+1+16+1+2 = 55 characters. Checking the length first keeps substr
  // from throwing and the indexing below in range.
  if (v.size() < 55) return false;
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), span = v.substr(36, 16),
                         flags = v.substr(53, 2);
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  if (!LowerHex(version) || !LowerHex(trace) || !LowerHex(span) || !LowerHex(flags)) return false;
  if (version == "ff" || AllZeros(trace) || AllZeros(span)) return false;
  if (version == "00") return v.size() == 55;
  // A later version: what follows is its own, after a "-", and never a line break.
  if (v.size() > 55 && v[55] != '-') return false;
  return v.find_first_of("\r\n") == std::string_view::npos;
}

bool ValidTracestate(std::string_view v) {
  if (v.size() > 512) return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

TraceContext TraceContextOf(const boost::json::value& params, const util::HeaderSet& headers) {
  TraceContext out;
  if (const auto* obj = params.if_object()) {
    if (const auto* meta = obj->if_contains("_meta"); meta && meta->is_object()) {
      const auto parent = StringAt(meta->get_object(), "traceparent");
      if (ValidTraceparent(parent)) {
        out.traceparent = parent;
        // A missing or non-string tracestate reads as an empty view, which passes and leaves the
        // field empty.
        if (auto state = StringAt(meta->get_object(), "tracestate"); ValidTracestate(state)) {
          out.tracestate = state;
        }
        // Returning here keeps a tracestate from the headers from being paired with this
        // traceparent.
        return out;
      }
    }
  }
  // A request with two traceparent fields has no one trace to name.
  const auto* parents = headers.Values("Traceparent");
  if (!parents || parents->size() != 1 || !ValidTraceparent(parents->front())) return out;
  out.traceparent = parents->front();
  if (const auto* states = headers.Values("Tracestate")) {
    std::string joined;
    // The size limit applies to the joined text: two fields of 300 characters make 601 with the
    // comma and are dropped together.
    for (const auto& state : *states) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(state);
    }
    if (ValidTracestate(joined)) out.tracestate = std::move(joined);
  }
  return out;
}

std::string ChildTraceparent(std::string_view traceparent) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t span[8] = {};
  // A span id of zeros is invalid; RAND_bytes failing leaves one, so try again.
  bool zero = true;
  while (zero) {
    // On failure the last byte becomes 1, so the id is not all zeros and the loop ends.
    if (RAND_bytes(span, sizeof span) != 1) span[7] = 1;
    for (uint8_t b : span) zero = zero && b == 0;
  }
  std::string out = "00-";
  out.append(traceparent.substr(3, 32)).push_back('-');
  for (uint8_t b : span) {
    // High nibble first: 0xa7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  out.push_back('-');
  out.append(traceparent.substr(53, 2));
  return out;
}

}  // namespace zrv::obs
