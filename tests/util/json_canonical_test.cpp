#include "util/json_canonical.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json_record_reader.h"

namespace zrv::util {
namespace {

enum class Level : int64_t { kLow = 1, kHigh = 2 };

struct Origin {
  std::string Id;
  int64_t Version = 0;
};
struct Part {
  std::string Name;
  double Weight = 0;
  std::optional<std::vector<std::string>> Tags;
};
struct Whole : Origin {
  bool On = false;
  Level Rank = Level::kLow;
  std::optional<int64_t> Count;
  Part Main;
  std::optional<Part> Spare;
  std::optional<std::vector<Part>> Parts;
  std::optional<std::map<std::string, int64_t>> Sizes;
  std::optional<std::map<std::string, Part>> ByName;
};

}  // namespace
}  // namespace zrv::util

template <>
struct zrv::util::JsonFields<zrv::util::Origin> {
  static constexpr auto fields = std::make_tuple(Field("id", &zrv::util::Origin::Id),
                                                 Field("version", &zrv::util::Origin::Version));
};
template <>
struct zrv::util::JsonFields<zrv::util::Part> {
  static constexpr auto fields = std::make_tuple(Field("name", &zrv::util::Part::Name),
                                                 Field("weight", &zrv::util::Part::Weight),
                                                 Field("tags", &zrv::util::Part::Tags));
};
template <>
struct zrv::util::JsonFields<zrv::util::Whole> {
  using W = zrv::util::Whole;
  static constexpr auto fields = std::make_tuple(
      Embed<zrv::util::Origin>(), Field("on", &W::On), Field("rank", &W::Rank),
      Field("count", &W::Count), Field("main", &W::Main), Field("spare", &W::Spare),
      Field("parts", &W::Parts), Field("sizes", &W::Sizes), Field("byName", &W::ByName));
};

namespace zrv::util {
namespace {

// What the platform client makes of the text: read by the record reader (the transport's way),
// then written. Empty when the reader does not take the text.
std::optional<std::string> ReadAndWrite(const std::string& text) {
  Whole value{};
  RecordReader<Whole> reader(value);
  if (ReadJson(text, reader) || !reader.Taken()) return std::nullopt;
  return *ToJson(value);
}

// A canonical text must come back from reading and writing byte for byte: that is the promise
// the platform client relies on when it hands the text on unread.
void ExpectHeld(const std::string& text) {
  if (!IsCanonicalJson<Whole>(text)) return;
  auto again = ReadAndWrite(text);
  ASSERT_TRUE(again) << text;
  EXPECT_EQ(*again, text);
}

Whole RandomWhole(std::mt19937& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Map keys stay plain: a key with an escape goes the long way.
  auto key = [&] {
    static const char* const words[] = {"",
                                        "a",
                                        "node-1",
                                        "Acme Corp",
                                        "2024-03-01T08:00:00Z",
                                        "x/y?z=1;'~`!",
                                        "{[]}:,",
                                        "0123456789abcdef0123"};
    return std::string(words[pick(8)]);
  };
  auto word = [&] {
    static const char* const escaped[] = {"R&D <lab>", "two\nlines\tand \"quotes\"", "back\\slash",
                                          "\x01\x1f\b\f\r\x7f"};
    return pick(3) ? key() : std::string(escaped[pick(4)]);
  };
  auto number = [&] {
    static const double weights[] = {0,       1,    -1,   0.5, 52.52, 13.405,
                                     -8.6821, 1e-6, 1e14, 0.1, 100,   123456.789};
    return weights[pick(12)];
  };
  auto part = [&] {
    Part p{word(), number(), std::nullopt};
    if (pick(2)) p.Tags = std::vector<std::string>(static_cast<size_t>(pick(3)), word());
    return p;
  };
  Whole w;
  w.Id = word();
  w.Version = std::vector<int64_t>{0, 7, -3, INT64_MAX, INT64_MIN}[static_cast<size_t>(pick(5))];
  w.On = pick(2);
  w.Rank = pick(2) ? Level::kHigh : Level::kLow;
  if (pick(2)) w.Count = pick(1000) - 500;
  w.Main = part();
  if (pick(2)) w.Spare = part();
  if (pick(2)) {
    w.Parts.emplace();
    for (int i = pick(3); i > 0; --i) w.Parts->push_back(part());
  }
  if (pick(2)) {
    w.Sizes.emplace();
    for (int i = pick(4); i > 0; --i) (*w.Sizes)[key()] = pick(9);
  }
  if (pick(2)) {
    w.ByName.emplace();
    for (int i = pick(3); i > 0; --i) (*w.ByName)[key()] = part();
  }
  return w;
}

// Texts the writer writes are taken whole (with floats it writes without an exponent).
TEST(CanonicalJson, TakesWhatTheWriterWrites) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = *ToJson(RandomWhole(rng));
    EXPECT_TRUE(IsCanonicalJson<Whole>(text)) << text;
    ExpectHeld(text);
  }
}

