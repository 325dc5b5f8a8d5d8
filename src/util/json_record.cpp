/*
 * Holds the parts of record decoding that do not depend on the record's type: building and
 * printing decode errors, and finding a key's field. Mismatch starts an error with an empty path,
 * each enclosing level appends its own segment while unwinding, and FormatDecodeError prints the
 * finished path from the outside in.
 */
#include "util/json_record.h"

#include <charconv>
#include <cmath>

#include "util/strings.h"

namespace zrv::util::json_detail {
namespace {

// What a JSON value is, for error messages: its kind, and a number's value.
std::string Describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::int64:
      return "number " + std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return "number " + std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      std::string s = "number ";
      if (!AppendJsonDouble(s, v.get_double())) return "number beyond the float range";
      return s;
    }
  }
  return "value";
}

}  // namespace

std::unexpected<DecodeError> Mismatch(const boost::json::value& v, std::string_view want) {
  return std::unexpected(DecodeError{Describe(v), want, {}});
}

std::string FormatDecodeError(const DecodeError& e) {
  std::string out = "json: cannot decode ";
  out.append(e.got).append(" into ").append(e.want);
  if (e.path.empty()) return out;
  out.append(" field \"");
  // Segments lie innermost first, so the path {"id", "[2]", "items"} prints as items[2].id; a
  // bracketed segment joins without a dot.
  for (auto it = e.path.rbegin(); it != e.path.rend(); ++it) {
    if (it != e.path.rbegin() && !it->starts_with('[')) out.push_back('.');
    out.append(*it);
  }
  out.push_back('"');
  return out;
}

void AddIndex(DecodeError& e, size_t index) {
  std::string segment = "[";
  segment.append(std::to_string(index)).push_back(']');
  e.path.push_back(std::move(segment));
}

void AddMapKey(DecodeError& e, std::string_view key) {
  std::string segment = "[";
  segment.append(key).push_back(']');
  e.path.push_back(std::move(segment));
}

size_t FindField(const std::string_view* keys, size_t n, size_t hint, std::string_view key) {
  // ReadRecord passes one past the last match, so after the final field the hint equals n and the
  // second loop searches every key.
  if (hint > n) hint = n;
  for (size_t i = hint; i < n; ++i)
    if (keys[i] == key) return i;
  for (size_t i = 0; i < hint; ++i)
    if (keys[i] == key) return i;
  // Folding waits until no key matches exactly: with fields "id" and "ID", the key "ID" must reach
  // the second.
  for (size_t i = 0; i < n; ++i)
    if (EqualFold(keys[i], key)) return i;
  return kNoField;
}

}  // namespace zrv::util::json_detail
