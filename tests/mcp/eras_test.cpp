// The dispatcher's side of cancellation, of the revision rules of the handshake era, and of the
// 2026-07-28 era's requests.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "fixtures/run_sync.h"
#include "mcp/batch.h"
#include "mcp/cancellation.h"
#include "mcp/modern.h"
#include "mcp/run_sync.h"
#include "mcp/server.h"

namespace zrv::mcp {
namespace {

namespace asio = boost::asio;
using testing::Handle;
using testing::HandleParsed;
using testing::TestContext;

// Written as a bare member, without the braces of the result around it, so that an expected answer
// can end in it followed by "}}", which closes the result and the message. The name and version
// must stay those the fixture below gives its server.
constexpr std::string_view kServerInfo =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Test Server","version":"9.9.9"}})";

// A server with the product's capabilities and two tools: "echo" answers at once, "block" waits
// until it is cancelled (counting both).
class ErasTest : public ::testing::Test {
 protected:
  // Options() is static because it runs while the first member is being built, before the rest of
  // the fixture exists. The handlers keep a pointer to the fixture and use counters built after
  // server_, which is fine since they run only once a test sends a call.
  ErasTest() : server_("Test Server", "9.9.9", Options()) {
    server_.AddTool(NewTool("echo", {}),
                    [](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      co_return NewToolResultText("echoed");
                    });
    server_.AddTool(NewTool("block", {}),
                    [this](RequestContext, CallToolRequest) -> asio::awaitable<ToolOutcome> {
                      ++started_;
                      // The timer runs on the coroutine's own executor. Its 30 seconds only bound
                      // the wait: a call that is never cancelled ends by itself in time, far
                      // beyond the 5 seconds the tests wait for an answer.
                      asio::steady_timer timer(co_await asio::this_coro::executor,
                                               std::chrono::seconds(30));
                      // as_tuple returns the error code instead of throwing it, so a cancelled
                      // wait goes on to the next line and is counted there.
                      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                      if (ec == asio::error::operation_aborted) ++cancelled_;
                      // A cancelled handler still returns this text, so a call that ends without
                      // an answer does so because the dispatcher drops the result, not because the
                      // handler had none.
                      co_return NewToolResultText("unblocked");
                    });
    // Started last, when all members exist. The work guard keeps run() from returning while no
    // message is being served, as is the case before the first Start.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ErasTest() override {
    // Without the guard and with the loop stopped, run() returns even if a call still waits. The
    // join must come before the members go: destroying a joinable std::thread ends the program,
    // and the loop would be used while it is torn down.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  static ServerOptions Options() {
    ServerOptions o;
    // These flags shape what the handshake era may announce; the server/discover answer checked
    // further down has empty capability objects in spite of them.
    o.toolsListChanged = o.resourcesSubscribe = o.resourcesListChanged = o.promptsListChanged =
        o.logging = true;
    o.toolHandlerMiddleware = {WithRecovery()};
    // The cancellation test leans on this number: it runs exactly two calls at once in a session
    // that has already had several cancelled.
    o.callLimits.perSession = 2;
    return o;
  }

  // Starts a message on the loop, on a coroutine a cancellation hook cancels, as a transport
  // serves it; its answer comes through the future.
  std::future<std::optional<Answer>> Start(std::string_view message,
                                           RequestContext ctx = TestContext()) {
    // The fixture keeps the hook as well as the context, so the slot bound below outlives the
    // call. When the vector grows it moves only the shared pointers, so hooks already in use stay
    // where they are.
    ctx.cancel = hooks_.emplace_back(std::make_shared<CancelHook>(asio::make_strand(io_)));
    // Taken before ctx is moved from. The reference is to the hook itself, which hooks_ owns, so
    // it stays valid after the move.
    auto& hook = *ctx.cancel;
    // The coroutine runs on the loop's thread while the test waits on the future. An exception
    // thrown out of HandleParsed would come out of get() in the test.
    return asio::co_spawn(hook.executor(),
                          server_.HandleParsed(std::move(ctx), jsonrpc::Parse(message), {}),
                          asio::bind_cancellation_slot(hook.slot(), asio::use_future));
  }

  void Notify(std::string_view message, RequestContext ctx = TestContext()) {
    // Each use also checks that the notification, whether it hits a call, misses or is malformed,
    // brings no answer.
    EXPECT_FALSE(DispatchNow(server_, "test", jsonrpc::Parse(message), ctx));
  }

