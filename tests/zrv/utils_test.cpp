/*
 * Checks the tool helpers that turn a call's JSON arguments into typed values, choose a platform
 * client for the call, and turn a platform answer or error into a tool result. The tests are
 * mostly tables: each row builds its own request or error, runs a helper, and compares both the
 * text and the error kind, since callers depend on both. Two small record types stand in for
 * platform answers and are encoded through the field lists declared for them.
 */
#include "zrv/utils.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/errors.h"

namespace zrv::tools {
namespace {

// The floating-point member lets one record serve both for successful encoding and, when it holds
// NaN, for an encoding failure.
struct Reading {
  std::string Name;
  double Value = 0;
};
// Wraps a bare list in a record, so that its JSON is an object and not an array.
struct Readings {
  std::optional<std::vector<Reading>> List;
};

}  // namespace
}  // namespace zrv::tools

// A specialization of a template in zrv::util can't be written inside zrv::tools, which is why the
// namespaces close above and reopen below. It must also come before the first use that encodes a
// Reading. The unnamed namespace's types stay reachable here through zrv::tools, but only within
// this translation unit.
template <>
struct zrv::util::JsonFields<zrv::tools::Reading> {
  // The order of the tuple is the order of the keys in the output, so Reading{"a", 1.5} becomes
  // {"name":"a","value":1.5}. The exact-text expectations below break if it changes.
  static constexpr auto fields = std::make_tuple(Field("name", &zrv::tools::Reading::Name),
                                                 Field("value", &zrv::tools::Reading::Value));
};
template <>
struct zrv::util::JsonFields<zrv::tools::Readings> {
  static constexpr auto fields = std::make_tuple(Field("readings", &zrv::tools::Readings::List));
};

