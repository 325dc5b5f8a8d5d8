#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zrv::util {
namespace {

// Every byte must come from the random source: a byte left unfilled shows up as a position that
// never changes across many ids.
TEST(NewUUIDv4, VersionFourRandomInEveryOtherPosition) {
  constexpr int kIds = 2000;
  std::set<std::string> ids;
  std::set<char> seen[36];
  for (int i = 0; i < kIds; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    ASSERT_TRUE(IsValidUUID(*id)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    for (size_t p = 0; p < id->size(); ++p) seen[p].insert((*id)[p]);
    ids.insert(*std::move(id));
  }
  EXPECT_EQ(ids.size(), size_t{kIds});
  for (size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23 || p == 14) continue;
    EXPECT_EQ(seen[p].size(), p == 19 ? 4u : 16u) << "position " << p;
  }
}

}  // namespace
}  // namespace zrv::util
