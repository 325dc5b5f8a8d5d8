/*
 * Decodes, quotes and parses command-line text. Quote splits its input into runes with DecodeRune
 * and hands each to AppendEscaped, which asks IsPrint whether to keep the rune as UTF-8 or write
 * an escape; QuoteRune enters the same path with a single rune. ParseBool and ParseInt return the
 * value or a message built by NumError, which passes the rejected text through Quote.
 * ReadCsvRecord stands apart: it walks its input line by line and tracks line and column for its
 * own messages. Nothing is kept between calls.
 */
#include "cmd/value_text.h"

#include <optional>

namespace zrv::cmd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One rune decoded strictly (no overlong forms, surrogates or values past U+10FFFF), or nothing
// for a byte that does not start a valid sequence.
struct Rune {
  char32_t value;
  // Bytes taken from the input, 1 to 4; Quote advances by this much.
  size_t width;
};

// The text must not be empty, since its first byte is read unchecked; Quote calls this only while
// input is left. The first byte selects the length and each later byte adds six bits: C3 A9 gives
// 0x03 << 6 | 0x29 = 0xE9, width 2.
std::optional<Rune> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length is tested before the byte, so a sequence cut off by the end of the text is refused,
  // not read past.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return Rune{b0, 1};
  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return std::nullopt;
    return Rune{char32_t(b0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0, a second byte under A0 would be an overlong form; after ED, one above 9F would
    // give a surrogate.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return std::nullopt;
    return Rune{char32_t(b0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0, a second byte under 90 would be an overlong form; after F4, one above 8F would
    // pass U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return std::nullopt;
    return Rune{char32_t(b0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                    char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
                4};
  }
  return std::nullopt;
}

// Shifts bind tighter than & and |, so each byte is a marker joined with six bits or fewer of the
// rune: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Whether a rune prints: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Without the Unicode tables this names the runes that do not: controls, separators and spaces
// other than U+0020, format characters, private use, noncharacters and the unassigned planes.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  // The last two code points of each plane are noncharacters, such as U+FFFE and U+1FFFF; the mask
  // drops the plane and the lowest bit, so one test catches them.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  struct Range {
    char32_t lo, hi;
  };
  // Both ends are inclusive. The gap between the last two ranges, U+E0100 to U+E01EF, holds
  // variation selectors, which are marks and so print.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  for (auto [lo, hi] : kNotPrint) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

// The quote and the backslash are printable themselves, so they must be handled before IsPrint is
// asked. Only the quote in use is escaped: Quote leaves ' alone, QuoteRune leaves ".
void AppendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) return AppendUtf8(out, r);
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
    return;
  }
  int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[r >> shift & 0xF];
}

std::string NumError(std::string_view fn, std::string_view num, std::string_view why) {
  std::string text = "strconv.";
  text.append(fn).append(": parsing ").append(Quote(num)).append(": ").append(why);
  return text;
}

// Underscores only between digits, or between the base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The prefix counts as a digit, so 0x_1F passes, while _1, 1__0 and 1_ do not.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i], lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    auto r = DecodeRune(s);
    // Only the one bad byte is escaped and skipped, so decoding resumes at the very next byte.
    if (!r) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    AppendEscaped(out, r->value, '"');
    s.remove_prefix(r->width);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

std::expected<bool, std::string> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::unexpected(NumError("ParseBool", s, "invalid syntax"));
}

std::string OutOfRange(std::string_view s) { return NumError("ParseInt", s, "value out of range"); }

