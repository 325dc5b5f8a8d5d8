// What one platform answer may cost in memory: list answers decoded element by element as they
// arrive, limits on the shape and size of an answer, and the process's budget for answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/http_client.h"
#include "fixtures/memory_transport.h"
#include "fixtures/run_sync.h"
#include "sim/fake_platform.h"

namespace zrv::api {
namespace {
struct Item {
  std::string Id;
  int64_t N = 0;
  std::optional<std::vector<int64_t>> Tags;
};
struct Flat {
  std::string Id;
  std::string Description;
};
}  // namespace
}  // namespace zrv::api

template <>
struct zrv::util::JsonFields<zrv::api::Item> {
  static constexpr auto fields =
      std::make_tuple(Field("id", &zrv::api::Item::Id), Field("n", &zrv::api::Item::N),
                      Field("tags", &zrv::api::Item::Tags));
};
template <>
struct zrv::util::JsonFields<zrv::api::Flat> {
  static constexpr auto fields = std::make_tuple(
      Field("id", &zrv::api::Flat::Id), Field("description", &zrv::api::Flat::Description));
};

namespace zrv::api {
namespace {

using sim::FakeAnswer;
using sim::FakePlatform;
using ::testing::HasSubstr;
using util::ErrorKind;
using namespace std::chrono_literals;

// The outcome of decoding into T, as text: the records, or the error.
template <class T>
std::string Outcome(const Client& client, std::string path) {
  T dest{};
  auto r = testing::RunSync(client.Get(std::move(path), {}, dest));
  if (!r) return "error: " + r.error().Error();
  auto text = util::ToJson(dest);
  return text ? *text : "unencodable";
}

// The same answers over the wire (the fake platform) and in memory.
struct WireAndMemory {
  FakePlatform platform;
  Client wire{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
              .BaseURL = platform.BaseURL()};
  std::shared_ptr<testing::MemoryTransport> memory = std::make_shared<testing::MemoryTransport>();
  Client inMemory{.HTTP = memory, .BaseURL = "http://platform"};

