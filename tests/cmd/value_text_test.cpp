/*
 * Checks helpers that quote text, parse booleans and integers, and read one CSV record. Tables
 * pair each input with the value or the full error text it must give. The expected errors of the
 * two parsers are built with Quote, so a change in quoting shows up in their tests too.
 */
#include "cmd/value_text.h"

#include <gtest/gtest.h>

namespace zrv::cmd {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain key=value", R"("plain key=value")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},                      // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},              // truncated
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},  // C1 control, no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(QuoteRune('x'), "'x'");
  // The apostrophe is the delimiter here, so it needs the backslash.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
}

TEST(ParseBool, AcceptsTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // Mixed case, surrounding space and numbers other than 0 and 1 are all refused.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    EXPECT_EQ(ParseBool(bad).error(),
              std::string("strconv.ParseBool: parsing ") + Quote(bad) + ": invalid syntax");
  }
}

// The prefix picks the base: "010" is octal and gives 8, "0x1e" gives 30.
TEST(ParseInt, BasePrefixesSignsAndUnderscores) {
  struct Case {
    const char* in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"0x1e", 30},
      {"0X1F", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;

  // An underscore must stand between digits or right after a base prefix. "08" fails because its
  // leading zero selects octal.
  for (const char* bad : {"", "-", "+", "x", " 1", "1 ", "1e3", "0x", "0b", "08", "0b2", "1_", "_1",
                          "1__0", "0x_", "--1", "+-1", "1.5"}) {
    EXPECT_EQ(ParseInt(bad).error(),
              std::string("strconv.ParseInt: parsing ") + Quote(bad) + ": invalid syntax")
        << bad;
  }
  // The first two lie one past each end of int64_t; the hexadecimal one is 2^63, which must not
  // wrap to a negative.
  for (const char* big : {"9223372036854775808", "-9223372036854775809", "0x8000000000000000",
                          "99999999999999999999999"}) {
    EXPECT_EQ(ParseInt(big).error(),
              std::string("strconv.ParseInt: parsing ") + Quote(big) + ": value out of range")
        << big;
  }
}

TEST(ReadCsvRecord, FieldsQuotesAndLines) {
  using Fields = std::vector<std::string>;
  // A trailing comma yields a last empty field, and CRLF inside quotes is read as a bare newline.
  struct Case {
    std::string in;
    Fields want;
  } ok[] = {
      {"a=1,b=2", {"a=1", "b=2"}},
      {"a=1,,b=2,", {"a=1", "", "b=2", ""}},
      {R"("a=1,x",b=2)", {"a=1,x", "b=2"}},
      {R"("a=""q""",b=1)", {"a=\"q\"", "b=1"}},
      {"a=1,b=2\nc=3,d=4", {"a=1", "b=2"}},  // the first record only
      {"\n\na=1,b=2", {"a=1", "b=2"}},       // empty lines skipped
      {"a=1,b=2\r\n", {"a=1", "b=2"}},
      {"a=1,b=2\r", {"a=1", "b=2"}},
      {"\"a=1\r\nb\",c=2", {"a=1\nb", "c=2"}},
  };
  for (const auto& c : ok) EXPECT_EQ(ReadCsvRecord(c.in), c.want) << c.in;

  // Columns count from 1 on the line where reading stopped. An unclosed quote is reported one past
  // the end: the eight characters of the third input give column 9.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {R"(a="x",b=2)", R"(parse error on line 1, column 3: bare " in non-quoted-field)"},
      {R"("a=1"x,b=2)",
       R"(parse error on line 1, column 5: extraneous or missing " in quoted-field)"},
      {R"("a=1,b=2)",
       R"(parse error on line 1, column 9: extraneous or missing " in quoted-field)"},
      {"\"a=1\nb=2,c=3",
       R"(record on line 1; parse error on line 2, column 8: extraneous or missing " in quoted-field)"},
  };
  for (const auto& c : bad) EXPECT_EQ(ReadCsvRecord(c.in).error(), c.want) << c.in;
}

}  // namespace
}  // namespace zrv::cmd
