/*
 * Checks how JSON texts become records and go back to JSON. Most tests call RoundTrip, which
 * parses a text, fills a zero-valued record through the JsonFields tables and returns either the
 * rewritten text or an error message. The tests on the local Sample record compare that text with
 * kZeroSample, changed in one member by SampleWith, so a decode that disturbs a neighbouring
 * member fails too. The later tests run real answer records through the same path, or call ToJson
 * directly for values that no JSON input can produce. The fields tuples, the default member values
 * and kZeroSample must stay in step.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/clusters.h"
#include "api/enum/instance_power_action.h"
#include "api/enum/instance_type.h"
#include "api/enum/storage_pool_type.h"
#include "api/healthcheck.h"
#include "api/images.h"
#include "api/instances.h"
#include "api/nodes.h"
#include "api/organizations.h"
#include "api/users.h"
#include "fixtures/sample_answers.h"
#include "util/json_record.h"

// A record with one member of every kind the mapping supports.
namespace zrv::api::testing {

// The fixed underlying type lets this enumeration hold any int64 value without naming one, so the
// 5 and -3 in the cases below are well-defined values.
enum class SampleKind : int64_t {};

// Serves both as a directly nested record and as the value type of a map. An absent key leaves the
// defaults here, which is where the "ok":false,"expiry":"" in the expected texts comes from.
struct Sub {
  bool Ok = false;
  std::string Expiry;
};

struct Sample {
  std::string Text;
  int64_t Int = 0;
  double Float = 0;
  bool Flag = false;
  SampleKind Kind{};
  // The optional separates a missing list from an empty one: nullopt is written as null, an empty
  // vector as [].
  std::optional<std::vector<std::string>> List;
  // std::map orders std::string keys by unsigned byte value, so "B" (0x42) is written before "a"
  // (0x61).
  std::optional<std::map<std::string, Sub>> Map;
  Sub Nested;
};

// Two members whose keys differ only in letter case.
struct Twins {
  std::string Lower;
  std::string Upper;
};

}  // namespace zrv::api::testing

namespace zrv::util {

// A specialization has to live in the namespace of its primary template and be declared before
// RoundTrip is instantiated with the type, hence this block between the records and the tests.
template <>
struct JsonFields<api::testing::Sub> {
  using T = api::testing::Sub;
  static constexpr auto fields = std::make_tuple(Field("ok", &T::Ok), Field("expiry", &T::Expiry));
};

template <>
struct JsonFields<api::testing::Sample> {
  using T = api::testing::Sample;
  // The tuple order is the order in which members are written, whatever order the input used.
  // kZeroSample repeats this order and these keys, so a member added here needs its zero value
  // added there at the same place.
  static constexpr auto fields =
      std::make_tuple(Field("text", &T::Text), Field("int", &T::Int), Field("float", &T::Float),
                      Field("flag", &T::Flag), Field("kind", &T::Kind), Field("str_list", &T::List),
                      Field("map", &T::Map), Field("nested", &T::Nested));
};

template <>
struct JsonFields<api::testing::Twins> {
  using T = api::testing::Twins;
  // "Name" equals neither key exactly but folds onto both. The entry listed first takes it, so
  // swapping the two entries would change the result that the twins cases expect.
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Lower), Field("NAME", &T::Upper));
};

}  // namespace zrv::util

namespace zrv::api {
namespace {

// Parses text and decodes it into a fresh T, then writes it back; or the decoding error.
template <class T>
std::expected<std::string, std::string> RoundTrip(std::string_view text) {
  // With an error code passed in, a syntax error comes back as a value instead of an exception, so
  // it can join the decoding and encoding errors in one return type.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected("parse: " + ec.message());
  // Value-initialised, so members that the text doesn't mention are written as zeros rather than
  // as indeterminate values. After a failed decode this object is dropped, and nothing partly
  // filled reaches the caller.
  T out{};
  if (auto r = util::FromJson(v, out); !r) return std::unexpected(r.error());
  auto json = util::ToJson(out);
  if (!json) return std::unexpected("encode: " + json.error());
  return *json;
}

// The text expected from a Sample that received no values. It has to match the writer byte for
// byte, without spaces.
constexpr std::string_view kZeroSample =
    R"({"text":"","int":0,"float":0,"flag":false,"kind":0,"str_list":null,"map":null,)"
    R"("nested":{"ok":false,"expiry":""}})";

// The zero sample with one member's written value replaced.
std::string SampleWith(std::string_view key, std::string_view value) {
  // Works on a copy of the text. For SampleWith("int", "42") the needle "int": is found at index
  // 11 and is 6 long, so the value starts at 17 and ends before 18; the single 0 there is replaced
  // by 42. The key must be one of kZeroSample's own.
  std::string out(kZeroSample);
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = out.find(needle) + needle.size();
  size_t end = at;
  // The nested record holds a comma of its own, so its end is the closing brace, included in the
  // replaced range. Stopping at the first brace is enough because the zero value has no object
  // inside it. The other values end before the next comma or brace.
  if (out[at] == '{') {
    end = out.find('}', at) + 1;
  } else {
    while (out[end] != ',' && out[end] != '}') ++end;
  }
  return out.replace(at, end - at, value);
}

// Whether a number fits an integer depends on how it is written, not just on its value: 1.0 and
// 1e2 are whole but are refused, while -0 is accepted and written as 0. Floats take integers too;
// 18446744073709551615 rounds to 2^64 as a double, and its shortest digits are
// 18446744073709552000.
TEST(RecordReading, TakesEachJsonTypeOnlyWhereItFits) {
  // An empty written value marks a failure, so a successful empty text has to be given as two
  // quote characters, as in the last row. That row sends null for seven members and expects the
  // unchanged zero sample.
  struct Case {
    std::string in;
    std::string key;      // member whose written value changes
    std::string written;  // its written value; empty: the decoding must fail
  } cases[] = {
      // text
      {R"({"text":"a\u003cb"})", "text", R"("a\u003cb")"},
      {R"({"text":1})", "text", ""},
      {R"({"text":true})", "text", ""},
      {R"({"text":["a"]})", "text", ""},
      // integers: JSON integers within int64 only
      {R"({"int":42})", "int", "42"},
      {R"({"int":-9223372036854775808})", "int", "-9223372036854775808"},
      {R"({"int":9223372036854775807})", "int", "9223372036854775807"},
      {R"({"int":-0})", "int", "0"},
      {R"({"int":9223372036854775808})", "int", ""},
      {R"({"int":-9223372036854775809})", "int", ""},
      {R"({"int":1e400})", "int", ""},
      {R"({"int":1.5})", "int", ""},
      {R"({"int":1.0})", "int", ""},
      {R"({"int":1e2})", "int", ""},
      {R"({"int":"1"})", "int", ""},
      {R"({"int":false})", "int", ""},
      // floats: any number within the double range
      {R"({"float":1024.5})", "float", "1024.5"},
      {R"({"float":7})", "float", "7"},
      {R"({"float":-2.5e-7})", "float", "-2.5e-7"},
      {R"({"float":18446744073709551615})", "float", "18446744073709552000"},
      {R"({"float":1e400})", "float", ""},
      {R"({"float":-1e400})", "float", ""},
      {R"({"float":"1.5"})", "float", ""},
      // booleans: true and false only
      {R"({"flag":true})", "flag", "true"},
      {R"({"flag":"true"})", "flag", ""},
      {R"({"flag":1})", "flag", ""},
      // enumerations: integers, kept as sent even outside the named values
      {R"({"kind":5})", "kind", "5"},
      {R"({"kind":-3})", "kind", "-3"},
      {R"({"kind":"ZFS"})", "kind", ""},
      {R"({"kind":5.0})", "kind", ""},
      // lists: absent and empty stay distinct; null elements are zero values
      {R"({"str_list":[]})", "str_list", "[]"},
      {R"({"str_list":null})", "str_list", "null"},
      {R"({"str_list":["a",null,"b"]})", "str_list", R"(["a","","b"])"},
      {R"({"str_list":"a"})", "str_list", ""},
      {R"({"str_list":{}})", "str_list", ""},
      {R"({"str_list":["a",1]})", "str_list", ""},
      // maps: written in ascending byte order of their keys
      {R"({"map":{}})", "map", "{}"},
      {R"({"map":{"b":{"ok":true},"B":{},"a":{"expiry":"x"}}})", "map",
       R"({"B":{"ok":false,"expiry":""},"a":{"ok":false,"expiry":"x"},"b":{"ok":true,"expiry":""}})"},
      {R"({"map":{"a":null}})", "map", R"({"a":{"ok":false,"expiry":""}})"},
      {R"({"map":[]})", "map", ""},
      {R"({"map":{"a":1}})", "map", ""},
      // nested records
      {R"({"nested":{"ok":true,"other":[1,2]}})", "nested", R"({"ok":true,"expiry":""})"},
      {R"({"nested":[]})", "nested", ""},
      {R"({"nested":"x"})", "nested", ""},
      // null leaves the zero value at any level
      {R"({"text":null,"int":null,"float":null,"flag":null,"kind":null,"map":null,"nested":null})",
       "text", R"("")"},
  };
  for (const auto& c : cases) {
    auto got = RoundTrip<testing::Sample>(c.in);
    if (c.written.empty()) {
      // If the decode wrongly succeeds, the message shows what it produced; value_or keeps the
      // message valid in the failing case as well.
      EXPECT_FALSE(got.has_value()) << c.in << " decoded as " << got.value_or("");
    } else {
      // ASSERT leaves the test function at once, which keeps the next line from dereferencing an
      // expected that holds an error. The remaining rows are then not run.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, SampleWith(c.key, c.written)) << c.in;
    }
  }
}

// For two spellings of one member, position decides and not exactness: "int":1 followed by "INT":2
// gives 2, although the first spelling is the exact one. In the DEL case the \x7f escape ends at
// the L, which is no hex digit, so the key is STR, DEL, LIST; it matches no member and the zero
// sample comes back.
TEST(RecordReading, MatchesKeysExactlyThenIgnoringAsciiCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"TEXT":"a"})", SampleWith("text", R"("a")")},
      {R"({"nested":{"OK":true,"Expiry":"x"}})",
       SampleWith("nested", R"({"ok":true,"expiry":"x"})")},
      // Only letters fold: "_" (0x5f) and DEL (0x7f) differ by the case bit but are not letters.
      {"{\"STR\x7fLIST\":[\"a\"]}", std::string(kZeroSample)},
      // Unknown keys are skipped whatever they hold.
      {R"({"extra":{"deep":[1,{"x":null}],"n":1e999},"more":"x","int":3})", SampleWith("int", "3")},
      // Duplicate keys: the last one wins.
      {R"({"int":1,"int":2})", SampleWith("int", "2")},
      {R"({"int":1,"INT":2})", SampleWith("int", "2")},
      {R"({"INT":1,"int":2})", SampleWith("int", "2")},
  };
  for (const auto& c : cases) {
    auto got = RoundTrip<testing::Sample>(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // An exact key picks its own member; any other spelling the first declared one.
  struct TwinCase {
    std::string in, want;
  } twins[] = {
      {R"({"NAME":"x"})", R"({"name":"","NAME":"x"})"},
      {R"({"name":"x"})", R"({"name":"x","NAME":""})"},
      {R"({"Name":"x"})", R"({"name":"x","NAME":""})"},
  };
  for (const auto& c : twins) {
    auto got = RoundTrip<testing::Twins>(c.in);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A record accepts an object or null at the top, while an optional list accepts an array or null.
// Null leaves the record at its zero values, but leaves the list as nullopt, which is written as
// null again.
TEST(RecordReading, TopLevelShapes) {
  struct Case {
    std::string in;
    std::string want;  // empty: fails
  } records[] = {
      {"null", std::string(kZeroSample)},
      {"{}", std::string(kZeroSample)},
      {"[]", ""},
      {R"("x")", ""},
      {"1", ""},
      {"true", ""},
  };
  // Comparing through value_or("") handles both outcomes in one line. It is unambiguous because a
  // written JSON text is never empty, so "" can stand for failure.
  for (const auto& c : records) {
    auto got = RoundTrip<testing::Sample>(c.in);
    EXPECT_EQ(got.value_or(""), c.want) << c.in;
  }
  using OrgList = std::optional<std::vector<OrganizationDetail>>;
  EXPECT_EQ(RoundTrip<OrgList>("null").value_or(""), "null");
  EXPECT_EQ(RoundTrip<OrgList>("[]").value_or(""), "[]");
  // An empty element still writes its nested organization with empty texts, whereas its three
  // absent lists become null.
  EXPECT_EQ(RoundTrip<OrgList>("[{}]").value_or(""),
            R"([{"organization":{"id":"","name":"","creation":"","description":""},)"
            R"("datacenters":null,"clusters":null,"nodes":null}])");
  EXPECT_FALSE(RoundTrip<OrgList>("{}").has_value());
  EXPECT_FALSE(RoundTrip<OrgList>("[1]").has_value());
}

// The path in a message joins members with dots, list positions as [1], counted from zero, and map
// keys as [node-1]. At the top level there is no path, so the word field and the quotes are left
// out. Numbers are quoted as text; for strings and arrays just the type is named.
TEST(RecordReading, FailureNamesTheMemberAndTheValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"flag":"true"})", R"(json: cannot decode string into boolean field "flag")"},
      {R"({"int":1.5})", R"(json: cannot decode number 1.5 into integer field "int")"},
      {R"({"int":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into integer field "int")"},
      {R"({"str_list":["a",7]})", R"(json: cannot decode number 7 into text field "str_list[1]")"},
      {R"({"map":{"node-1":{"ok":"yes"}}})",
       R"(json: cannot decode string into boolean field "map[node-1].ok")"},
      {R"({"nested":[]})", R"(json: cannot decode array into record field "nested")"},
      {"[]", "json: cannot decode array into record"},
  };
  for (const auto& c : cases) {
    auto got = RoundTrip<testing::Sample>(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(RecordReading, DeepNestingIsSkippedOrFailsWithoutRecursion) {
  constexpr int kDepth = 5000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  boost::json::parse_options opts;
  // The parser's default depth limit is far below this text, which has 5000 arrays inside one
  // object, or 5001 levels. The extra 10 leaves room, so the depth reaches FromJson instead of
  // being refused by the parser.
  opts.max_depth = kDepth + 10;
  for (std::string key : {"unknown", "nested", "str_list", "node"}) {
    std::string text = "{\"" + key + "\":" + deep + "}";
    boost::json::value v = boost::json::parse(text, {}, opts);
    GetNodeByIdResponse node;
    testing::Sample sample;
    // Each key is known to at most one of the two records: "node" to the response, "nested" and
    // "str_list" to the sample. A record skips the deep value under a key it lacks and fails under
    // its own, because an array is neither a record nor a text element.
    bool known = key != "unknown";
    EXPECT_EQ(util::FromJson(v, node).has_value(), key != "node") << key;
    EXPECT_EQ(util::FromJson(v, sample).has_value(), !known || key == "node") << key;
  }
}

// The input puts ssh_key first and adds a member the record lacks. The output follows the declared
// order, with ssh_key and client_cert after the shared node members, and drops future_member.
TEST(RecordWriting, NodeDetailIsFlatWithItsOwnMembersLast) {
  auto got = RoundTrip<GetNodeByIdResponse>(
      R"({"node":{"ssh_key":"k","id":"node-1","name":"n","future_member":{"x":1}}})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got,
            R"({"node":{"id":"node-1","organization_id":"","cluster_id":"","name":"n",)"
            R"("description":"","ip_address":"","wol_mac":"","creation":"","alive":false,)"
            R"("last_seen":"","joining":false,"ssh_key":"k","client_cert":""},)"
            R"("instances":null,"hostname":"","os":{"kernel":"","architecture":"","uefi":false},)"
            R"("time":{"time":0,"timezone":"","uptime":0},"zrv_version":""})");
}

// The comparison is on exact text, so the fixtures must list every written member in write order.
// The fallback "failed" is not JSON and cannot equal an answer by accident.
TEST(RecordWriting, SampleAnswersWriteBackAsSent) {
  for (int n : {0, 1, 10}) {
    std::string node = zrv::testing::SampleNodeAnswer(n);
    EXPECT_EQ(RoundTrip<GetNodeByIdResponse>(node).value_or("failed"), node);
  }
  std::string orgs = zrv::testing::SampleOrganizationsAnswer(3);
  EXPECT_EQ(RoundTrip<std::optional<std::vector<OrganizationDetail>>>(orgs).value_or("failed"),
            orgs);
}

// The lower-case input keys reach Cluster and Nodes through the case-insensitive match, while
// writing uses the declared spelling. The result therefore isn't the text that was sent. node-b
// arrives first but is written second, since map keys are sorted.
TEST(RecordWriting, LicensingReadsLowerCaseKeysAndWritesMemberNames) {
  auto got = RoundTrip<GetClusterLicensingByIdResponse>(
      R"({"cluster":{"status":"valid","next_expiry":"2031-01-01"},)"
      R"("nodes":{"node-b":{"ok":true,"expiry":"2031-01-01"},"node-a":{"ok":false,"expiry":""}}})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(
      *got,
      R"({"Cluster":{"status":"valid","next_expiry":"2031-01-01"},)"
      R"("Nodes":{"node-a":{"ok":false,"expiry":""},"node-b":{"ok":true,"expiry":"2031-01-01"}}})");
  EXPECT_EQ(RoundTrip<GetClusterLicensingByIdResponse>("{}").value_or(""),
            R"({"Cluster":{"status":"","next_expiry":""},"Nodes":null})");
}

TEST(RecordWriting, PlatformEdgeCases) {
  // Flags: absent is null, empty stays empty.
  auto cpu = RoundTrip<NodeHardwareCpu>(R"({"brand":"EPYC"})");
  ASSERT_TRUE(cpu.has_value());
  // Searches for a fragment, so the test doesn't depend on the other members of this large record.
  EXPECT_NE(cpu->find(R"("flags":null)"), std::string::npos) << *cpu;
  cpu = RoundTrip<NodeHardwareCpu>(R"({"flags":[],"speed":{"current":3.7}})");
  ASSERT_TRUE(cpu.has_value());
  EXPECT_NE(cpu->find(R"("flags":[])"), std::string::npos) << *cpu;
  EXPECT_NE(cpu->find(R"("speed":{"current":3.7})"), std::string::npos) << *cpu;

  // An enumeration is written as its integer.
  EXPECT_EQ(RoundTrip<StoragePoolDetail>(R"({"id":"p1","type":5,"usage":{"percent_used":12.5}})")
                .value_or(""),
            R"({"id":"p1","type":5,"name":"","initialized":false,"available":false,)"
            R"("can_hold_images":false,"usage":{"capacity":0,"allocated":0,"available":0,)"
            R"("percent_used":12.5},"volume_count":0})");

  // An image's size is an integer, a disk's a float.
  auto image = RoundTrip<std::optional<std::vector<ImageList>>>(R"([{"size":1024.5}])");
  // The list is the top-level value, so the path starts with the index and has no dot before it:
  // [0].size.
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), R"(json: cannot decode number 1024.5 into integer field "[0].size")");
  auto disk = RoundTrip<NodeHardwareDisk>(R"({"size":1024.5})");
  ASSERT_TRUE(disk.has_value());
  EXPECT_NE(disk->find(R"("size":1024.5)"), std::string::npos);

  // A quoted boolean fails the whole answer.
  EXPECT_FALSE(RoundTrip<RunHealthcheckResponse>(R"({"id":"n","healthy":"true"})").has_value());
  EXPECT_EQ(
      RoundTrip<RunHealthcheckResponse>(R"({"id":"n","healthy":true,"time":17})").value_or(""),
      R"({"id":"n","cluster_id_hash":"","healthy":true,"time":17})");

  // Text is written with the wire escaping.
  EXPECT_EQ(RoundTrip<CreateOrganizationResponse>(R"({"id":"<a>&b\u2028"})").value_or(""),
            R"({"id":"\u003ca\u003e\u0026b\u2028"})");
}

// A record without members still checks the JSON type. Object members are skipped whatever they
// hold, and the result is written as {}; arrays, texts, numbers and booleans fail.
TEST(RecordReading, EmptyRecordsTakeAnyObjectOrNull) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"{}", true},       {R"({"deleted":true,"x":[1,{"y":null}]})", true},
      {"null", true},     {"[]", false},
      {R"("ok")", false}, {"0", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundTrip<DeleteUserByIdResponse>(c.in).value_or("failed"), c.ok ? "{}" : "failed")
        << c.in;
    EXPECT_EQ(RoundTrip<InvalidateUserSessionsByIdResponse>(c.in).has_value(), c.ok) << c.in;
    EXPECT_EQ(RoundTrip<DeleteOrganizationByIdResponse>(c.in).has_value(), c.ok) << c.in;
  }
}

TEST(RecordWriting, FailsOnlyOnValuesJsonCannotHold) {
  DatacenterList dc;
  dc.Location.Latitude = std::nan("");
  auto got = util::ToJson(dc);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "json: unsupported value: NaN");
  // The same record is reused, so the NaN has to be overwritten before the second write can
  // succeed. 1e300 is a finite double and is written as 1e+300.
  dc.Location.Latitude = 1e300;
  dc.Name = "bad\xff";
  EXPECT_EQ(util::ToJson(dc).value_or(""),
            R"({"id":"","organization_id":"","name":"bad\ufffd","location":{"latitude":1e+300,)"
            R"("longitude":0},"creation":"","description":""})");
}

// A value without a name is still printable: it becomes the type name with the number in
// parentheses, negative numbers included.
TEST(Enumerations, NamesAndValidity) {
  using namespace enums;
  EXPECT_EQ(String(InstanceTypeEnum{0}), "docker");
  EXPECT_EQ(String(InstanceTypeEnum{3}), "podman");
  EXPECT_EQ(String(InstanceTypeEnum{9}), "InstanceTypeEnum(9)");
  EXPECT_EQ(String(StoragePoolTypeEnum{1}), "iSCSI");
  EXPECT_EQ(String(StoragePoolTypeEnum{5}), "ZFS");
  EXPECT_EQ(String(StoragePoolTypeEnum{-1}), "StoragePoolTypeEnum(-1)");
  // The check is an exact match: a capital letter or a space at either end makes an action
  // invalid.
  for (const char* ok : {"start", "stop", "restart", "kill"})
    EXPECT_TRUE(InstancePowerAction(ok).IsValid()) << ok;
  for (const char* bad : {"Start", " stop", "stop ", "reboot", "", "KILL"})
    EXPECT_FALSE(InstancePowerAction(bad).IsValid()) << bad;
}

}  // namespace
}  // namespace zrv::api