namespace zrv::tools {
namespace {

// Accepts any JSON document, not just an object, so a test can pass null, 7 or an array as the
// whole arguments value. Malformed text makes the parser throw. The request's headers are left
// untouched.
mcp::CallToolRequest withArguments(std::string_view json) {
  mcp::CallToolRequest request;
  request.arguments = boost::json::parse(json);
  return request;
}

// What each reader makes of one argument value: "=" prefixes a value read, anything else is the
// error text.
struct ReadCase {
  // The complete arguments document, not just the value of p.
  const char* arguments;
  const char* requiredString;
  const char* optionalString;
  const char* requiredBool;
  const char* optionalBool;
};

// Folds value and error into one string so that a table cell can hold either. The prefix keeps
// them apart: an empty string that was read gives "=", never an empty cell.
template <class T>
std::string outcome(const std::expected<T, util::Error>& r) {
  if (!r) {
    // Every reader error in the table gets its kind checked here. An EXPECT is needed because
    // gtest's ASSERT macros work only in functions returning void.
    EXPECT_EQ(r.error().kind(), util::ErrorKind::kInvalidArgument) << r.error().text();
    return r.error().text();
  }
  // The branch must be chosen at compile time: a string has no truth value, and for a bool the
  // other branch would do pointer arithmetic on the literal instead of joining text.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "=true" : "=false";
  } else {
    return "=" + *r;
  }
}

// Pins the differences between the readers. An empty string counts as missing when required but is
// a valid value when optional. A null is present with the wrong type, not absent. Keys match by
// exact case, so "P" doesn't supply p. Only the optional readers name the kind they found, and
// integers, huge unsigned values and fractions are all reported as float64.
TEST(ArgumentReadersTest, EveryJsonKind) {
  const ReadCase cases[] = {
      {R"({"p":"node-1"})", "=node-1", "=node-1", "parameter p is not of type bool",
       "parameter p is not of type bool, is string"},
      {R"({"p":""})", "missing required parameter: p", "=", "parameter p is not of type bool",
       "parameter p is not of type bool, is string"},
      {R"({"p":"true"})", "=true", "=true", "parameter p is not of type bool",
       "parameter p is not of type bool, is string"},
      {R"({"p":true})", "parameter p is not of type string",
       "parameter p is not of type string, is bool", "=true", "=true"},
      {R"({"p":false})", "parameter p is not of type string",
       "parameter p is not of type string, is bool", "=false", "=false"},
      {R"({"p":5})", "parameter p is not of type string",
       "parameter p is not of type string, is float64", "parameter p is not of type bool",
       "parameter p is not of type bool, is float64"},
      {R"({"p":-5})", "parameter p is not of type string",
       "parameter p is not of type string, is float64", "parameter p is not of type bool",
       "parameter p is not of type bool, is float64"},
      {R"({"p":18446744073709551615})", "parameter p is not of type string",
       "parameter p is not of type string, is float64", "parameter p is not of type bool",
       "parameter p is not of type bool, is float64"},
      {R"({"p":1.5})", "parameter p is not of type string",
       "parameter p is not of type string, is float64", "parameter p is not of type bool",
       "parameter p is not of type bool, is float64"},
      {R"({"p":null})", "parameter p is not of type string",
       "parameter p is not of type string, is <nil>", "parameter p is not of type bool",
       "parameter p is not of type bool, is <nil>"},
      {R"({"p":["a"]})", "parameter p is not of type string",
       "parameter p is not of type string, is []interface {}", "parameter p is not of type bool",
       "parameter p is not of type bool, is []interface {}"},
      {R"({"p":{"a":1}})", "parameter p is not of type string",
       "parameter p is not of type string, is map[string]interface {}",
       "parameter p is not of type bool",
       "parameter p is not of type bool, is map[string]interface {}"},
      // Absent, or arguments that are no object at all: nothing to read.
      {R"({"P":"x","other":1})", "missing required parameter: p", "=",
       "missing required parameter: p", "=false"},
      {R"(["p","x"])", "missing required parameter: p", "=", "missing required parameter: p",
       "=false"},
      {R"("p")", "missing required parameter: p", "=", "missing required parameter: p", "=false"},
      {"null", "missing required parameter: p", "=", "missing required parameter: p", "=false"},
      {"7", "missing required parameter: p", "=", "missing required parameter: p", "=false"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto request = withArguments(c.arguments);
    EXPECT_EQ(outcome(requiredParam<std::string>(request, "p")), c.requiredString);
    EXPECT_EQ(outcome(optionalParam<std::string>(request, "p")), c.optionalString);
    EXPECT_EQ(outcome(requiredParam<bool>(request, "p")), c.requiredBool);
    EXPECT_EQ(outcome(optionalParam<bool>(request, "p")), c.optionalBool);
  }
  // What an absent optional argument reads as may be given; a present one is read as it is.
  EXPECT_EQ(outcome(optionalParam<bool>(withArguments("{}"), "p", true)), "=true");
  // A present false must win over the default of true; a reader that treated false as unset would
  // fail here.
  EXPECT_EQ(outcome(optionalParam<bool>(withArguments(R"({"p":false})"), "p", true)), "=false");
  EXPECT_EQ(outcome(optionalParam<std::string>(withArguments("null"), "p", "d")), "=d");
}

TEST(ArgumentReadersTest, StringsPassThroughByteForByte) {
  const auto request = withArguments(R"({"p":"a/b?c d\u00e9\u0000<"})");
  auto v = requiredParam<std::string>(request, "p");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::string("a/b?c d\xc3\xa9\0<", 11));
}

// An Authorization header on the request doesn't make up for a missing session. The flag shows
// that the registry's client factory isn't even run before the call is turned down.
TEST(ClientForRequestTest, NoSessionInTheContext) {
  mcp::CallToolRequest request;
  request.header.Add("Authorization", "Bearer x");
  bool asked = false;
  session::Registry registry([&]() -> std::expected<api::Client, api::APIError> {
    asked = true;
    return api::Client{};
  });
  auto client = clientForRequest(registry, mcp::RequestContext{}, request);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "missing session context");
  EXPECT_EQ(client.error().kind(), util::ErrorKind::kNoSession);
  EXPECT_FALSE(asked);
}

