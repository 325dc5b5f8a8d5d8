#include "util/header_set.h"

#include <gtest/gtest.h>

namespace zrv::util {
namespace {

TEST(HeaderSet, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("authorization"), "Authorization");
  EXPECT_EQ(CanonicalHeaderKey("-a--b"), "-A--B");
  EXPECT_EQ(CanonicalHeaderKey("mcp-SESSION-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderKey("a_b.c~d!e|9-z"), "A_b.c~d!e|9-Z");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
  // Not a token, wherever the odd byte is: left alone, case and all.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(CanonicalHeaderKey("x-API-KEY\x7f"), "x-API-KEY\x7f");
  EXPECT_EQ(CanonicalHeaderKey("\xc3\xa9-ab"), "\xc3\xa9-ab");
  EXPECT_EQ(CanonicalHeaderKey("x-a:b"), "x-a:b");
}

TEST(HeaderSet, AddSetDeleteAndLookup) {
  HeaderSet h;
  h.Add("x-api-key", "1");
  h.Add("X-API-KEY", "2");
  ASSERT_NE(h.Values("X-Api-Key"), nullptr);
  EXPECT_EQ(*h.Values("x-api-key"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("X-Api-Key"), "1");
  h.Set("x-api-key", "3");
  EXPECT_EQ(*h.Values("X-Api-Key"), std::vector<std::string>{"3"});
  h.Del("X-API-key");
  EXPECT_EQ(h.Values("X-Api-Key"), nullptr);
  EXPECT_EQ(h.Get("X-Api-Key"), "");
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace zrv::util
