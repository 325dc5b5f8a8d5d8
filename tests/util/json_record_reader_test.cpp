/*
 * Checks that filling a record from parse events gives the same record as parsing the text into a
 * value and decoding that. The record types and their field tables come first, and one helper
 * decodes a text both ways and compares the two results after writing them back as JSON.
 * Hand-written texts pin which inputs the reader takes, then a seeded generator feeds thousands of
 * random ones through the same helper. The last test reuses one reader for two texts.
 */
#include "util/json_record_reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zrv::util {
namespace {

enum class Color : int64_t { kRed = 1, kBlue = 2 };

struct Base {
  std::string Id;
  int64_t Version = 0;
};
struct Inner {
  std::string Name;
  double Weight = 0;
  std::optional<std::vector<std::string>> Tags;
};
// Holds one field for each shape a decoder has to handle: inherited, scalar, enum, optional,
// nested record, list and map. Inner appears directly, as an optional, as a list element and as a
// map value.
struct Rec : Base {
  bool On = false;
  Color Hue = Color::kRed;
  std::optional<int64_t> Count;
  Inner Main;
  std::optional<Inner> Spare;
  std::optional<std::vector<Inner>> Items;
  std::optional<std::map<std::string, int64_t>> Sizes;
  std::optional<std::map<std::string, Inner>> ByName;
};

}  // namespace
}  // namespace zrv::util

// The unnamed namespace is closed before this point because a template of zrv::util cannot be
// specialized inside it. The specializations must also precede the first use of the field tables
// below.
template <>
struct zrv::util::JsonFields<zrv::util::Base> {
  static constexpr auto fields = std::make_tuple(Field("id", &zrv::util::Base::Id),
                                                 Field("version", &zrv::util::Base::Version));
};
template <>
struct zrv::util::JsonFields<zrv::util::Inner> {
  static constexpr auto fields = std::make_tuple(Field("name", &zrv::util::Inner::Name),
                                                 Field("weight", &zrv::util::Inner::Weight),
                                                 Field("tags", &zrv::util::Inner::Tags));
};
template <>
struct zrv::util::JsonFields<zrv::util::Rec> {
  using R = zrv::util::Rec;
  // Embed puts the keys of Base on the same level as the others, so {"id":"a","on":true} fills
  // both Id and On.
  static constexpr auto fields = std::make_tuple(
      Embed<zrv::util::Base>(), Field("on", &R::On), Field("hue", &R::Hue),
      Field("count", &R::Count), Field("main", &R::Main), Field("spare", &R::Spare),
      Field("items", &R::Items), Field("sizes", &R::Sizes), Field("byName", &R::ByName));
};

