#include "util/json_writer.h"

#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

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

// IsPlainJsonByte as a table, for the loops that look at one byte at a time.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = IsPlainJsonByte(static_cast<unsigned char>(c));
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

// Each ASCII byte as it is written: the byte itself or its escape, padded to eight bytes so that
// one fixed-size copy writes it, and that text's length.
struct AsciiText {
  char text[128][8];
  unsigned char size[128];
};
constexpr AsciiText kAsciiText = [] {
  AsciiText t{};
  for (int c = 0; c < 128; ++c) {
    if (kPlain[c]) {
      t.text[c][0] = static_cast<char>(c);
      t.size[c] = 1;
    } else {
      t.size[c] = static_cast<unsigned char>(EscapeAscii(static_cast<unsigned char>(c), t.text[c]));
    }
  }
  return t;
}();

#if defined(__SSE2__)
// 0xff in each byte that takes a backslash before it and stays as it is: the quote and the
// backslash, which JSON text embedded as a string is full of.
__m128i SlashedBytes(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}

// 0xff in each byte that IsPlainJsonByte refuses and that is not a slashed byte. Compared as
// signed bytes, everything from 0x80 up is below the space too.
__m128i OtherSpecialBytes(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  return _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
}

// Sixteen bytes at a time, where the target has SSE2 (every x86-64 has): 0xff in each byte that
// IsPlainJsonByte refuses.
__m128i SpecialBytes(__m128i v) { return _mm_or_si128(SlashedBytes(v), OtherSpecialBytes(v)); }

// For each byte, how many bytes its escape adds: 1 for a two-byte escape, 5 for \u00XX, 0 for a
// plain byte.
__m128i EscapeGrowth(__m128i v, __m128i special) {
  __m128i named = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\b')));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
  named = _mm_or_si128(named, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  return _mm_sub_epi8(_mm_and_si128(special, _mm_set1_epi8(5)),
                      _mm_and_si128(named, _mm_set1_epi8(4)));
}
#endif

}  // namespace

const char* SkipPlainJsonBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int special = _mm_movemask_epi8(SpecialBytes(v));
    if (special != 0) return p + __builtin_ctz(static_cast<unsigned>(special));
  }
#endif
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

namespace {

#if defined(__SSE2__)
// The last bytes of a string, fewer than sixteen, as one block padded with zeros; `n` of them are
// the string's. Copied out, so that nothing past the string is read.
__m128i LoadTail(const char* p, size_t n) {
  alignas(16) char block[16] = {};
  std::memcpy(block, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}
#endif

// The length of an all-ASCII string escaped and quoted, or 0 when it holds a byte beyond ASCII.
// The length of the string and its quotes means that nothing in it needs an escape. `onlySlashed`
// tells whether, in its 16-byte blocks, quotes and backslashes are the only bytes escaped.
size_t AsciiEscapedSize(std::string_view s, bool& onlySlashed) {
  size_t size = s.size() + 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  onlySlashed = true;
#if defined(__SSE2__)
  if (end - p >= 16) {
    // Each block's growth is summed over its bytes at once; the sums gather in two 64-bit lanes.
    __m128i sums = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i slashed = SlashedBytes(v);
      const __m128i other = OtherSpecialBytes(v);
      __m128i growth = _mm_and_si128(slashed, _mm_set1_epi8(1));
      if (_mm_movemask_epi8(other) != 0) {
        if (_mm_movemask_epi8(v) != 0) return 0;  // a byte from 0x80 up
        growth = EscapeGrowth(v, _mm_or_si128(slashed, other));
        onlySlashed = false;
      }
      sums = _mm_add_epi64(sums, _mm_sad_epu8(growth, _mm_setzero_si128()));
    }
    size += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
            static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  if (p < end) {
    // Most short strings (names, ids, times) are plain throughout: one look at the tail tells.
    // The zero padding counts as special, so only the string's own bytes are looked at.
    const auto n = static_cast<size_t>(end - p);
    const unsigned own = (1u << n) - 1;
    if ((static_cast<unsigned>(_mm_movemask_epi8(SpecialBytes(LoadTail(p, n)))) & own) == 0) {
      return size;
    }
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) return 0;
    size += kAsciiText.size[c] - 1;
  }
  return size;
}

// Writes an ASCII byte as its table text, eight bytes at once; returns the next output position.
inline char* PutAscii(char c, char* o) {
  const auto i = static_cast<unsigned char>(c);
  std::memcpy(o, kAsciiText.text[i], sizeof kAsciiText.text[i]);
  return o + kAsciiText.size[i];
}

#if defined(__SSE2__)
// Writes the 16-byte block v read at p, whose bytes `special` marks as not plain: copied whole
// when it is all plain, else byte by byte from the table. Returns the next output position.
inline char* PutAsciiBlock(const char* p, __m128i v, int special, char* o) {
  if (special == 0) {
    // The rest of the output holds at least these sixteen bytes and the closing quote.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    return o + 16;
  }
  for (int k = 0; k < 16; ++k) o = PutAscii(p[k], o);
  return o;
}

// Writes the 16-byte blocks from p on (advancing p); returns the next output position.
char* PutAsciiBlocks(const char*& p, const char* end, char* o) {
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    o = PutAsciiBlock(p, v, _mm_movemask_epi8(SpecialBytes(v)), o);
  }
  return o;
}
#endif

