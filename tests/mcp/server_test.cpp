/*
 * Feeds JSON-RPC messages to an MCPServer with no transport in between and compares the answers,
 * mostly byte for byte. Small helpers build the call text, the expected error and a handler with a
 * fixed result. Handle runs one message to its end on a private loop, so whatever a tool handler
 * recorded can be read as soon as Handle returns. HandleNow and HandleParsed take a message that
 * is already parsed, and their answers are held against Handle's for the same text. Further tests
 * cover the tool registry, the size of a parsed message, failing handlers, middleware order and
 * the session hooks.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/run_sync.h"

namespace zrv::mcp {
namespace {

namespace asio = boost::asio;
using testing::Handle;

// Turns on the capabilities that the initialize test expects to see announced, and installs the
// recovery middleware, which gives the "panic recovered in ..." wording to handlers that throw.
// Tests of a plain server pass {} instead.
ServerOptions FullOptions() {
  ServerOptions o;
  o.toolsListChanged = true;
  o.resourcesSubscribe = true;
  o.resourcesListChanged = true;
  o.promptsListChanged = true;
  o.logging = true;
  o.toolHandlerMiddleware = {WithRecovery()};
  return o;
}

// The handler copies its result on each call, so one tool can be called repeatedly. The coroutine
// reads result through the lambda object, not from its own frame, so the stored handler has to
// stay alive until the call has ended.
ToolHandler Returning(CallToolResult result) {
  return [result](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
    co_return result;
  };
}

// Nothing is escaped or quoted here. extra lands inside params right after the name, so it must
// begin with a comma, and id is raw JSON, so a string id brings its own quotes. Call("t",
// R"(,"arguments":{})") gives
// {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t","arguments":{}}}.
std::string Call(std::string_view tool, std::string_view extra = "", std::string_view id = "7") {
  std::string m = R"({"jsonrpc":"2.0","id":)";
  m.append(id).append(R"(,"method":"tools/call","params":{"name":")").append(tool);
  m.append("\"").append(extra).append("}}");
  return m;
}

// id is JSON text: "3" stands for a number, "\"x\"" for a string, "null" for no usable id. The
// answer is built by the server's own ErrorAnswer, so expectations made here check the id, code
// and message, while the literal rows pin the layout. An id such as 7.0 needs a literal row,
// because a parsed number does not keep its spelling.
std::string Error(std::string_view id, int code, std::string_view message) {
  return jsonrpc::ErrorAnswer(boost::json::parse(id), code, message);
}

// One server with no tools, resources or prompts takes all rows in turn, so the lists come back
// empty and lookups by name fail. A want of nullopt means that no answer is sent at all, which
// differs from an answer with a null id.
TEST(Dispatcher, AnswersEachMessageExactly) {
  MCPServer server("Test Server", "9.9.9", FullOptions());
  // Rows worth knowing before a change: 32 nested arrays still parse and fail as a request
  // (-32600), while 100 exceed the limit and fail as a parse error (-32700). An id that is an
  // object, array, boolean, null or 1e999 is answered with null, but a usable id comes back even
  // when the rest of the request is invalid. The id inside params, 5.0, must not be taken for the
  // message's own, 1E+2. A message without an id goes unanswered if its method is a string, yet
  // gets an error if the method is an object.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      // ids come back as sent
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-42,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-42,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", R"({"jsonrpc":"2.0","id":"","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping","params":[]})",
       R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
      // a number id comes back as its very text, whatever its range or form
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"jsonrpc":"2.0","params":{"id":5.0},"id" :  1E+2 ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1E+2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":0.10000000000000000001,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":0.10000000000000000001,"error":{"code":-32601,"message":"Method no/such not found"}})"},
      {R"({"jsonrpc":"1.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {Call("nope", "", "7.0"),
       R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      // not JSON
      {"", Error("null", -32700, "Parse error")},
      {"   ", Error("null", -32700, "Parse error")},
      {"{\"jsonrpc\":", Error("null", -32700, "Parse error")},
      {"\"bad \xff utf8\"", Error("null", -32700, "Parse error")},
      // JSON, but deeper than a message may nest: said so, not called malformed.
      {std::string(100, '[') + std::string(100, ']'),
       Error("null", -32700, "Parse error: nested too deeply: more than 32 levels")},
      {std::string(32, '[') + std::string(32, ']'), Error("null", -32600, "Invalid Request")},
      {"{} x", Error("null", -32700, "Parse error")},
      // JSON, but no valid request
      {"[]", Error("null", -32600, "Invalid Request")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Error("null", -32600, "Invalid Request")},
      {"42", Error("null", -32600, "Invalid Request")},
      {R"({"id":3,"method":"ping"})", Error("3", -32600, "Invalid Request")},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", Error("\"x\"", -32600, "Invalid Request")},
      {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", Error("3", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Error("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", Error("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Error("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Error("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"ping"})", Error("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", Error("4", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})",
       Error("5", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":null})",
       Error("5", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":6})", Error("6", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","method":{}})", Error("null", -32600, "Invalid Request")},
      // notifications and answers from the client are never answered
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"x"}})", std::nullopt},
      // methods
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"file:///x"}})",
       Error("1", -32002, "resource 'file:///x' not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})",
       Error("1", -32602, "Invalid params: uri must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})",
       Error("1", -32602, "prompt 'p' not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})",
       Error("1", -32601, "Method no/such not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"verbose"}})",
       Error("1", -32602, "Invalid logging level 'verbose'")},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":3}})",
       Error("1", -32602, "Invalid params: level must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":1}})",
       Error("1", -32602, "Invalid params: name must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       Error("1", -32602, "Invalid params: name must be a string")},
      {Call("nope"), Error("7", -32602, "tool 'nope' not found: tool not found")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(server, c.in), c.want) << c.in;
  }
  // These eight names are accepted, where the table above has "verbose" refused. level is a
  // std::string because a literal and a plain char pointer cannot be joined with +.
  for (std::string level :
       {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"}) {
    EXPECT_EQ(Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel",)"
                             R"("params":{"level":")" +
                                 level + "\"}}"),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
}

// Every message but a tool call is answered on the calling thread, with no loop, exactly as the
// coroutine path answers it; the answer says whether it holds a result.
TEST(Dispatcher, AnswersAllButToolCallsAtOnceAndTellsResultsFromErrors) {
  MCPServer server("s", "1", FullOptions());
  // isResult follows the kind of answer, not whether there is one: a protocolVersion that is a
  // number and the unfinished "{" both get an answer, and it is an error.
  const struct {
    std::string in;
    bool isResult;
  } now[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})", false},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", false},
      {"{", false},
  };
  for (const auto& c : now) {
    auto answer = server.HandleNow(jsonrpc::Parse(c.in));
    ASSERT_TRUE(answer) << c.in;
    EXPECT_EQ(answer->isResult, c.isResult) << c.in;
    // The same text goes through the coroutine path as a second, independent request, so the two
    // paths cannot drift apart unnoticed.
    EXPECT_EQ(answer->json, Handle(server, c.in)) << c.in;
  }
  // A notification gives an empty optional, as there is nothing to send back.
  EXPECT_FALSE(server.HandleNow(jsonrpc::Parse(R"({"jsonrpc":"2.0","method":"x"})")));

  // A tool call that failed as a tool is still a result; one that failed in this process is not.
  server.AddTool(
      NewTool("refused", {}), [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
        // The error's kind decides the form of the answer: kPlatformRefused becomes a tool result,
        // while the error without a kind in the next tool becomes a JSON-RPC error.
        co_return std::unexpected(util::Error(util::ErrorKind::kPlatformRefused, "not found"));
      });
  server.AddTool(NewTool("broken", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   co_return std::unexpected(util::Error("unable to marshal JSON"));
                 });
  const struct {
    std::string in;
    bool isResult;
  } calls[] = {
      {Call("refused"), true},
      {Call("broken"), false},
      {Call("nope"), false},
  };
  for (const auto& c : calls) {
    // Tool handlers are coroutines, so these calls need the loop that HandleParsed runs. Each row
    // calls its tool twice, here and in Handle below; the handlers keep no state, so both answers
    // must be equal.
    auto answer = testing::HandleParsed(server, c.in);
    ASSERT_TRUE(answer) << c.in;
    EXPECT_EQ(answer->isResult, c.isResult) << c.in;
    EXPECT_EQ(answer->json, Handle(server, c.in)) << c.in;
  }
}

// Negotiation has two different fallbacks. A version the server knows is echoed; an unknown one,
// such as 1999-01-01, is answered with 2025-06-18; a missing or null one is taken as 2025-03-26.
TEST(Dispatcher, InitializeNegotiatesTheVersionAndStatesCapabilities) {
  MCPServer server("Zorvane(R) MCP Server", "1.0.0", FullOptions());
  struct Case {
    std::string params, version;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"({"capabilities":{}})", "2025-03-26"},
      {R"({"protocolVersion":null})", "2025-03-26"},
  };
  for (const auto& c : cases) {
    // The whole answer is compared as text, so the order of the capabilities and of their members
    // is fixed here as well.
    EXPECT_EQ(Handle(server,
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}"),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.version +
                  R"(","capabilities":{"logging":{},"prompts":{"listChanged":true},)"
                  R"("resources":{"subscribe":true,"listChanged":true},)"
                  R"("tools":{"listChanged":true}},)"
                  R"("serverInfo":{"name":"Zorvane(R) MCP Server","version":"1.0.0"}}})")
        << c.params;
  }
  EXPECT_EQ(Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
            Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  // Null counts as absent, but a number is a wrong type and is refused instead of falling back to
  // a default.
  EXPECT_EQ(Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                           R"("params":{"protocolVersion":2025}})"),
            Error("1", -32602, "Invalid params: protocolVersion must be a string"));

  // With no option set, capabilities is still present, as an empty object.
  MCPServer bare("b", "0", {});
  EXPECT_EQ(Handle(bare, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)"
            R"("capabilities":{},"serverInfo":{"name":"b","version":"0"}}})");
}

TEST(Registry, ListsToolsByNameAndReplacesOnReRegistration) {
  MCPServer server("s", "1", FullOptions());
  // Registered out of order on purpose. The list is sorted by byte value, so "Zeta" comes first:
  // an upper-case Z sorts before the lower-case letters.
  for (const char* name : {"get_images", "create_organization", "delete_user_by_id", "Zeta",
                           "get_cluster_hardware_by_id", "delete_organization_by_id"}) {
    server.AddTool(NewTool(name, {}), Returning(NewToolResultText(name)));
  }
  // Registering a name again replaces both the description and the handler, and the list stays at
  // six entries. The checks below look at each of the two.
  server.AddTool(NewTool("get_images", {WithDescription("second")}),
                 Returning(NewToolResultText("replaced")));

  auto answer =
      boost::json::parse(*Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  std::vector<std::string> names;
  for (const auto& t : answer.at("result").at("tools").as_array()) {
    names.emplace_back(t.at("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "create_organization",
                                             "delete_organization_by_id", "delete_user_by_id",
                                             "get_cluster_hardware_by_id", "get_images"}));
  // All tools come in one page, so no cursor may be announced.
  EXPECT_FALSE(answer.at("result").as_object().contains("nextCursor"));
  // Index 5 is get_images, the last of the six in sorted order.
  EXPECT_EQ(answer.at("result").at("tools").at(5).at("description"), "second");
  EXPECT_EQ(Handle(server, Call("get_images")),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"replaced"}]}})");
  // The raw string holds the quotes too, so the id sent is the string "s" and must come back
  // quoted.
  EXPECT_EQ(Handle(server, Call("create_organization", "", R"("s")")),
            R"({"jsonrpc":"2.0","id":"s","result":{"content":[{"type":"text",)"
            R"("text":"create_organization"}]}})");
}

// A message costs about its text, whatever its arguments hold: an argument that is an array or an
// object is read through and held empty, and a long string holds its length, not twice it.
TEST(MessageParse, HoldsArgumentsCompactlyAndCountsWhatItHolds) {
  // Each round of the loop adds 14 bytes, so it takes about 300,000 rounds, and twice as many
  // array elements, to reach 4 MiB.
  std::string numbers = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t",)"
                        R"("arguments":{"a":[)";
  while (numbers.size() < (4 << 20)) numbers += "0,{\"k\":[1,2]},";
  // The loop leaves a trailing comma, which JSON does not allow before a closing bracket, so one
  // more 0 ends the array. The b after it shows that reading goes on correctly past a skipped
  // array.
  numbers += R"(0],"b":"x"}}})";
  auto m = jsonrpc::Parse(numbers);
  ASSERT_TRUE(m.IsToolCall());
  EXPECT_EQ(boost::json::serialize(m.params), R"({"name":"t","arguments":{"a":[],"b":"x"}})");
  // The limit is 16384 bytes for a text of over 4 MiB, so it fails if the elements are kept
  // anywhere.
  EXPECT_LT(m.parsedBytes, 16u << 10);

  // The 200 bytes leave room for the envelope, about 90 bytes, so the whole message stays under 4
  // MiB.
  const std::string pad((4 << 20) - 200, ' ');
  m = jsonrpc::Parse(Call("t", R"(,"arguments":{"pad":")" + pad + R"("})"));
  ASSERT_TRUE(m.IsToolCall());
  EXPECT_EQ(m.params.at("arguments").at("pad").as_string().size(), pad.size());
  EXPECT_GT(m.parsedBytes, pad.size());
  // Together the two bounds allow the string's length plus less than 64 KiB. A buffer grown by
  // doubling, up to twice the length, would go over.
  EXPECT_LT(m.parsedBytes, pad.size() + (64 << 10));
}

TEST(ToolCall, HandsTheHandlerNameArgumentsHeadersAndSession) {
  MCPServer server("s", "1", FullOptions());
  std::vector<CallToolRequest> seen;
  std::vector<std::string> sessions;
  // The handler refers to both vectors, which are destroyed before the server, so no call may
  // still be running when the test ends; Handle sees to that by finishing each one.
  server.AddTool(NewTool("echo", {}),
                 [&](RequestContext ctx, CallToolRequest req) -> asio::awaitable<ToolOutcome> {
                   sessions.push_back(ctx.session ? ctx.session->id : "<none>");
                   seen.push_back(std::move(req));
                   co_return NewToolResultText("ok");
                 });
  util::HeaderSet header;
  // Added in lower case and read back below as "Authorization": header names match without regard
  // to case.
  header.Add("authorization", "Bearer t");
  Handle(server, Call("echo", R"(,"arguments":{"a":[1,"x"],"b":null})"), header);
  Handle(server, Call("echo"));
  // Arguments that are an array instead of an object are passed on to the handler, not refused.
  Handle(server, Call("echo", R"(,"arguments":[true])"));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "echo");
  // An argument that is an array or an object keeps its kind, not its elements: the tools read
  // strings and booleans, and name only the kind of anything else.
  EXPECT_EQ(boost::json::serialize(seen[0].arguments), R"({"a":[],"b":null})");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer t");
  // Missing arguments arrive as null and not as an empty object, so a handler has to allow for
  // both.
  EXPECT_TRUE(seen[1].arguments.is_null());
  EXPECT_TRUE(seen[1].header.empty());
  // The outer array keeps its plain elements; it is containers nested inside the arguments that
  // arrive empty.
  EXPECT_EQ(boost::json::serialize(seen[2].arguments), "[true]");
  EXPECT_EQ(sessions, (std::vector<std::string>{"test-session", "test-session", "test-session"}));
}

// Each tool fails at a different moment: by returning an error, on first running, after a
// suspension, before its coroutine exists, and by having no handler. All of them must end as
// -32603 for that call alone.
TEST(ToolCall, TurnsFailuresAndPanicsIntoInternalErrors) {
  MCPServer server("s", "1", FullOptions());
  server.AddTool(NewTool("fail_tool", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   // A returned error keeps its text as it is, without the "panic recovered"
                   // prefix that a thrown one gets.
                   co_return std::unexpected(
                       util::Error("unable to marshal JSON: json: unsupported value: NaN"));
                 });
  server.AddTool(NewTool("boom_tool", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   throw std::runtime_error("boom");
                   // Not reached, but the co_return is what makes this lambda a coroutine. Without
                   // it the throw would happen during the call itself, which is the case
                   // eager_boom covers.
                   co_return NewToolResultText("never");
                 });
  server.AddTool(NewTool("late_boom", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   // Fails only after the handler has suspended once.
                   co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                   // An int has no what() to quote, so the answer says "unknown panic".
                   throw 42;
                 });
  // A handler that throws before it makes its coroutine.
  server.AddTool(NewTool("eager_boom", {}),
                 [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   throw std::logic_error("eager");
                 });
  // Registering an empty handler succeeds; the failure shows when it is called, as a
  // bad_function_call.
  server.AddTool(NewTool("no_handler", {}), ToolHandler{});

  EXPECT_EQ(Handle(server, Call("fail_tool")),
            Error("7", -32603, "unable to marshal JSON: json: unsupported value: NaN"));
  EXPECT_EQ(Handle(server, Call("boom_tool")),
            Error("7", -32603, "panic recovered in boom_tool tool handler: boom"));
  EXPECT_EQ(Handle(server, Call("late_boom")),
            Error("7", -32603, "panic recovered in late_boom tool handler: unknown panic"));
  EXPECT_EQ(Handle(server, Call("eager_boom")),
            Error("7", -32603, "panic recovered in eager_boom tool handler: eager"));
  EXPECT_EQ(Handle(server, Call("no_handler")),
            Error("7", -32603, "panic recovered in no_handler tool handler: bad_function_call"));
  // The server serves on after a panic.
  EXPECT_EQ(Handle(server, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Without the recovery middleware a panic still ends only its call.
  MCPServer unguarded("s", "1", {});
  unguarded.AddTool(NewTool("boom_tool", {}),
                    [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      throw std::runtime_error("boom");
                      co_return NewToolResultText("never");
                    });
  // The code is the same but the wording differs, which shows that the server caught the exception
  // itself and not the middleware.
  EXPECT_EQ(Handle(unguarded, Call("boom_tool")),
            Error("7", -32603, "tool boom_tool failed: boom"));
}

TEST(ToolCall, RunsMiddlewareFirstOptionOutermost) {
  std::vector<std::string> trace;
  // Three layers: the tag gives a middleware, the middleware wraps next, and the wrapped handler
  // is the coroutine that runs per call. tag and next are copied into the inner lambdas because
  // they are used after the function that received them has returned; trace is shared by
  // reference.
  auto tracing = [&](std::string tag) -> ToolHandlerMiddleware {
    return [&trace, tag](ToolHandler next) -> ToolHandler {
      return [&trace, tag, next](RequestContext ctx,
                                 CallToolRequest req) -> asio::awaitable<ToolOutcome> {
        trace.push_back(tag + ">");
        auto out = co_await next(std::move(ctx), std::move(req));
        // Runs once the inner handler has finished, so the closing marks appear in reverse order.
        trace.push_back("<" + tag);
        co_return out;
      };
    };
  };
  ServerOptions options;
  options.toolHandlerMiddleware = {tracing("outer"), tracing("inner")};
  MCPServer server("s", "1", options);
  server.AddTool(NewTool("t", {}),
                 [&](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                   trace.push_back("handler");
                   co_return NewToolResultText("ok");
                 });
  Handle(server, Call("t"));
  // The first entry wraps the second, which wraps the tool, so outer sees the request first and
  // the outcome last.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
}

TEST(ToolCall, WritesTheThreeResultForms) {
  MCPServer server("s", "1", FullOptions());
  struct Case {
    CallToolResult result;
    std::string want;
  } cases[] = {
      {NewToolResultText("done & dusted"),
       R"({"content":[{"type":"text","text":"done \u0026 dusted"}]})"},
      {NewToolResultError("missing required parameter: node_id"),
       R"({"content":[{"type":"text","text":"missing required parameter: node_id"}],)"
       R"("isError":true})"},
      {NewToolResultJSONText(R"({"name":"\u003cb\u003e","n":1})"),
       R"({"content":[{"type":"text","text":"{\"name\":\"\\u003cb\\u003e\",\"n\":1}"}],)"
       R"("structuredContent":{"name":"\u003cb\u003e","n":1}})"},
      // MCP clients take only an object as structured content.
      {NewToolResultJSONText(R"([{"id":"org-1"}])"),
       R"({"content":[{"type":"text","text":"[{\"id\":\"org-1\"}]"}]})"},
      {NewToolResultJSONText("null"), R"({"content":[{"type":"text","text":"null"}]})"},
  };
  for (const auto& c : cases) {
    // The name r is used again in each round, relying on a new registration replacing the previous
    // handler.
    server.AddTool(NewTool("r", {}), Returning(c.result));
    EXPECT_EQ(Handle(server, Call("r")), R"({"jsonrpc":"2.0","id":7,"result":)" + c.want + "}");
  }
}

TEST(Sessions, RunsTheHooks) {
  std::vector<std::string> events;
  ServerOptions options;
  options.onRegisterSession = [&](const RequestContext&, const ClientSession& s) {
    events.push_back("+" + s.id);
  };
  options.onUnregisterSession = [&](const RequestContext&, const ClientSession& s) {
    events.push_back("-" + s.id);
  };
  MCPServer server("s", "1", options);
  auto ctx = testing::TestContext("abc");
  // The hooks run inside these two calls, with no loop involved, so events is complete when it is
  // compared below.
  EXPECT_TRUE(server.RegisterSession(ctx, *ctx.session));
  server.UnregisterSession(ctx, *ctx.session);
  EXPECT_EQ(events, (std::vector<std::string>{"+abc", "-abc"}));

  MCPServer hookless("s", "1", {});
  EXPECT_TRUE(hookless.RegisterSession(ctx, *ctx.session));  // no hooks: nothing happens

  // A register hook that throws fails the registration with its text.
  ServerOptions throwing;
  // The exception must not reach the caller of RegisterSession: it comes back as an error of kind
  // kInternal that carries the what() text.
  throwing.onRegisterSession = [](const RequestContext&, const ClientSession&) {
    throw std::runtime_error("registry full");
  };
  MCPServer unlucky("s", "1", throwing);
  auto registered = unlucky.RegisterSession(ctx, *ctx.session);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), util::ErrorKind::kInternal);
  EXPECT_EQ(registered.error().text(), "registry full");
}

}  // namespace
}  // namespace zrv::mcp
