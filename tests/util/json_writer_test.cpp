#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace zrv::util {
namespace {

TEST(JsonWriter, EscapesStringsForTheWire) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"h\u00e9 \u65e5 \U0001F600", "\"h\u00e9 \u65e5 \U0001F600\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      // Beyond ASCII the string takes the other path, which escapes the same.
      {"\"\u00e9<\n\x01", "\"\\\"\u00e9\\u003c\\n\\u0001\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Strings are scanned in blocks, and a short one or a long one's tail as one padded block; an
// escape must come out the same wherever it falls, in strings of every length up to two blocks
// and in a long one.
TEST(JsonWriter, EscapesTheSameAtEveryPositionOfAString) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},      {"<", "\\u003c"},
      {">", "\\u003e"},      {"&", "\\u0026"},    {"\n", "\\n"},
      {"\x1f", "\\u001f"},   {"\x7f", "\x7f"},    {"\u00e9", "\u00e9"},
      {"\u2028", "\\u2028"}, {"\xff", "\\ufffd"}, {"\xe2\x80", "\\ufffd\\ufffd"},
  };
  std::vector<size_t> lengths(33);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.push_back(40);
  for (const auto& [in, escaped] : specials) {
    for (size_t plain : lengths) {
      for (size_t at = 0; at <= plain; ++at) {
        const std::string before(at, 'a'), after(plain - at, 'z');
        std::string out;
        AppendJsonString(out, before + in + after);
        ASSERT_EQ(out, '"' + before + escaped + after + '"')
            << "escape of " << escaped << " at " << at << " of " << plain;
      }
    }
  }
  for (size_t plain : lengths) {
    std::string out;
    AppendJsonString(out, std::string(plain, 'p'));
    EXPECT_EQ(out, '"' + std::string(plain, 'p') + '"');
  }
}

// Text dense in quotes and backslashes (JSON embedded as a string) is written in blocks of its
// own; any mix of those with other escapes and plain bytes must come out as a byte-by-byte
// escaper writes it.
TEST(JsonWriter, EscapesTextDenseInQuotesAsAByteByByteEscaper) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '<':
          out += "\\u003c";
          break;
        default:
          out += c;
      }
    }
    return out + '"';
  };
  // Mostly the two slashed bytes and plain ones, sometimes another escape. Long texts are also
  // written where the output has room for the most they can take, which writes them in one pass;
  // some of those hold a character beyond ASCII, which that pass leaves to the others.
  const char alphabet[] = {'"', '"', '\\', 'a', 'b', 'c', ':', '{', '\n', '<'};
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245 + 12345, state >> 16; };
  for (int round = 0; round < 20000; ++round) {
    const bool large = round % 4 >= 2;
    const size_t size = large ? 250 + next() % 100 : next() % 80;
    const size_t kinds = round % 2 == 0 ? 8 : std::size(alphabet);  // half without other escapes
    std::string in;
    for (size_t i = 0; i < size; ++i) in += alphabet[next() % kinds];
    if (large && next() % 4 == 0) in.insert(next() % (in.size() + 1), "\xc3\xa9");
    for (size_t spare : {size_t{0}, 4 * size + 200}) {
      std::string out = "[";
      out.reserve(out.size() + spare);
      AppendJsonString(out, in);
      ASSERT_EQ(out, "[" + reference(in)) << in;
    }
  }
}

TEST(JsonWriter, WritesShortestFloats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {3.14159, "3.14159"},
      {123456789.125, "123456789.125"},
      {18446744073709551616.0, "18446744073709552000"},
      {500000000000000131072.0, "500000000000000100000"},
      {-123456789012345678.0, "-123456789012345680"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(out.empty());
}

TEST(JsonWriter, PlacesSeparatorsAndReportsUnsupportedValues) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ull);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.Raw(R"({"x":1})");
  w.Key("c");
  w.Value(boost::json::parse(R"({"k":[1,2.5,"<"],"e":{}})"));
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(
      w.str(),
      R"({"a":[-1,18446744073709551615,true,null,{}],"b":{"x":1},"c":{"k":[1,2.5,"\u003c"],"e":{}}})");

  JsonWriter bad;
  bad.Double(std::nan(""));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace zrv::util
