/*
 * Checks how trace context is validated, picked out of a request and carried on to a child span.
 * The first test fixes which strings count as well formed, and the second builds on that rule: it
 * offers a params object and a header set, and expects the first valid source to supply both
 * values together. The last test derives children from one parent and compares them by character
 * position. The tests share only a constant parent value, so they can run in any order.
 */
#include "obs/trace.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

namespace zrv::obs {
namespace {

// 55 characters: 2 of version, 32 of trace, 16 of span and 2 of flags, with three dashes between
// them.
constexpr std::string_view kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(Traceparent, OnlyWellFormedValuesPass) {
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {std::string(kParent), true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true},
      // A later version may carry more after a "-"; ff is never valid.
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", false},  // version 00: 55
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01", false},         // short span
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},        // upper case
      {"00-0af7651916cd43dd8448eb211c80319g-b7ad6b7169203331-01", false},        // not hex
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},        // zero trace
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},        // zero span
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-a\r\nX-Evil: 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTraceparent(c.value), c.valid) << c.value;
  EXPECT_TRUE(ValidTracestate("congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"));
  // An empty tracestate is valid, whereas the table above rejects an empty traceparent.
  EXPECT_TRUE(ValidTracestate(""));
  EXPECT_FALSE(ValidTracestate("a=1\r\nX-Evil: 1"));
  EXPECT_FALSE(ValidTracestate("a=1\n"));
  EXPECT_FALSE(ValidTracestate(std::string(513, 'a')));
}

TEST(TraceContextOf, MetaFirstThenHeadersAndNothingMalformed) {
  util::HeaderSet headers;
  headers.Add("traceparent", "00-11111111111111111111111111111111-2222222222222222-01");
  headers.Add("tracestate", "a=1");
  headers.Add("tracestate", "b=2");
  // The text goes in unquoted, so it must be a complete JSON value. In the raw literals \r\n is a
  // JSON escape, which becomes real control characters only when parsed.
  auto params = [](std::string_view meta) {
    return boost::json::parse(R"({"name":"t","_meta":)" + std::string(meta) + "}");
  };

  // _meta wins, with its own tracestate.
  auto got = TraceContextOf(
      params(R"({"traceparent":")" + std::string(kParent) + R"(","tracestate":"m=1"})"), headers);
  EXPECT_EQ(got.traceparent, kParent);
  EXPECT_EQ(got.tracestate, "m=1");
  // A malformed _meta value is dropped; the headers' context is taken, tracestates joined.
  got = TraceContextOf(params(R"({"traceparent":"00-bad","tracestate":"m=1"})"), headers);
  EXPECT_EQ(got.traceparent, "00-11111111111111111111111111111111-2222222222222222-01");
  EXPECT_EQ(got.tracestate, "a=1,b=2");
  // A valid traceparent keeps its place even when its tracestate is dropped.
  got = TraceContextOf(
      params(R"({"traceparent":")" + std::string(kParent) + R"(","tracestate":"x\r\ny"})"), {});
  EXPECT_EQ(got.traceparent, kParent);
  EXPECT_EQ(got.tracestate, "");
  // Nothing valid anywhere: nothing, and no tracestate alone.
  util::HeaderSet bad;
  // The first 55 characters are valid by themselves, so the check has to cover the whole value.
  bad.Add("traceparent", "00-11111111111111111111111111111111-2222222222222222-01\r\nX: y");
  bad.Add("tracestate", "a=1");
  // A number in place of the string must count as absent, not throw.
  got = TraceContextOf(params(R"({"traceparent":7})"), bad);
  EXPECT_EQ(got.traceparent, "");
  EXPECT_EQ(got.tracestate, "");
  // Two traceparent fields name no one trace.
  util::HeaderSet two = headers;
  // Both values are valid; it is their count that leaves the result empty.
  two.Add("traceparent", std::string(kParent));
  EXPECT_EQ(TraceContextOf(boost::json::parse("{}"), two).traceparent, "");
}

TEST(ChildTraceparent, KeepsTheTraceAndFlagsWithANewSpanEachTime) {
  std::set<std::string> spans;
  for (int i = 0; i < 50; ++i) {
    // The parent has a later version and a suffix; the child is still written as plain version 00.
    const std::string child =
        ChildTraceparent("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03-extra");
    ASSERT_TRUE(ValidTraceparent(child)) << child;
    // The prefix is 3 + 32 + 1 = 36 characters, the span fills 36 to 51, and the rest from 52 must
    // be exactly the flags, so the suffix is gone.
    EXPECT_EQ(child.substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
    EXPECT_EQ(child.substr(52), "-03");
    EXPECT_NE(child.substr(36, 16), "b7ad6b7169203331");
    spans.insert(child.substr(36, 16));
  }
  EXPECT_EQ(spans.size(), 50u);
}

}  // namespace
}  // namespace zrv::obs
