#pragma once

// W3C trace context (traceparent, tracestate) as a tool call brings it and as its platform
// requests carry it on.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "util/header_set.h"

namespace zrv::obs {

struct TraceContext {
  std::string traceparent;  // empty: none
  std::string tracestate;   // only with a traceparent
};

// Whether the value is a traceparent we pass on: "VV-<32 hex>-<16 hex>-FF" in lower-case hex,
// version not ff, neither id all zeros, 55 characters for version 00 (a later version may add
// fields after a "-").
bool ValidTraceparent(std::string_view value);
// Whether the value is a tracestate we pass on: at most 512 printable ASCII characters (so no
// CR or LF).
bool ValidTracestate(std::string_view value);

// The call's trace context: params._meta's traceparent (with its tracestate) when valid, else
// the headers' (several tracestate fields join with ","), else none. An invalid tracestate is
// dropped on its own.
TraceContext TraceContextOf(const boost::json::value& params, const util::HeaderSet& headers);

// The traceparent of one platform request of the call: version 00, the call's trace id and
// flags, a new random span id.
std::string ChildTraceparent(std::string_view traceparent);

}  // namespace zrv::obs