  void Route(const std::string& path, const std::string& answer) {
    platform.Route("GET", "/api" + path, {200, answer});
    memory->Route("GET", "/api" + path, {200, answer});
  }
};

TEST(ListAnswers, DecodeAsTheWholeValueWould) {
  // Over the wire, list elements are decoded as they arrive; in memory, from the whole value.
  // Both must give the same records and the same errors.
  WireAndMemory both;
  const std::string answers[] = {
      "[]",
      "null",
      " [ {\"id\":\"a\",\"n\":1}, {\"ID\":\"b\",\"n\":2,\"tags\":[1,2],\"x\":{\"y\":[]}} ] ",
      R"([null,{"id":"a","n":null},{}])",
      R"([{"id":"a"},{"id":7},{"id":true}])",  // the first element that does not decode
      R"([{"id":"a"},{"id":7},{"id":true})",   // ... unless the text breaks off later
      R"([{"id":"a"},{"id":7},{"id":true}] x)",
      R"([{"id":"a"},{"id":"b","tags":[1,"2"]}])",
      R"([{"id":"a"},{"id":"b"}]trailing)",
      R"([{"id":"a"},{"id":"b"},)",
      R"([1])",
      R"({"id":"a"})",
      R"("text")",
      "",
  };
  for (const auto& answer : answers) {
    both.Route("/v1/list", answer);
    EXPECT_EQ(Outcome<std::vector<Item>>(both.wire, "/v1/list"),
              Outcome<std::vector<Item>>(both.inMemory, "/v1/list"))
        << answer;
    EXPECT_EQ(Outcome<std::optional<std::vector<Item>>>(both.wire, "/v1/list"),
              Outcome<std::optional<std::vector<Item>>>(both.inMemory, "/v1/list"))
        << answer;
  }
}

TEST(RecordAnswers, DecodeAsTheWholeValueWould) {
  // Over the wire, a record is read from the parser's events (and from the whole value when it
  // does not take those); in memory, from the whole value. Both must give the same record and
  // the same errors.
  WireAndMemory both;
  const std::string answers[] = {
      R"({"id":"a","n":2,"tags":[1,2]})",
      R"( {"ID":"b","x":{"y":[1,{"z":null}]},"n":null,"Tags":null} )",
      "null",
      "{}",
      R"({"id":5})",
      R"({"n":"x"})",
      R"({"tags":[1,"2"]})",
      R"({"id":"a","id":"b","n":1,"n":2})",  // the last of a repeated key counts
      R"({"id":"a","Id":7})",
      R"({"id":"a"} x)",
      R"({"id":"a")",
      R"([1])",
      "",
      // A string longer than one read of the body arrives in parts.
      R"({"n":1,"id":")" + std::string(100000, 'x') + "\"}",
  };
  for (const auto& answer : answers) {
    both.Route("/v1/one", answer);
    EXPECT_EQ(Outcome<Item>(both.wire, "/v1/one"), Outcome<Item>(both.inMemory, "/v1/one"))
        << answer.substr(0, 100);
  }
}

// Answers no real record has the shape of are refused as soon as the parser sees them, whatever
// their size.
TEST(AnswerLimits, ShapesNoRecordHasAreRefusedAtOnce) {
  FakePlatform platform;
  Client client{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
                .BaseURL = platform.BaseURL()};
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "{\"a\":";
  deep += "1" + std::string(20, '}');
  std::string wideObject = "{";
  for (int i = 0; i < 100000; ++i) wideObject += "\"k" + std::to_string(i) + "\":1,";
  wideObject += "\"end\":1}";
  FakeAnswer endlessInner{200, "{\"a\":["};
  endlessInner.endless = "1,";
  FakeAnswer endlessList{200, "[[1],"};
  endlessList.endless = "[1],";

  struct Case {
    FakeAnswer answer;
    std::string whole;  // the error of the answer read as one value
    std::string list;   // ... and decoded as a list
  } cases[] = {
      {{200, deep}, "too deep", "too deep"},
      {{200, wideObject}, "object too large", "object too large"},
      {endlessInner, "array too large", "array too large"},
      // Decoded as a list, its elements are not kept: only the byte cap ends it (not run here).
      {endlessList, "array too large", ""},
  };
  for (const auto& c : cases) {
    platform.Route("GET", "/api/v1/x", c.answer);
    auto r = testing::RunSync(client.Send("GET", "/v1/x", {}, std::nullopt));
    ASSERT_TRUE(r) << c.whole;
    ASSERT_FALSE(r->value) << c.whole;
    EXPECT_EQ(r->value.error().text(), c.whole);
    EXPECT_EQ(r->value.error().kind(), ErrorKind::kBadAnswer);
    if (!c.list.empty()) {
      EXPECT_EQ(Outcome<std::vector<std::vector<int64_t>>>(client, "/v1/x"), "error: " + c.list);
    }
  }
}

TEST(AnswerLimits, AnAnswerOfOneFlatRecordHasALowerByteCap) {
  FakePlatform platform;
  Client client{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
                .BaseURL = platform.BaseURL()};
  const std::string big(kMaxRecordBody, 'x');
  platform.Route("GET", "/api/v1/one", {200, R"({"id":"a","description":")" + big + "\"}"});
  platform.Route("GET", "/api/v1/many", {200, R"([{"id":"a","description":")" + big + "\"}]"});
  EXPECT_THAT(Outcome<Flat>(client, "/v1/one"),
              HasSubstr("error: response body larger than 1 MiB"));
  EXPECT_THAT(Outcome<std::vector<Flat>>(client, "/v1/many"), HasSubstr("xxx\"}]"));
  // A record with a list in it may be as long as a list.
  EXPECT_THAT(Outcome<Item>(client, "/v1/one"), HasSubstr("\"id\":\"a\""));
}

