/*
 * Checks case-insensitive comparison and the hiding of URL passwords against tables of inputs and
 * expected results; a failing row prints its input and the rows after it still run.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zrv::util {
namespace {

TEST(EqualFold, FoldsASCIILettersOnly) {
  using namespace std::string_view_literals;
  // The row with NUL bytes needs the sv suffix: a plain literal would end at the NUL and compare
  // only "a" with "A".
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

// The password runs from the user part's first colon to the last @ before the path, so
// "u:se:cr@et@h" becomes "u:***@h"; an @ in the path or query masks nothing.
TEST(MaskURLPassword, MasksThePasswordOfAnyUserPart) {
  const struct {
    std::string_view url, shown;
  } cases[] = {
      {"https://u:secret@h:8443/api", "https://u:***@h:8443/api"},
      {"http://u:se:cr@et@h/x?y=z", "http://u:***@h/x?y=z"},
      {"u:secret@h:8443/api/v1", "u:***@h:8443/api/v1"},
      {"//u:secret@h/x", "//u:***@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h:8443/x@y:z", "https://h:8443/x@y:z"},
      {"http://h/x?a=b:c@d", "http://h/x?a=b:c@d"},
      {"no-scheme/api/", "no-scheme/api/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPassword(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace zrv::util
