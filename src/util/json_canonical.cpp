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

template <class Word>
Word Load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the n bytes at a and b are equal: words compared, the last one overlapping the one
// before where n is not a multiple of the word. Keys are short, and a call of memcmp for each
// cost as much again as the rest of the key's test.
bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (Load<uint64_t>(a + i) != Load<uint64_t>(b + i)) return false;
    }
    return n % 8 == 0 || Load<uint64_t>(a + n - 8) == Load<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return Load<uint32_t>(a) == Load<uint32_t>(b) &&
           Load<uint32_t>(a + n - 4) == Load<uint32_t>(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// How the writer writes each ASCII byte it escapes; size 0 for the bytes it writes as they are.
struct EscapeTable {
  char text[128][6];
  unsigned char size[128];
};

const EscapeTable& WriterEscapes() {
  static const EscapeTable table = [] {
    EscapeTable t{};
    for (int b = 0; b < 128; ++b) {
      const char c = static_cast<char>(b);
      std::string written;
      AppendJsonString(written, std::string_view(&c, 1));
      const size_t size = written.size() - 2;  // without the quotes
      if (size == 1 || size > sizeof t.text[b]) continue;
      std::memcpy(t.text[b], written.data() + 1, size);
      t.size[b] = static_cast<unsigned char>(size);
    }
    return t;
  }();
  return table;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At a backslash: an escape of an ASCII byte exactly as the writer writes that byte. Another
// escape of a plain byte ("\u0041", "\/"), another form of an escaped one ("\u000a" for "\n",
// upper-case hex) or a character beyond ASCII would come back otherwise.
bool TakeWriterEscape(Cursor& c) {
  const char* const at = c.p;
  const auto left = static_cast<size_t>(c.end - at);
  if (left < 2) return false;
  int byte;
  switch (at[1]) {
    case '"':
      byte = '"';
      break;
    case '\\':
      byte = '\\';
      break;
    case 'b':
      byte = '\b';
      break;
    case 'f':
      byte = '\f';
      break;
    case 'n':
      byte = '\n';
      break;
    case 'r':
      byte = '\r';
      break;
    case 't':
      byte = '\t';
      break;
    case 'u': {
      if (left < 6 || at[2] != '0' || at[3] != '0') return false;
      const int high = HexDigit(at[4]), low = HexDigit(at[5]);
      if (high < 0 || high > 7 || low < 0) return false;  // beyond ASCII
      byte = high * 16 + low;
      break;
    }
    default:
      return false;
  }
  const EscapeTable& writer = WriterEscapes();
  const size_t size = writer.size[byte];
  if (size == 0 || left < size || std::memcmp(at, writer.text[byte], size) != 0) return false;
  c.p += size;
  return true;
}

}  // namespace

// Out of line: inlined into each record's fields, g++ takes the compared keys for arrays of one
// byte and warns.
bool Cursor::Take(std::string_view s) {
  if (static_cast<size_t>(end - p) < s.size() || !SameBytes(p, s.data(), s.size())) return false;
  p += s.size();
  return true;
}

bool TakeText(Cursor& c) {
  if (!c.Take('"')) return false;
  for (;;) {
    c.p = SkipPlainJsonBytes(c.p, c.end);
    if (c.Take('"')) return true;
    if (c.p == c.end || *c.p != '\\' || !TakeWriterEscape(c)) return false;
  }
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
  // Read as the reader reads it, a text of at most 15 digits without an exponent is the decimal it
  // reads as (an integer converts exactly). A double is written with the fewest digits that read
  // back as it, in fixed notation from 1e-6 up. Every decimal of at most 15 significant digits
  // reads as a double that no other such decimal reads as, so those fewest digits are the text's
  // own: the text is what the writer writes exactly when it lays them out as the writer does,
  // with no zero ending a fraction, no "-0", and no more than five zeros after "0." (a smaller
  // value is written with an exponent).
  constexpr size_t kMaxDigits = 15;
  constexpr size_t kMaxZerosAfterPoint = 5;
  const char* start = c.p;
  size_t digits = 0;
  if (!TakeWholePart(c, digits)) return false;
  const bool zeroWhole = digits == 1 && c.p[-1] == '0';
  const char* point = c.p;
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
  if (fraction == 0) return !(zeroWhole && *start == '-');
  if (c.p[-1] == '0') return false;
  if (!zeroWhole) return true;
  size_t zeros = 0;
  while (point[1 + zeros] == '0') ++zeros;
  return zeros <= kMaxZerosAfterPoint;
}

bool TakeBool(Cursor& c) { return c.Take("true") || c.Take("false"); }

}  // namespace zrv::util::json_canonical