TEST(AnswerLimits, AnswersInMemoryShareOneBudget) {
  FakePlatform platform;
  Client client{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
                .BaseURL = platform.BaseURL()};
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += "{\"id\":\"item-" + std::to_string(i) + "\"},";
  list += "{}]";
  platform.Route("GET", "/api/v1/list", {200, list});

  const size_t before = SetAnswerMemoryBudget(256u << 10);
  auto whole = testing::RunSync(client.Send("GET", "/v1/list", {}, std::nullopt));
  const std::string decoded = Outcome<std::vector<Item>>(client, "/v1/list");
  SetAnswerMemoryBudget(before);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(whole->value);
  EXPECT_EQ(whole->value.error().kind(), ErrorKind::kLimit);
  EXPECT_EQ(whole->value.error().text(), "platform answers in memory exceed their budget");
  // Decoded as they arrive, its elements never take that much at once.
  EXPECT_THAT(decoded, HasSubstr("\"id\":\"item-19999\""));

  // Memory given back is available again.
  whole = testing::RunSync(client.Send("GET", "/v1/list", {}, std::nullopt));
  ASSERT_TRUE(whole && whole->value);
}

// A record read from the parser's events keeps its text meanwhile: that text counts against the
// budget, and is given back once the record is read.
TEST(AnswerLimits, ARecordsTextCountsAgainstTheBudgetWhileItIsRead) {
  FakePlatform platform;
  Client client{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
                .BaseURL = platform.BaseURL()};
  const std::string text(48u << 10, 'x');
  platform.Route("GET", "/api/v1/one", {200, R"({"id":"a","description":")" + text + "\"}"});
  platform.Route("GET", "/api/v1/big",
                 {200, R"({"id":"a","description":")" + text + text + text + "\"}"});

  // The text and the record it fills count while both exist: 96 KiB for the small one.
  const size_t before = SetAnswerMemoryBudget(112u << 10);
  const std::string big = Outcome<Flat>(client, "/v1/big");
  std::vector<std::string> small;
  for (int i = 0; i < 20; ++i) small.push_back(Outcome<Flat>(client, "/v1/one"));
  SetAnswerMemoryBudget(before);
  EXPECT_THAT(big, HasSubstr("platform answers in memory exceed their budget"));
  // One at a time, each fits: what the last one took was given back.
  for (const auto& s : small) EXPECT_THAT(s, HasSubstr("\"id\":\"a\"")) << s.substr(0, 200);
}

// What decoding builds counts too, not only the text: a record whose list takes more than the
// budget fails with the budget's error, and so does an answer its record does not take, whose
// value is built again only to tell why.
TEST(AnswerLimits, WhatDecodingBuildsCountsAgainstTheBudget) {
  FakePlatform platform;
  Client client{.HTTP = std::make_shared<HttpClient>(HttpClient::Options{.timeout = 10s}),
                .BaseURL = platform.BaseURL()};
  std::string zeros = "0";
  for (int i = 1; i < 100000; ++i) zeros += ",0";
  // 200 KB of text, 800 KB of elements once decoded.
  platform.Route("GET", "/api/v1/tags", {200, R"({"id":"a","tags":[)" + zeros + "]}"});
  // Rows where numbers are due: the record does not take it; its value would take 1.6 MB.
  platform.Route("GET", "/api/v1/rows", {200, R"({"id":"a","tags":[[)" + zeros + "]]}"});

  const size_t before = SetAnswerMemoryBudget(512u << 10);
  const std::string tags = Outcome<Item>(client, "/v1/tags");
  const std::string rows = Outcome<Item>(client, "/v1/rows");
  SetAnswerMemoryBudget(before);
  EXPECT_EQ(tags, "error: platform answers in memory exceed their budget");
  EXPECT_EQ(rows, "error: platform answers in memory exceed their budget");
  // Within the budget both decode as before.
  EXPECT_THAT(Outcome<Item>(client, "/v1/tags"), HasSubstr("\"tags\":[0,0,0,"));
  EXPECT_THAT(Outcome<Item>(client, "/v1/rows"), HasSubstr("error: json: cannot decode array"));
}

}  // namespace
}  // namespace zrv::api