// The digits are gathered as an unsigned magnitude, and the sign is applied at the end. Messages
// quote s0, which still has its sign and prefix.
std::expected<int64_t, std::string> ParseInt(std::string_view s0) {
  auto syntax = [&] { return std::unexpected(NumError("ParseInt", s0, "invalid syntax")); };
  auto range = [&] { return std::unexpected(OutOfRange(s0)); };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it. "0x" alone takes the leading-zero way and fails on "x",
    // which is no octal digit. A plain "0" leaves nothing for the loop and yields 0; "010" is 8.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return syntax();
    }
    // Letters stand for 10 to 35, so this one test refuses 8 in octal as well as g in hexadecimal.
    if (d >= base) return syntax();
    // Tested before the multiplication, because unsigned arithmetic would wrap unnoticed. It
    // returns at once, so characters after this digit are not looked at.
    if (n > (UINT64_MAX - d) / base) return range();
    n = n * base + d;
  }
  // Checked on s0 because the rule depends on the prefix, which s has lost.
  if (underscores && !UnderscoresOK(s0)) return syntax();
  if (neg ? n > kLimit : n >= kLimit) return range();
  // Subtracting as unsigned avoids negating a signed value that has no positive counterpart: for n
  // = 2^63, 0 - n is again 2^63, which converts to the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::expected<std::vector<std::string>, std::string> ReadCsvRecord(std::string_view input) {
  // Lines keep their "\n"; "\r\n" reads as "\n" and a "\r" right before the end is dropped.
  size_t lineNo = 0;
  auto readLine = [&]() -> std::optional<std::string> {
    if (input.empty()) return std::nullopt;
    size_t nl = input.find('\n');
    size_t len = nl == std::string_view::npos ? input.size() : nl + 1;
    std::string line(input.substr(0, len));
    input.remove_prefix(len);
    ++lineNo;
    if (nl == std::string_view::npos && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    }
    return line;
  };
  auto nlLen = [](std::string_view l) -> size_t { return !l.empty() && l.back() == '\n'; };

  std::optional<std::string> first;
  while ((first = readLine()) && first->size() == nlLen(*first)) {
  }
  // Text with nothing but empty lines is no error; it gives no fields.
  if (!first) return std::vector<std::string>{};
  // A view into first, and later into more, so the string behind it must not change while line is
  // still needed.
  std::string_view line = *first;
  std::string more;  // the continuation lines of a quoted field
  const size_t recLine = lineNo;
  size_t col = 1;
  // The record's first line is named only when the error is on a later one, which takes a quoted
  // field that ran over a line break.
  auto parseError = [&](size_t errLine, size_t errCol, std::string_view what) {
    std::string text;
    if (errLine != recLine) text = "record on line " + std::to_string(recLine) + "; ";
    text += "parse error on line " + std::to_string(errLine) + ", column " +
            std::to_string(errCol) + ": ";
    text.append(what);
    return std::unexpected(std::move(text));
  };
  constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
  constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

  std::vector<std::string> fields;
  for (;;) {
    // line is empty here after a trailing comma, so "a," gives "a" and an empty field. A quote
    // opens a quoted field only as the very first character; after a space it is a bare quote.
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(',');
      std::string_view field = comma == std::string_view::npos
                                   ? line.substr(0, line.size() - nlLen(line))
                                   : line.substr(0, comma);
      if (size_t q = field.find('"'); q != std::string_view::npos) {
        // For ab,c"d the first field moves col from 1 to 4, and the quote at offset 1 is reported
        // at column 5.
        return parseError(lineNo, col + q, kBareQuote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      line.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    // A quoted field, possibly over several lines.
    std::string field;
    size_t fieldLine = lineNo;
    line.remove_prefix(1);
    ++col;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        col += q + 1;
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          ++col;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          ++col;
          break;
        } else if (line.size() == nlLen(line)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          // col is already past the quote, so col - 1 points at it: "a"b is reported at column 3.
          return parseError(lineNo, col - 1, kQuote);
        }
      } else if (!line.empty()) {
        // The field goes on in the next line. This text, line break included, must be copied
        // before more is replaced, since line may point into more.
        field.append(line);
        col += line.size();
        auto next = readLine();
        more = next ? std::move(*next) : std::string();
        line = more;
        if (!line.empty()) col = 1;
        // When no text follows, fieldLine and col still mark the end of the last line that had
        // some, and the next pass reports the missing quote there.
        fieldLine = line.empty() ? fieldLine : lineNo;
      } else {
        return parseError(fieldLine, col, kQuote);
      }
    }
    fields.push_back(std::move(field));
  }
}

}  // namespace zrv::cmd
