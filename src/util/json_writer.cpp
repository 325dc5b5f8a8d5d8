#include "util/json_writer.h"

#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

namespace zrv::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) return 0;
  return n;
}

// The bytes written as they are: printable ASCII but for the quote, the backslash and the three
// characters HTML treats as markup.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Writes the escape of an ASCII byte that is not plain to `to` and returns its length: two bytes
// for the quote, the backslash and the usual control characters, \u00XX for the others.
constexpr size_t EscapeAscii(unsigned char c, char* to) {
  char named = 0;
  switch (c) {
    case '"':
    case '\\':
      named = static_cast<char>(c);
      break;
    case '\n':
      named = 'n';
      break;
    case '\r':
      named = 'r';
      break;
    case '\t':
      named = 't';
      break;
    case '\b':
      named = 'b';
      break;
    case '\f':
      named = 'f';
      break;
    default:
      break;
  }
  to[0] = '\\';
  if (named != 0) {
    to[1] = named;
    return 2;
  }
  to[1] = 'u';
  to[2] = '0';
  to[3] = '0';
  to[4] = kHex[c >> 4];
  to[5] = kHex[c & 0xf];
  return 6;
}

// For each ASCII byte, how many bytes its escape adds to it: 0 for a plain byte.
constexpr auto kEscapeGrowth = [] {
  std::array<unsigned char, 128> growth{};
  for (int c = 0; c < 128; ++c) {
    char escape[6] = {};
    if (!kPlain[c]) growth[c] = static_cast<unsigned char>(EscapeAscii(c, escape) - 1);
  }
  return growth;
}();

// The common case of an all-ASCII string: sized once, then written byte by byte. False, with
// nothing written, when the string holds a byte beyond ASCII.
bool AppendAsciiJsonString(std::string& out, std::string_view s) {
  size_t size = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    size += kEscapeGrowth[c];
  }
  const size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  *p++ = '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kPlain[c]) {
      *p++ = ch;
    } else {
      p += EscapeAscii(c, p);
    }
  }
  *p = '"';
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  if (AppendAsciiJsonString(out, s)) return;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the pending run of bytes that need no escape
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      char escape[6];
      out.append(escape, EscapeAscii(c, escape));
      start = ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

bool AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  if (!exp && a >= 1e16) {
    // Every double from here up is a whole number. Fixed notation may print all of its exact
    // digits (2^64 as 18446744073709551616); the shortest form keeps the round-trip digits and
    // pads with zeros (18446744073709552000).
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);  // "e+NN"
    size_t digits = 0;
    for (char c : sci.substr(0, e)) {
      if (c == '.') continue;
      out.push_back(c);
      if (c != '-') ++digits;
    }
    out.append(static_cast<size_t>(exponent) + 1 - digits, '0');
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Exponents are written with at least one digit: "1e-07" becomes "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  has_member_.push_back(false);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  has_member_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  has_member_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  has_member_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  Separate();
  if (!AppendJsonDouble(out_, v)) {
    if (error_.empty()) {
      error_ = "json: unsupported value: ";
      error_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    out_.append("null");
  }
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string:
      String(v.get_string());
      break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& m : v.get_object()) {
        Key(m.key());
        Value(m.value());
      }
      EndObject();
      break;
  }
}

}  // namespace zrv::util