// A float is taken only as the writer writes the double it reads as, and every such text of up to
// fifteen digits without an exponent is taken. Random texts crowd where the forms change: zeros
// ending a fraction, zeros after "0." around 1e-6, "-0", and fifteen digits against sixteen.
TEST(CanonicalJson, FloatsAreTakenExactlyAsTheWriterWritesThem) {
  std::mt19937 rng(1218);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto digits = [&](int n, bool nonzeroFirst) {
    std::string d;
    for (int i = 0; i < n; ++i) {
      // Zeros come often, so that fractions end in them and runs of them start fractions.
      const int digit = i == 0 && nonzeroFirst ? 1 + pick(9) : (pick(3) == 0 ? 0 : pick(10));
      d.push_back(static_cast<char>('0' + digit));
    }
    return d;
  };
  const std::string before = R"({"name":"","weight":)", after = R"(,"tags":null})";
  Part zero{};
  ASSERT_EQ(*ToJson(zero), before + "0" + after);
  int taken = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string number = pick(2) ? "-" : "";
    const int whole = pick(3) == 0 ? 0 : 1 + pick(16);
    number += whole == 0 ? "0" : digits(whole, true);
    if (pick(4) != 0) {
      number += '.';
      number += std::string(static_cast<size_t>(pick(4) == 0 ? pick(9) : 0), '0');
      number += digits(1 + pick(16), false);
    }
    // As the reader reads it: a number without a fraction is an integer ("-0" is 0).
    double value = 0;
    const char* const end = number.data() + number.size();
    if (number.find('.') == number.npos) {
      int64_t integer = 0;
      if (std::from_chars(number.data(), end, integer).ptr != end) continue;  // beyond 64 bits
      value = static_cast<double>(integer);
    } else {
      ASSERT_EQ(std::from_chars(number.data(), end, value).ptr, end) << number;
    }
    std::string written;
    ASSERT_TRUE(AppendJsonDouble(written, value));
    const size_t count = number.size() - (number[0] == '-') - (number.find('.') != number.npos);
    const bool canonical = IsCanonicalJson<Part>(before + number + after);
    if (canonical) ++taken;
    if (count <= 15) {
      ASSERT_EQ(canonical, written == number) << number << " is written " << written;
    } else {
      ASSERT_FALSE(canonical && written != number) << number << " is written " << written;
    }
  }
  EXPECT_GT(taken, 50000);
}