// The configured Authorization is the operator's. By default no call carries it. When the serve
// run keeps it for stdio, a stdio call, which has no HTTP request, acts with it; an HTTP call acts
// with its own Authorization or with none, never the configured one.
TEST(ClientForRequestTest, ConfiguredAuthorizationOnlyForStdioCallsWhenKept) {
  auto configured = []() -> std::expected<api::Client, api::APIError> {
    api::Client c;
    c.Headers.Add("Authorization", "Bearer configured");
    return c;
  };
  session::Registry plain(configured);
  // Differs from the registry above only in this option, so differing results for the same stdio
  // call come from it alone.
  session::Registry keeping(configured, {.stdioKeepsAuthorization = true});
  struct Case {
    session::Registry* registry;
    std::string session;
    std::vector<std::pair<std::string, std::string>> header;
    const char* authorization;  // what the call client carries; null: none
  } cases[] = {
      {&plain, "stdio", {}, nullptr},
      {&plain, "mcp-session-1", {{"Content-Type", "application/json"}}, nullptr},
      {&keeping, "stdio", {}, "Bearer configured"},
      {&keeping, "stdio", {}, "Bearer configured"},  // still there on the next call
      {&keeping, "mcp-session-1", {{"Content-Type", "application/json"}}, nullptr},
      {&keeping, "mcp-session-1", {{"Authorization", "Bearer caller"}}, "Bearer caller"},
      {&keeping, "sse-1", {{"Content-Type", "application/json"}}, nullptr},
      {&keeping, "stdio", {{"Content-Type", "application/json"}}, nullptr},  // HTTP headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " with " + std::to_string(c.header.size()) + " headers" +
                 (c.registry == &keeping ? ", kept" : ""));
    mcp::CallToolRequest request;
    for (const auto& [k, v] : c.header) request.header.Add(k, v);
    mcp::RequestContext ctx{
        std::make_shared<const mcp::ClientSession>(mcp::ClientSession{c.session})};
    auto client = clientForRequest(*c.registry, ctx, request);
    ASSERT_TRUE(client) << client.error().text();
    // Asking for the list of values tells an absent header from one present with an empty value.
    if (c.authorization == nullptr) {
      EXPECT_EQ(client->Headers.Values("Authorization"), nullptr);
    } else {
      EXPECT_EQ(client->Headers.Get("Authorization"), c.authorization);
    }
  }
}

TEST(JsonResultTest, TextAndStructuredContentOrTheEncodingFailure) {
  auto ok = NewToolResultJSON(Reading{"<&>", 0.5});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->content.size(), 1u);
  EXPECT_EQ(ok->content[0].text, R"({"name":"\u003c\u0026\u003e","value":0.5})");
  EXPECT_EQ(ok->structuredContent, ok->content[0].text);
  EXPECT_FALSE(ok->isError);

  auto failed = NewToolResultJSON(Reading{"x", std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), util::ErrorKind::kInternal);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // size check after it makes sure that a reason follows the prefix.
  EXPECT_EQ(failed.error().text().rfind("unable to marshal JSON: ", 0), 0u)
      << failed.error().text();
  EXPECT_GT(failed.error().text().size(), std::string("unable to marshal JSON: ").size());
}

TEST(ReplyTest, AnOperationsErrorKeepsItsTextAndTakesItsKind) {
  using util::ErrorKind;
  // For wrapped errors the expected text is the inner error's own; the context given when
  // wrapping, such as "decoding response", doesn't appear in it.
  const struct {
    api::APIError err;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      // The platform's own error record: a refusal, whatever its code.
      {api::NewAPIError(404, "not here"), ErrorKind::kPlatformRefused, "not here"},
      {api::NewAPIError(500, "database down"), ErrorKind::kPlatformRefused, "database down"},
      {api::ArgumentError("node_id is required"), ErrorKind::kInvalidArgument,
       "node_id is required"},
      {api::WrapAPIError(util::Error(ErrorKind::kBadAnswer, "incomplete JSON"), 200,
                         "decoding response"),
       ErrorKind::kBadAnswer, "incomplete JSON"},
      {api::WrapAPIError(util::Error(ErrorKind::kPlatformUnreachable, "Get \"u\": refused"), 0,
                         "request failed"),
       ErrorKind::kPlatformUnreachable, "Get \"u\": refused"},
  };
  for (const auto& c : cases) {
    auto outcome = Reply(std::expected<Reading, api::APIError>(std::unexpected(c.err)));
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error().text(), c.text);
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.text;
  }
  // The second argument reshapes a successful value before encoding: "a" with 1 becomes "a!" with
  // 2, and the whole number is written without a decimal point.
  auto shaped = Reply(std::expected<Reading, api::APIError>(Reading{"a", 1}), [](Reading r) {
    return Reading{r.Name + "!", r.Value * 2};
  });
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->content.at(0).text, R"({"name":"a!","value":2})");
}