#if defined(__SSE2__) && defined(__x86_64__)
// JSON text embedded as a string (a tool result's text is a whole record) has a quote every few
// bytes and no other escape. Eight such bytes are written with one byte shuffle: for each set of
// them that take a backslash, where each output byte comes from (the byte, or 8 for a
// backslash), and how many bytes come out.
struct SlashSpread {
  unsigned char from[256][16];
  unsigned char size[256];
};
constexpr SlashSpread kSlashSpread = [] {
  SlashSpread t{};
  for (int set = 0; set < 256; ++set) {
    int o = 0;
    for (int i = 0; i < 8; ++i) {
      if (set & (1 << i)) t.from[set][o++] = 8;
      t.from[set][o++] = static_cast<unsigned char>(i);
    }
    t.size[set] = static_cast<unsigned char>(o);
    for (; o < 16; ++o) t.from[set][o] = 8;  // overwritten by what follows
  }
  return t;
}();

// Every x86-64 has SSE2, but the byte shuffle came with SSSE3, which a few early ones lack. Set
// during static initialisation; anything escaped before that takes the SSE2 path, which writes
// the same bytes.
const bool kHasByteShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// What PutAsciiBlocksShuffled does with a block holding an escape other than quotes and
// backslashes: none comes (the caller knows), write it byte by byte, or stop before it.
enum class OtherEscapes { kNone, kWrite, kStop };

// PutAsciiBlocks, with blocks whose only escapes are quotes and backslashes written by shuffles.
// A shuffle's store reaches up to eight bytes past what it writes; at least that much output
// follows: the block's other half, or the closing quote and the seven bytes of padding.
template <OtherEscapes kOther>
[[gnu::target("ssse3")]] char* PutAsciiBlocksShuffled(const char*& p, const char* end, char* o) {
  const __m128i slash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int slashed = _mm_movemask_epi8(SlashedBytes(v));
    if constexpr (kOther != OtherEscapes::kNone) {
      if (const int other = _mm_movemask_epi8(OtherSpecialBytes(v)); other != 0) {
        if constexpr (kOther == OtherEscapes::kStop) return o;
        o = PutAsciiBlock(p, v, other | slashed, o);
        continue;
      }
    }
    if (slashed == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      o += 16;
      continue;
    }
    const int low = slashed & 0xff, high = slashed >> 8;
    const __m128i first =
        _mm_shuffle_epi8(_mm_unpacklo_epi64(v, slash),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlashSpread.from[low])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), first);
    o += kSlashSpread.size[low];
    const __m128i second = _mm_shuffle_epi8(
        _mm_unpackhi_epi64(v, slash),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlashSpread.from[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), second);
    o += kSlashSpread.size[high];
  }
  return o;
}
#endif

// Each byte is written as eight; the room for the last one's padding is returned unused.
constexpr size_t kPadding = sizeof kAsciiText.text[0] - 1;