  static bool Eventually(const std::function<bool()>& pred) {
    // Up to 1000 sleeps of 5 ms, so about five seconds at least before giving up. The predicate is
    // asked once more at the end, so a condition that comes true during the last sleep still
    // counts.
    for (int i = 0; i < 1000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // Declared before the loop, and so destroyed after it: coroutines still suspended in io_ are
  // torn down while the server and the counters they refer to exist.
  MCPServer server_;
  // Atomic, as are the cancellations below, because the handlers write on the loop's thread and
  // the tests read on their own.
  std::atomic<int> started_{0};
  std::atomic<int> cancelled_{0};
  asio::io_context io_;
  std::vector<std::shared_ptr<CancelHook>> hooks_;  // their strands go before the loop
  // Declared after io_, whose executor it takes.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// The id is pasted in as raw JSON: a string id brings its own quotes, and null or an object can be
// sent as well.
std::string Cancel(std::string_view id) {
  return std::string(
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
         std::string(id) + R"(,"reason":"test"}})";
}

// The id is raw JSON, the tool a bare name, and meta a complete "_meta" member without outer
// braces. CallOf("1", "echo") gives params of {"name":"echo"}; with a meta, a comma and that
// member follow the name. The last two braces close params and the message.
std::string CallOf(std::string_view id, std::string_view tool, std::string_view meta = "") {
  std::string m = R"({"jsonrpc":"2.0","id":)";
  m.append(id).append(R"(,"method":"tools/call","params":{"name":")").append(tool).append("\"");
  if (!meta.empty()) m.append(",").append(meta);
  return m + "}}";
}

// Each case starts a blocking call in session "a", sends one cancellation and looks at whether the
// future becomes ready. A call that should survive is then ended by its own id, so every case
// begins with nothing in flight.
TEST_F(ErasTest, CancellationEndsTheNamedCallOfItsSessionUnanswered) {
  // The call "id" of session "a" runs; the notification is sent as `cancel` in `session`.
  struct Case {
    std::string id;
    std::string cancel;
    std::string session;
    bool ends;
  } cases[] = {
      {"7", "7", "a", true},
      {R"("x-1")", R"("x-1")", "a", true},
      {"7", "7.0", "a", true},      // the same number, written otherwise
      {"7", R"("7")", "a", false},  // a string is not that number
      {"7", "8", "a", false},       // unknown id
      {"7", "7", "b", false},       // another session's call
      {"7", "null", "a", false},    // no id
      {"7", R"({"id":7})", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " cancelled as " + c.cancel + " in " + c.session);
    // The counter runs on through the cases, so each one compares with its value at the start.
    const int before = cancelled_;
    auto answer = Start(CallOf(c.id, "block"), TestContext("a"));
    // The call starts on another thread. Without this wait the notification could arrive before
    // the call is known and be ignored, and the case would fail by chance.
    ASSERT_TRUE(Eventually([&] { return server_.CancellableCallsInFlight() == 1; }));
    Notify(Cancel(c.cancel), TestContext(c.session));
    if (c.ends) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      // The future is ready but holds an empty optional, which is how the dispatcher says that
      // nothing is to be sent.
      EXPECT_FALSE(answer.get());  // no answer is sent for it
      // Shows that the tool's wait was really interrupted, not just its answer withheld. The
      // handler counts before it returns, so the count is settled once the future is ready.
      EXPECT_EQ(cancelled_, before + 1);
      EXPECT_EQ(server_.CancellableCallsInFlight(), 0u);
    } else {
      // A timeout is the wanted result: the tool itself would block for 30 seconds, so an answer
      // within 100 ms could only come from a cancellation that should have missed.
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      // Uses the id as the call wrote it and the session it runs in, the one combination that must
      // match.
      Notify(Cancel(c.id), TestContext("a"));  // ends it for the next case
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
  }
  // Each cancelled call gave its slot back: the session's two are free.
  auto a = Start(CallOf("1", "block"), TestContext("a"));
  // Would take the session past its limit of two if any call of the loop above still held its
  // slot.
  auto b = Start(CallOf("2", "block"), TestContext("a"));
  // Reaching two shows that both calls were admitted together; a refused one would never be in
  // flight.
  ASSERT_TRUE(Eventually([&] { return server_.CancellableCallsInFlight() == 2; }));
  Notify(Cancel("1"), TestContext("a"));
  Notify(Cancel("2"), TestContext("a"));
  // get() waits without a time limit, but the tool's own timer ends the call at the latest, and
  // its answer would then fail this check.
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
}

TEST_F(ErasTest, CancellingAFinishedOrUnknownCallChangesNothing) {
  auto answer = Start(CallOf("3", "echo"));
  // get() returns only when the call has finished, so the cancellation of id 3 below is surely
  // late.
  ASSERT_TRUE(answer.get());
  // Late, unknown and malformed cancellations are ignored, and cost no state.
  for (const auto& m :
       {Cancel("3"), Cancel("99"),
        std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"),
        std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})")}) {
    Notify(m);
  }
  // The range also covers 3 and 99 again. None of these ids is in flight, so a server that noted
  // unknown ids would pile them up here.
  for (int i = 0; i < 10000; ++i) Notify(Cancel(std::to_string(i)));
  EXPECT_EQ(server_.CancellableCallsInFlight(), 0u);
  // Reuses an id that has been cancelled several times since it finished. A remembered
  // cancellation would swallow this answer.
  auto again = Start(CallOf("3", "echo"));
  EXPECT_EQ(again.get()->json,
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echoed"}]}})");
}

// These messages carry no "_meta" and so follow the handshake era's rules. An unknown resource
// gives -32002 here, whereas the later era's resources/read, tested below, gives -32602 and names
// the uri in its data.
TEST_F(ErasTest, HandshakeEraCursorsAndSubscriptions) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: invalid cursor"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":7}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: invalid cursor"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"file:///a"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"resource 'file:///a' not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/unsubscribe","params":{"uri":"x:y"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"resource 'x:y' not found"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/subscribe","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: uri must be a string"}})"},
  };
  // The whole text is compared, so the order of members and the wording of messages are pinned
  // too.
  for (const auto& c : cases) EXPECT_EQ(Handle(server_, c.in), c.want) << c.in;
  // No cursor, or a null one, is the first (and only) page.
  for (std::string_view params : {"{}", R"({"cursor":null})"}) {
    auto list =
        Handle(server_, std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":)") +
                            std::string(params) + "}");
    ASSERT_TRUE(list);
    // Only the start is compared: "[{" is enough to show that the list is not empty and no error
    // came back.
    EXPECT_TRUE(list->starts_with(R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{)")) << *list;
  }
}

TEST_F(ErasTest, BatchMembersAreAnsweredInOrderAndNotificationsNot) {
  // Runs the batch to its end and returns the text to send, or nothing when no answer is due.
  auto batch = [&](std::string text) {
    return zrv::testing::RunSync(ServeBatch(server_, "test", TestContext(), std::move(text), {}));
  };
  // Six members give five answers. The notification leaves no gap or null behind, the bare 7 has
  // no id and is answered with null, and initialize is refused inside a batch but keeps its id 4.
  // One bad member does not spoil the others.
  EXPECT_EQ(batch(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                  CallOf("2", "echo") + "," + R"({"jsonrpc":"2.0","id":3,"method":"nope"},)" +
                  R"(7,{"jsonrpc":"2.0","id":4,"method":"initialize","params":{}}])"),
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echoed"}]}},)"
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method nope not found"}},)"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}},)"
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}}])");
  // Each member's id comes back as it was written, strings with escapes and brackets too.
  EXPECT_EQ(
      batch(R"( [ {"jsonrpc":"2.0","id":1.0,"method":"ping"} ,)"
            R"({"jsonrpc":"2.0","id":"a\"],[{b","method":"ping","params":{"x":[1,{}]}}])"),
      R"([{"jsonrpc":"2.0","id":1.0,"result":{}},{"jsonrpc":"2.0","id":"a\"],[{b","result":{}}])");
  // No text at all, rather than an empty array.
  EXPECT_EQ(batch(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), std::nullopt);
  // An empty batch has no members to answer, so it gets one error object that is not wrapped in an
  // array. The same holds for the broken text below.
  EXPECT_EQ(batch("[]"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_EQ(batch("[1,"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // Leading white space is skipped before looking for the bracket; an array further inside an
  // object does not make a batch.
  EXPECT_TRUE(IsBatch(" \n[1]"));
  EXPECT_FALSE(IsBatch(R"({"a":[1]})"));
}

// Gives a "_meta" member to paste into params. The second argument must start with its own comma;
// passing "" leaves the client capabilities out, which the server refuses, so the default includes
// them.
std::string Meta(std::string_view version = modern::kProtocolVersion,
                 std::string_view more = R"(,"io.modelcontextprotocol/clientCapabilities":{})") {
  return std::string(R"("_meta":{"io.modelcontextprotocol/protocolVersion":")") +
         std::string(version) + "\"" + std::string(more) + "}";
}

// Here params is a list of members without braces, and "_meta" always follows it. Modern("1",
// "tools/list") has "_meta" alone in its params; with a cursor given, the cursor comes first and a
// comma is put between them.
std::string Modern(std::string_view id, std::string_view method, std::string_view params = "",
                   std::string_view meta = "") {
  std::string m = R"({"jsonrpc":"2.0","id":)";
  m.append(id).append(R"(,"method":")").append(method).append(R"(","params":{)");
  if (!params.empty()) m.append(params).append(",");
  // An empty meta stands for a valid one, so a test that wants a faulty "_meta" must pass the
  // whole member.
  m.append(meta.empty() ? Meta() : std::string(meta));
  return m + "}}";
}

TEST_F(ErasTest, ModernRequestsAreServedWithoutASession) {
  auto discover = HandleParsed(server_, Modern("1", "server/discover"));
  ASSERT_TRUE(discover);
  EXPECT_EQ(discover->json,
            std::string(R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":)"
                        R"(["2026-07-28","2025-06-18","2025-03-26","2024-11-05"],)"
                        R"("capabilities":{"prompts":{},"resources":{},"tools":{}},)"
                        R"("ttlMs":300000,"cacheScope":"public","resultType":"complete",)") +
                std::string(kServerInfo) + "}}");
  // Zero also goes with faults found by the method itself, such as an unknown tool; the table of
  // faults below has 400 and 404 for the rest.
  EXPECT_EQ(discover->httpStatus, 0);

  auto list = HandleParsed(server_, Modern("2", "tools/list"));
  ASSERT_TRUE(list);
  auto legacy = Handle(server_, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(legacy);
  // The same tools, in the same order, with the era's members after them.
  EXPECT_EQ(list->json, legacy->substr(0, legacy->size() - 2) +
                            R"(,"ttlMs":300000,"cacheScope":"public","resultType":"complete",)" +
                            std::string(kServerInfo) + "}}");

  // A tool call: no session is needed, and its result is that of the handshake era plus the
  // era's members.
  auto called = HandleParsed(server_, CallOf("3", "echo", Meta()), RequestContext{});
  ASSERT_TRUE(called);
  EXPECT_EQ(called->json,
            std::string(
                R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echoed"}],)"
                R"("resultType":"complete",)") +
                std::string(kServerInfo) + "}}");
}

TEST_F(ErasTest, ModernFaultsGetTheErasErrors) {
  // Stops right after "requested": so that each case can add the version it sent and the three
  // braces closing data, error and message.
  const std::string unsupported_data =
      R"("data":{"supported":["2026-07-28","2025-06-18","2025-03-26","2024-11-05"],"requested":)";
  struct Case {
    std::string in;
    std::string want;
    // 404 goes with methods this era does not have, 400 with a missing, mistyped or unsupported
    // "_meta" entry, and 0 with faults in a method's own params. Note that 2025-06-18 is listed as
    // supported and still refused when "_meta" names it.
    int status;
  } cases[] = {
      {Modern("1", "ping"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method ping not found"}})",
       404},
      {Modern("1", "initialize", R"("protocolVersion":"2025-06-18")"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method initialize not found"}})",
       404},
      {Modern("1", "logging/setLevel", R"("level":"info")"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method logging/setLevel not found"}})",
       404},
      {Modern("1", "resources/subscribe", R"("uri":"a:b")"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method resources/subscribe not found"}})",
       404},
      {Modern("1", "resources/read", R"("uri":"a:b")"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resource 'a:b' not found","data":{"uri":"a:b"}}})",
       0},
      {Modern("1", "tools/list", R"("cursor":"c")"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: invalid cursor"}})",
       0},
      {Modern("1", "tools/list", "", Meta("1900-01-01")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version",)" +
           unsupported_data + R"("1900-01-01"}}})",
       400},
      {Modern("1", "tools/list", "", Meta("2025-06-18")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version",)" +
           unsupported_data + R"("2025-06-18"}}})",
       400},
      {Modern(
           "1", "tools/list", "",
           R"("_meta":{"io.modelcontextprotocol/protocolVersion":7,"io.modelcontextprotocol/clientCapabilities":{}})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: io.modelcontextprotocol/protocolVersion must be a string"}})",
       400},
      {Modern("1", "tools/list", "",
              R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{}})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: _meta must carry io.modelcontextprotocol/protocolVersion"}})",
       400},
      {Modern("1", "tools/list", "", Meta(modern::kProtocolVersion, "")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: _meta must carry io.modelcontextprotocol/clientCapabilities"}})",
       400},
      {Modern(
           "1", "tools/list", "",
           Meta(
               modern::kProtocolVersion,
               R"(,"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"me")")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: io.modelcontextprotocol/clientInfo must be an object with a name and a version"}})",
       400},
      {CallOf("1", "block", Meta("2099-01-01")),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version",)" +
           unsupported_data + R"("2099-01-01"}}})",
       400},
      {CallOf("1", "nope", Meta()),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})",
       0},
  };
  for (const auto& c : cases) {
    auto answer = HandleParsed(server_, c.in);
    ASSERT_TRUE(answer) << c.in;
    EXPECT_EQ(answer->json, c.want) << c.in;
    EXPECT_EQ(answer->httpStatus, c.status) << c.in;
  }
  // The case that counts is the call of "block" with version 2099-01-01: the tool exists and would
  // have started had the version been checked too late.
  EXPECT_EQ(started_, 0);  // no faulty request reached a tool
}

// Needs no server: CheckHeaders compares a parsed message with a header set directly. Each faulty
// case has just one thing wrong, so the expected message does not depend on the order of the
// checks.
TEST(ModernHeaders, AreCheckedAgainstTheBody) {
  auto headers = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    util::HeaderSet h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return h;
  };
  // One body serves all cases; they differ only in their headers.
  const auto call = jsonrpc::Parse(CallOf("1", "get_weather", Meta()));
  struct Case {
    util::HeaderSet h;
    // Empty when the headers agree with the body. The second case shows that field names match in
    // any letter case and that an encoded name is decoded before it is compared.
    std::optional<std::string> fault;
  } cases[] = {
      {headers({{"MCP-Protocol-Version", "2026-07-28"},
                {"Mcp-Method", "tools/call"},
                {"Mcp-Name", "get_weather"}}),
       std::nullopt},
      {headers({{"mcp-protocol-version", "2026-07-28"},
                {"MCP-METHOD", "tools/call"},
                {"mcp-name", "=?base64?Z2V0X3dlYXRoZXI=?="}}),
       std::nullopt},
      {headers({{"Mcp-Method", "tools/call"}, {"Mcp-Name", "get_weather"}}),
       "Header mismatch: the MCP-Protocol-Version header is missing"},
      {headers({{"MCP-Protocol-Version", "2025-06-18"},
                {"Mcp-Method", "tools/call"},
                {"Mcp-Name", "get_weather"}}),
       "Header mismatch: MCP-Protocol-Version header value '2025-06-18' does not match body value "
       "'2026-07-28'"},
      {headers({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Name", "get_weather"}}),
       "Header mismatch: the Mcp-Method header is missing"},
      {headers({{"MCP-Protocol-Version", "2026-07-28"},
                {"Mcp-Method", "tools/list"},
                {"Mcp-Name", "get_weather"}}),
       "Header mismatch: Mcp-Method header value 'tools/list' does not match body value "
       "'tools/call'"},
      {headers({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}),
       "Header mismatch: the Mcp-Name header is missing"},
      {headers({{"MCP-Protocol-Version", "2026-07-28"},
                {"Mcp-Method", "tools/call"},
                {"Mcp-Name", "foo"}}),
       "Header mismatch: Mcp-Name header value 'foo' does not match body value 'get_weather'"},
      {headers({{"MCP-Protocol-Version", "2026-07-28"},
                {"Mcp-Method", "tools/call"},
                {"Mcp-Name", "=?base64?!!!!?="}}),
       "Header mismatch: the Mcp-Name header value is malformed"},
  };
  for (const auto& c : cases) {
    auto fault = modern::CheckHeaders(call, c.h);
    // Reduces the fault to its message, so that a fault where none was expected and a missing
    // fault both fail here.
    EXPECT_EQ(fault ? std::optional(fault->message) : std::nullopt, c.fault);
    if (fault) {
      EXPECT_EQ(fault->code, -32020);
    }
  }
  // Decoding yields the raw UTF-8 bytes, so text outside ASCII survives the header.
  EXPECT_EQ(modern::HeaderValue("=?base64?SGVsbG8sIOS4lueVjA==?="), "Hello, 世界");
  // Spaces at the ends are kept in the encoded form; around a plain field value HTTP treats them
  // as padding.
  EXPECT_EQ(modern::HeaderValue("=?base64?IHBhZGRlZCA=?="), " padded ");
  EXPECT_EQ(modern::HeaderValue("plain"), "plain");
  // A control character makes a plain value invalid, reported as no value rather than as an empty
  // one.
  EXPECT_EQ(modern::HeaderValue("bad\x01"), std::nullopt);
}

}  // namespace
}  // namespace zrv::mcp