// A value handed on as the answer wrote it gives the result its decoded form gives, alone or
// in its wrapper record.
TEST(ReplyTest, AValueAsWrittenGivesWhatItsDecodedFormGives) {
  using List = std::optional<std::vector<Reading>>;
  const List list = std::vector<Reading>{{"a", 1.5}, {"b", -2}};
  auto wrap = [](List l) { return Readings{std::move(l)}; };
  // The same list in both forms: one holds only JSON text, the other only the decoded value. The
  // loop expects identical results from each.
  api::AsWritten<List> asText{*util::ToJson(list), {}};
  api::AsWritten<List> asValue{std::nullopt, list};
  for (const auto& written : {asText, asValue}) {
    auto alone = Reply(std::expected<api::AsWritten<List>, api::APIError>(written));
    auto wrapped = Reply(std::expected<api::AsWritten<List>, api::APIError>(written), wrap);
    ASSERT_TRUE(alone && wrapped);
    EXPECT_EQ(alone->content.at(0).text, *util::ToJson(list));
    EXPECT_EQ(alone->structuredContent, std::nullopt);  // a list is no structured content
    // Wrapping turns the array [...] into {"readings":[...]}, which is an object and so also
    // appears as structured content.
    EXPECT_EQ(wrapped->content.at(0).text, *util::ToJson(Readings{list}));
    EXPECT_EQ(wrapped->structuredContent, *util::ToJson(Readings{list}));
  }
  // With an error there is no value to wrap, and the platform's text comes through unchanged.
  auto failed = Reply(std::expected<api::AsWritten<List>, api::APIError>(
                          std::unexpected(api::NewAPIError(404, "not here"))),
                      wrap);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "not here");
}

// Whatever failed inside the platform client, the call ends with an error result holding the
// client's text; only this process's own faults become JSON-RPC errors.
TEST(ToolFailure, PlatformClientFaultsAreErrorResults) {
  struct Case {
    api::APIError err;
    util::ErrorKind kind;
  };
  const Case cases[] = {
      {api::NewAPIError(404, "no such node"), util::ErrorKind::kPlatformRefused},
      {api::WrapAPIError(util::Error(util::ErrorKind::kPlatformUnreachable, "connection refused"),
                         0, "request failed"),
       util::ErrorKind::kPlatformUnreachable},
      {api::WrapAPIError(util::Error(util::ErrorKind::kBadAnswer, "bad json"), 200,
                         "decoding response"),
       util::ErrorKind::kBadAnswer},
      {api::WrapAPIError(util::Error("out of memory"), 0, "request failed"),
       util::ErrorKind::kPlatformUnreachable},
  };
  for (const auto& c : cases) {
    util::Error err = FromAPIError(c.err);
    SCOPED_TRACE(c.err.Error());
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.text(), c.err.Error());
    EXPECT_TRUE(std::holds_alternative<mcp::CallToolResult>(mcp::RenderToolFailure(err)));
  }
}

// A lower bound of 0 is written out, not dropped, and the large upper bound exceeds 32 bits, so
// narrowing it to a 32-bit integer would change the pattern.
TEST(NameRegexTest, Bounds) {
  EXPECT_EQ(nameRegex(3, 64), "^[a-zA-Z0-9_-]{3,64}$");
  EXPECT_EQ(nameRegex(0, 1234567890123), "^[a-zA-Z0-9_-]{0,1234567890123}$");
}

}  // namespace
}  // namespace zrv::tools