TEST(CanonicalJson, RefusesWhatReadingAndWritingWouldChange) {
  const std::string base =
      R"({"id":"a","version":1,"on":true,"rank":2,"count":null,"main":{"name":"n","weight":0.5,"tags":null},)"
      R"("spare":null,"parts":null,"sizes":{"a":1,"b":2},"byName":null})";
  ASSERT_TRUE(IsCanonicalJson<Whole>(base));
  ASSERT_EQ(ReadAndWrite(base), base);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::string refused[] = {
      base + " ",                               // trailing space
      " " + base,                               // leading space
      with(R"("id":"a")", R"("id" : "a")"),     // space around the colon
      with(R"("id":"a")", R"("id":"\u0061")"),  // an escape for a plain letter
      with(R"("id":"a")", R"("id":"a\/b")"),    // an escape the writer does not use
      with(R"("id":"a")", R"("id":"<b>")"),     // written as \u003c
      with(R"("id":"a")", R"("id":"\u003C")"),  // upper-case hex
      with(R"("id":"a")", R"("id":"\u000a")"),  // written as \n
      with(R"("id":"a")", R"("id":"\u00e9")"),  // beyond ASCII
      with(R"("id":"a")", R"("id":"\u2028")"),
      with(R"("id":"a")", R"("id":"\ud800")"),                            // half a surrogate pair
      with(R"("id":"a")", R"("id":"\u00")"),                              // cut short
      with(R"("id":"a")", R"("id":"\x")"),                                // no escape at all
      with(R"("sizes":{"a":1,"b":2})", R"("sizes":{"a":1,"\u0026":2})"),  // an escape in a key
      with(R"("id":"a")", "\"caf\xc3\xa9\""),          // beyond ASCII: left to the long way
      with(R"("id":"a",)", ""),                        // a field missing
      with(R"("id":"a")", R"("ID":"a")"),              // a key in other letter case
      with(R"("id":"a",)", R"("id":"a","extra":1,)"),  // an unknown key
      with(R"("version":1,"on":true)", R"("on":true,"version":1)"),  // fields out of order
      with(R"("id":"a")", R"("id":null)"),         // null where the member is no option
      with(R"("version":1)", R"("version":01)"),   // a needless zero
      with(R"("version":1)", R"("version":-0)"),   // written as 0
      with(R"("version":1)", R"("version":1.0)"),  // a float where an integer goes
      with(R"("version":1)", R"("version":1e0)"),
      with(R"("version":1)", R"("version":9223372036854775808)"),  // beyond int64
      with(R"("weight":0.5)", R"("weight":0.50)"),                 // written 0.5
      with(R"("weight":0.5)", R"("weight":5e-1)"),                 // exponents are left out
      with(R"("weight":0.5)", R"("weight":1e+21)"),                // even as the writer writes them
      with(R"("weight":0.5)", R"("weight":-0)"),                   // written 0
      with(R"("weight":0.5)", R"("weight":-0.0)"),
      with(R"("weight":0.5)", R"("weight":1234567890123456)"),  // more than 15 digits
      with(R"("weight":0.5)", R"("weight":0.1000000000000001)"),
      with(R"("weight":0.5)", R"("weight":.5)"),
      with(R"("weight":0.5)", R"("weight":1.)"),
      with(R"("on":true)", R"("on":1)"),
      with(R"("sizes":{"a":1,"b":2})", R"("sizes":{"b":2,"a":1})"),  // map keys out of order
      with(R"("sizes":{"a":1,"b":2})", R"("sizes":{"a":1,"a":2})"),  // a repeated map key
      with(R"("sizes":{"a":1,"b":2})", R"("sizes":{"a":null})"),     // null map value: 0
      with(R"("tags":null)", R"("tags":["x",null])"),                // null element: ""
      with(R"("parts":null)", R"("parts":[,])"),
      with(R"("parts":null)", R"("parts":[{}])"),  // an empty record is written whole
      base.substr(0, base.size() - 1),             // cut short
      base + "{}",                                 // a second value
  };
  for (const auto& text : refused) EXPECT_FALSE(IsCanonicalJson<Whole>(text)) << text;
  // Each of these is what the writer writes, and is taken.
  const std::string taken[] = {
      with(R"("weight":0.5)", R"("weight":52.52)"),
      with(R"("weight":0.5)", R"("weight":-8.6821)"),
      with(R"("weight":0.5)", R"("weight":100)"),
      with(R"("weight":0.5)", R"("weight":123456789012345)"),
      with(R"("version":1)", R"("version":-9223372036854775808)"),
      with(R"("sizes":{"a":1,"b":2})", R"("sizes":{})"),
      with(R"("tags":null)", R"("tags":[])"),
      with(R"("id":"a")", R"("id":"x/y?z=1;'~`!{[]}:,")"),
      with(R"("id":"a")", R"("id":"\"a\\b\n\r\t\b\f\u0000\u001f\u0026\u003c\u003e")"),
  };
  for (const auto& text : taken) {
    EXPECT_TRUE(IsCanonicalJson<Whole>(text)) << text;
    ExpectHeld(text);
  }
}

// Every text one edit away from canonical ones: whatever is still taken must read and write
// back to itself.
TEST(CanonicalJson, EveryTakenNeighbourReadsAndWritesBackToItself) {
  std::mt19937 rng(7);
  const std::string alphabet = " \"\\,:{}[]-.0159eEnulltruefalse<a26cCu";
  for (int i = 0; i < 12; ++i) {
    const std::string text = *ToJson(RandomWhole(rng));
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size()) ExpectHeld(text.substr(0, at) + text.substr(at + 1));
      for (char c : alphabet) {
        ExpectHeld(text.substr(0, at) + c + text.substr(at));
        if (at < text.size()) ExpectHeld(text.substr(0, at) + c + text.substr(at + 1));
      }
    }
  }
}

}  // namespace
}  // namespace zrv::util
