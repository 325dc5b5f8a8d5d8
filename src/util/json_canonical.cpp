#include "util/json_canonical.h"

#include <charconv>
#include <cstring>
#include <string>

#include "util/json_writer.h"

namespace zrv::util::json_canonical {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with no needless leading zero, after an optional minus: what a writer of integers gives
// and the JSON grammar allows. `digits` gets how many there were.
bool TakeWholePart(Cursor& c, size_t& digits) {
  c.Take('-');
  const char* start = c.p;
  if (c.p == c.end || !IsDigit(*c.p)) return false;
  if (*c.p == '0') {
    ++c.p;
  } else {
    while (c.p != c.end && IsDigit(*c.p)) ++c.p;
  }
  digits = static_cast<size_t>(c.p - start);
  return true;
}

bool FractionOrExponentFollows(const Cursor& c) {
  return c.p != c.end && (*c.p == '.' || *c.p == 'e' || *c.p == 'E');
}

}  // namespace

// Out of line: inlined into each record's fields, g++ takes the compared keys for arrays of one
// byte and warns.
bool Cursor::Take(std::string_view s) {
  if (static_cast<size_t>(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) {
    return false;
  }
  p += s.size();
  return true;
}

bool TakeString(Cursor& c, std::string_view& value) {
  if (!c.Take('"')) return false;
  const char* start = c.p;
  c.p = SkipPlainJsonBytes(c.p, c.end);
  value = std::string_view(start, static_cast<size_t>(c.p - start));
  return c.Take('"');
}

bool TakeInt(Cursor& c) {
  const char* start = c.p;
  size_t digits = 0;
  // A fraction or an exponent makes the parser's number a float, which an integer refuses.
  if (!TakeWholePart(c, digits) || FractionOrExponentFollows(c)) return false;
  int64_t v = 0;
  // Beyond int64 the reader refuses it; "-0" reads as 0 and is written so.
  const auto r = std::from_chars(start, c.p, v);
  return r.ec == std::errc() && !(v == 0 && *start == '-');
}

bool TakeDouble(Cursor& c) {
  // Read as the parser reads it: the digits as one integer below 2^53 (15 digits at most), exact
  // as a double, then divided by the power of ten the fraction's length makes, also exact; the
  // division rounds once, and so gives the double nearest the text. An integer reads as an
  // integer and converts exactly. Then written back, which must give the same characters.
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr size_t kMaxDigits = 15;
  const char* start = c.p;
  size_t digits = 0;
  if (!TakeWholePart(c, digits)) return false;
  size_t fraction = 0;
  if (c.Take('.')) {
    while (c.p != c.end && IsDigit(*c.p)) {
      ++c.p;
      ++fraction;
    }
    if (fraction == 0) return false;
  }
  if (c.p != c.end && (*c.p == 'e' || *c.p == 'E')) return false;
  if (digits + fraction > kMaxDigits) return false;
  const bool negative = *start == '-';
  uint64_t mantissa = 0;
  for (const char* p = start + (negative ? 1 : 0); p != c.p; ++p) {
    if (*p != '.') mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
  }
  double d;
  if (fraction == 0) {
    // An integer, "-0" included, is 0 before it becomes a double.
    const auto i = static_cast<int64_t>(mantissa);
    d = static_cast<double>(negative ? -i : i);
  } else {
    d = static_cast<double>(mantissa);
    if (negative) d = -d;
    d /= kPowers[fraction];
  }
  std::string written;
  return AppendJsonDouble(written, d) &&
         written == std::string_view(start, static_cast<size_t>(c.p - start));
}

bool TakeBool(Cursor& c) { return c.Take("true") || c.Take("false"); }

}  // namespace zrv::util::json_canonical