namespace zrv::util {
namespace {

// Decodes text both ways. The reader may give up, but what it takes it must take as FromJson
// does; `taken` says whether it took it.
template <class T>
void ExpectSameAsFromJson(const std::string& text, bool* taken = nullptr) {
  // Both records start value-initialized, so a field the text leaves out compares equal on the two
  // sides.
  T viaValue{};
  auto decoded = FromJson(boost::json::parse(text), viaValue);
  T viaEvents{};
  RecordReader<T> reader(viaEvents);
  ASSERT_FALSE(ReadJson(text, reader)) << text;
  // Set before the early return, so the caller also learns of a refusal, which this helper does
  // not count as a failure.
  if (taken) *taken = reader.Taken();
  if (!reader.Taken()) return;
  ASSERT_TRUE(decoded) << text << "\n" << decoded.error();
  EXPECT_EQ(*ToJson(viaEvents), *ToJson(viaValue)) << text;
}

TEST(RecordReader, ReadsAsFromJsonDoes) {
  // The expected flag is needed because the helper accepts a refusal: a reader that took nothing
  // would otherwise pass. The version cases sit on either side of the int64 limit:
  // 9223372036854775807 is taken, one more is not.
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"id":"a","version":3,"on":true,"hue":2,"count":7})", true},
      {R"({"ID":"a","Version":3,"unknown":{"deep":[1,{"x":null}]},"On":true})", true},
      {R"({"main":{"name":"n","weight":1,"tags":["a","b"]},"spare":{"weight":2.5}})", true},
      {R"({"items":[{"name":"a"},null,{"tags":null}],"sizes":{"a":1,"b":2}})", true},
      {R"({"byName":{"x":{"name":"y"},"z":null},"count":null,"spare":null})", true},
      {R"({"version":9223372036854775807,"main":{"weight":18446744073709551615}})", true},
      {"null", true},
      {R"({"items":[],"sizes":{},"main":{}})", true},
      {R"({"id":"a\u00e9\ud83d\ude00","main":{"name":"x\"y"}})", true},
      // Not taken: FromJson refuses these, or keeps the last of a repeated key.
      {R"({"id":5})", false},
      {R"({"version":1.5})", false},
      {R"({"version":9223372036854775808})", false},
      {R"({"main":[]})", false},
      {R"({"items":{}})", false},
      {R"({"main":{"weight":1e400}})", false},
      {R"([1,2])", false},
      {R"({"main":{"name":"a"},"main":{"weight":1}})", false},
      {R"({"id":"a","Id":"b"})", false},
  };
  for (const auto& c : cases) {
    // An ASSERT in the helper returns from the helper alone, so this starting value is what
    // remains if it stops early.
    bool taken = false;
    ExpectSameAsFromJson<Rec>(c.text, &taken);
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

// Random answers: keys declared, in other letter cases and unknown, values of every kind, mostly
// of the type the field wants. Whatever FromJson decodes, the reader takes, unless a field was
// named twice in one object.
class AnswerMaker {
 public:
  explicit AnswerMaker(uint32_t seed) : rng_(seed) {}

  // Sets repeated when a declared field comes twice, but does not clear it, so the caller must
  // pass in false for each new text.
  std::string Record(int depth, bool& repeated) {
    static const std::vector<std::string> keys = {"id",   "version", "on",    "hue",   "count",
                                                  "main", "spare",   "items", "sizes", "byName"};
    std::string out = "{";
    std::vector<bool> named(keys.size());
    const int n = Pick(8);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      // With ten keys this draws 0 to 11: 0 to 9 name a declared field, while 10 and 11 become the
      // unknown "extra10" and "extra11".
      const size_t k = static_cast<size_t>(Pick(static_cast<int>(keys.size()) + 2));
      if (k >= keys.size()) {
        out += "\"extra" + std::to_string(k) + "\":" + Any(depth);
        continue;
      }
      std::string key = keys[k];
      // Works because each key starts with a lower-case letter: "byName" becomes "ByName".
      if (Pick(4) == 0) key[0] = static_cast<char>(key[0] - 'a' + 'A');
      // Tracked by index rather than spelling, so "id" followed by "Id" counts as a repeat.
      if (named[k]) repeated = true;
      named[k] = true;
      // Proper gets the declared spelling, since it compares names exactly and would treat "Id" as
      // a byName field.
      out += "\"" + key + "\":" + (Pick(6) == 0 ? Any(depth) : Proper(keys[k], depth, repeated));
    }
    return out + "}";
  }

 private:
  // Draws from 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Proper(const std::string& key, int depth, bool& repeated) {
    if (Pick(10) == 0) return "null";
    if (key == "id") return "\"s" + std::to_string(Pick(100)) + "\"";
    // Gives -500 to 499, so a hue is mostly a number that no Color enumerator has.
    if (key == "version" || key == "hue" || key == "count") return std::to_string(Pick(1000) - 500);
    if (key == "on") return Pick(2) ? "true" : "false";
    if (key == "main" || key == "spare") return InnerRecord(repeated);
    if (key == "items") {
      std::string out = "[";
      for (int i = 0, n = Pick(4); i < n; ++i) out += (i ? "," : "") + InnerRecord(repeated);
      return out + "]";
    }
    if (key == "sizes") {
      std::string out = "{";
      for (int i = 0, n = Pick(4); i < n; ++i) {
        // Up to three entries share the keys k0 to k2, so a map key can repeat. That leaves
        // repeated alone: the reader must still take such a map and agree with FromJson.
        out += (i ? ",\"k" : "\"k") + std::to_string(Pick(3)) + "\":" + std::to_string(Pick(9));
      }
      return out + "}";
    }
    std::string out = "{";  // byName
    for (int i = 0, n = Pick(3); i < n; ++i) {
      out += (i ? ",\"n" : "\"n") + std::to_string(Pick(3)) + "\":" + InnerRecord(repeated);
    }
    (void)depth;
    return out + "}";
  }

  std::string InnerRecord(bool& repeated) {
    std::string out = "{";
    // Starts empty for each object, so two list elements may both have a name without counting as
    // a repeat.
    bool named[3] = {};
    for (int i = 0, n = Pick(4); i < n; ++i) {
      if (i) out += ',';
      const int k = Pick(4);
      if (k == 3) {
        out += "\"other\":" + Any(2);
        continue;
      }
      if (named[k]) repeated = true;
      named[k] = true;
      if (k == 0) out += "\"name\":" + (Pick(8) ? "\"x" + std::to_string(Pick(9)) + "\"" : Any(1));
      if (k == 1) out += "\"weight\":" + (Pick(8) ? std::to_string(Pick(100)) + ".5" : Any(1));
      if (k == 2) out += "\"tags\":" + (Pick(8) ? std::string(R"(["a","b"])") : Any(1));
    }
    return out + "}";
  }

  // Nesting ends because the two container cases are drawn only while depth is above 0, and each
  // passes on one less.
  std::string Any(int depth) {
    switch (Pick(depth > 0 ? 9 : 7)) {
      case 0:
        return "null";
      case 1:
        return "true";
      case 2:
        return "\"t\"";
      case 3:
        return std::to_string(Pick(100));
      case 4:
        return "18446744073709551615";
      case 5:
        return "-2.25";
      case 6:
        return "1e999";
      case 7:
        return "[" + Any(depth - 1) + "," + Any(depth - 1) + "]";
      default:
        return "{\"a\":" + Any(depth - 1) + "}";
    }
  }

  std::mt19937 rng_;
};

