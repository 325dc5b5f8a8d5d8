/*
 * Pins down how header names are normalised and that HeaderSet finds, replaces and removes values
 * by name whatever letter case the caller uses.
 */
#include "util/header_set.h"

#include <gtest/gtest.h>

namespace zrv::util {
namespace {

// Only a hyphen makes the next letter a capital: in "a_b.c~d!e|9-z" the first a and the z are
// raised, while b, c, d and e stay small.
TEST(HeaderSet, CanonicalNames) {
  const struct {
    std::string_view name, canonical;
  } cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"X-API-KEY", "X-Api-Key"},
      {"content-type", "Content-Type"},
      {"authorization", "Authorization"},
      {"-a--b", "-A--B"},
      {"mcp-SESSION-id", "Mcp-Session-Id"},
      {"a_b.c~d!e|9-z", "A_b.c~d!e|9-Z"},
      {"", ""},
      // Not a token, wherever the odd byte is: left alone, case and all.
      {"bad key", "bad key"},
      {"x-API-KEY\x7f", "x-API-KEY\x7f"},
      {"\xc3\xa9-ab", "\xc3\xa9-ab"},
      {"x-a:b", "x-a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.name), c.canonical) << c.name;
}

TEST(HeaderSet, AddSetDeleteAndLookup) {
  HeaderSet h;
  h.Add("x-api-key", "1");
  h.Add("X-API-KEY", "2");
  // Values returns null for an absent name, so it is checked before being dereferenced; Get
  // returns "" instead.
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
