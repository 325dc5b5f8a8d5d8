#include "util/strings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zrv::util {
namespace {

TEST(EqualFold, FoldsASCIILettersOnly) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"ZZ", "zz", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Bytes that differ by the letter-case bit but are not letters stay different.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC1", "\xE1", false},  // Latin-1 "Á" and "á": only ASCII folds
      {"\xC1", "\xC1", true},
      {"a\0b"sv, "A\0B"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

}  // namespace
}  // namespace zrv::util