TEST(RecordReader, TakesWhatFromJsonDecodesOfRandomAnswers) {
  AnswerMaker maker(20261216);
  int taken = 0;
  for (int i = 0; i < 4000; ++i) {
    bool repeated = false;
    const std::string text = maker.Record(2, repeated);
    bool ok = false;
    ExpectSameAsFromJson<Rec>(text, &ok);
    if (ok) ++taken;
    // Decoded once more here because the helper does not report whether FromJson succeeded.
    Rec fresh{};
    if (!repeated && FromJson(boost::json::parse(text), fresh)) {
      EXPECT_TRUE(ok) << text;
    }
  }
  // Keeps the comparison from passing idly: more than one text in ten has to be taken.
  EXPECT_GT(taken, 400);
}

// A reader is used for one text after another (an answer after a redirect, say): each starts
// from a fresh record.
TEST(RecordReader, StartsAfreshWithEveryText) {
  Rec dest;
  RecordReader<Rec> reader(dest);
  // Fills Id and Main.Name, which the second text does not mention, so anything left over would
  // show in the final comparison.
  ASSERT_FALSE(ReadJson(R"({"id":"a","main":{"name":"n"}})", reader));
  ASSERT_FALSE(ReadJson(R"({"version":2})", reader));
  ASSERT_TRUE(reader.Taken());
  Rec want;
  want.Version = 2;
  EXPECT_EQ(*ToJson(dest), *ToJson(want));
}

}  // namespace
}  // namespace zrv::util