// A long string whose only escapes are quotes and backslashes (a JSON text embedded in a tool
// result), written in one pass without sizing it first, where the output's spare capacity holds
// the most it can take: each byte doubled, up to six bytes for each of the last fifteen. The
// writer of a tool result reserves that much when the same text follows as structured content.
// False, with nothing written, when there is not that room, or at the first block that holds
// another escape or a byte beyond ASCII.
bool AppendSlashedJsonString(std::string& out, std::string_view s) {
#if defined(__SSE2__) && defined(__x86_64__)
  constexpr size_t kMinSize = 256;  // shorter strings are sized and copied faster
  const size_t room = 2 * s.size() + 2 + 6 * 16 + kPadding;
  if (!kHasByteShuffle || s.size() < kMinSize || out.capacity() - out.size() < room) return false;
  const size_t at = out.size();
  bool written = false;
  out.resize_and_overwrite(at + room, [&](char* buf, size_t) {
    char* o = buf + at;
    *o++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    o = PutAsciiBlocksShuffled<OtherEscapes::kStop>(p, end, o);
    if (end - p >= 16) return at;  // a block with another escape: undone
    for (const char* q = p; q < end; ++q) {
      if (static_cast<unsigned char>(*q) >= 0x80) return at;
    }
    for (; p < end; ++p) o = PutAscii(*p, o);
    *o++ = '"';
    written = true;
    return static_cast<size_t>(o - buf);
  });
  return written;
#else
  (void)out;
  (void)s;
  return false;
#endif
}

// The common case of an all-ASCII string: sized first, then written byte by byte from a table,
// without a branch on what each byte is (in text full of quotes, such branches go wrong often).
// False, with nothing written, when the string holds a byte beyond ASCII.
bool AppendAsciiJsonString(std::string& out, std::string_view s) {
  if (AppendSlashedJsonString(out, s)) return true;
  bool onlySlashed;
  const size_t size = AsciiEscapedSize(s, onlySlashed);
  if (size == 0) return false;
  const size_t at = out.size();
  if (size == s.size() + 2) {
    // Nothing to escape: the bytes go out as they are.
    // (g++ 12's resize_and_overwrite may pass the grown capacity in place of the size asked.)
    out.resize_and_overwrite(at + size, [&](char* buf, size_t) {
      buf[at] = '"';
      std::memcpy(buf + at + 1, s.data(), s.size());
      buf[at + size - 1] = '"';
      return at + size;
    });
    return true;
  }
  out.resize_and_overwrite(at + size + kPadding, [&](char* buf, size_t) {
    char* o = buf + at;
    *o++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__) && defined(__x86_64__)
    if (end - p >= 16) {
      if (!kHasByteShuffle) {
        o = PutAsciiBlocks(p, end, o);
      } else if (onlySlashed) {
        o = PutAsciiBlocksShuffled<OtherEscapes::kNone>(p, end, o);
      } else {
        o = PutAsciiBlocksShuffled<OtherEscapes::kWrite>(p, end, o);
      }
    }
#elif defined(__SSE2__)
    o = PutAsciiBlocks(p, end, o);
#endif
    for (; p < end; ++p) o = PutAscii(*p, o);
    *o = '"';
    return at + size;
  });
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  if (AppendAsciiJsonString(out, s)) return;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the pending bytes that need no escape
  auto flush = [&](const char* to) { out.append(run, static_cast<size_t>(to - run)); };
  for (;;) {
    p = SkipPlainJsonBytes(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      flush(p);
      char escape[6];
      out.append(escape, EscapeAscii(c, escape));
      run = ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, static_cast<size_t>(p - s.data()));
    if (n == 0) {
      flush(p);
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xfe) == 0xa8) {
      flush(p);
      out.append(static_cast<unsigned char>(p[2]) == 0xa8 ? "\\u2028" : "\\u2029");
      p += n;
      run = p;
      continue;
    }
    p += n;
  }
  flush(end);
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
    has_member_.back() = 1;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  has_member_.push_back(0);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  has_member_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  has_member_.push_back(0);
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

void JsonWriter::QuotedKey(std::string_view quoted) {
  Separate();
  out_.append(quoted);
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
