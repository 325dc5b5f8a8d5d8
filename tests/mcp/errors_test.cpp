/*
 * Checks how failures held as values turn into what a client receives, with no server or
 * connection involved. The first test builds refusals, looks at the kind of the error inside each,
 * and compares what RenderHttpRefusal makes of it field by field. The second passes errors to
 * RenderToolFailure and looks at which of two forms comes back, a tool result marked as an error
 * or a JSON-RPC error. The tests share no state.
 */
#include "mcp/errors.h"

#include <gtest/gtest.h>

namespace zrv::mcp {
namespace {

using util::ErrorKind;

// Every refusal as HTTP writes it. The transport tests pin the common ones on the wire; this
// table pins all of them, the rare 500s included.
TEST(HttpRefusal, EachRefusalHasItsKindStatusAndBody) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  constexpr std::string_view kJSON = "application/json";
  const struct {
    Refusal refusal;
    // The kind alone does not fix the status: kInvalidArgument appears with 400, 404 and 405, and
    // kLimit with 413 and 431.
    ErrorKind kind;
    int status;
    std::string_view contentType;
    // Compared byte for byte. The "<full>" of the registration failure stays unescaped in its
    // plain text body, while the JSON of a tool result further down escapes such characters.
    std::string body;
    // Empty except for the 405, which hands back the list of methods it was given.
    std::string_view allow;
  } cases[] = {
      {MalformedRequest(), ErrorKind::kInvalidArgument, 400, kText, "Bad request", ""},
      {BodyTooLarge(), ErrorKind::kLimit, 413, kText, "Request body too large", ""},
      {HeaderTooLarge(), ErrorKind::kLimit, 431, kText, "Request header fields too large", ""},
      {PathNotFound(), ErrorKind::kInvalidArgument, 404, kText, "Not found", ""},
      {MethodNotAllowed("GET, POST, DELETE"), ErrorKind::kInvalidArgument, 405, kText,
       "Method not allowed", "GET, POST, DELETE"},
      {MissingSSESessionID(), ErrorKind::kNoSession, 400, kJSON,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Missing sessionId"}})", ""},
      {UnknownSSESession(), ErrorKind::kNoSession, 400, kJSON,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid session ID"}})", ""},
      {SSEMessageNotJSON(), ErrorKind::kInvalidArgument, 400, kJSON,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
      {SessionRegistrationFailed(util::Error("registry <full>")), ErrorKind::kInternal, 500, kText,
       "Session registration failed: registry <full>", ""},
      {NotJSONContentType(), ErrorKind::kInvalidArgument, 400, kText,
       "Invalid content type: must be 'application/json'", ""},
      {BodyNotJSON(), ErrorKind::kInvalidArgument, 400, kJSON,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request body is not valid json"}})",
       ""},
      {InvalidSessionID(), ErrorKind::kNoSession, 400, kText, "Invalid session ID", ""},
      {InternalServerError(), ErrorKind::kInternal, 500, kText, "Internal server error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.refusal.error.kind(), c.kind);
    HttpRefusal out = RenderHttpRefusal(c.refusal);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.contentType, c.contentType);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.allow, c.allow);
  }
}

// A tool's failure reaches the client as an error result, except a fault of this process.
TEST(ToolFailure, OnlyAnInternalFaultBecomesAJsonRpcError) {
  // Every kind used in this file except kInternal, which is tested on its own below. A new kind
  // has to be added here by hand.
  for (auto kind :
       {ErrorKind::kInvalidArgument, ErrorKind::kPlatformRefused, ErrorKind::kPlatformUnreachable,
        ErrorKind::kBadAnswer, ErrorKind::kNoSession, ErrorKind::kLimit}) {
    auto out = RenderToolFailure(util::Error(kind, "platform said <no>"));
    SCOPED_TRACE(util::KindName(kind));
    // Has to be an ASSERT: std::get below would throw if the other alternative were held.
    ASSERT_TRUE(std::holds_alternative<CallToolResult>(out));
    EXPECT_EQ(
        ToolResultToJson(std::get<CallToolResult>(out)),
        R"({"content":[{"type":"text","text":"platform said \u003cno\u003e"}],"isError":true})");
  }
  // The message is passed on unchanged next to the code -32603, so whoever creates an internal
  // error writes text that the client will see.
  auto out = RenderToolFailure(util::Error(ErrorKind::kInternal, "unable to marshal JSON"));
  ASSERT_TRUE(std::holds_alternative<RpcError>(out));
  EXPECT_EQ(std::get<RpcError>(out).code, -32603);
  EXPECT_EQ(std::get<RpcError>(out).message, "unable to marshal JSON");
}

}  // namespace
}  // namespace zrv::mcp
