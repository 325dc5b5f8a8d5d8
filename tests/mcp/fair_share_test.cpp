#include "mcp/fair_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zrv::mcp {
namespace {

// Up to its share a credential takes what is free; past it, only while a share stays free.
TEST(FairShare, AdmitsUpToAShareAndPastItOnlyWhileAShareStaysFree) {
  const struct {
    size_t held, used, wanted, capacity, share;
    bool admitted;
  } cases[] = {
      {0, 0, 1, 8, 2, true},   // within its share
      {1, 7, 1, 8, 2, true},   // the last slot, within its share
      {2, 2, 1, 8, 2, true},   // past its share, two slots stay free
      {5, 5, 1, 8, 2, true},   // ... and up to capacity minus a share
      {6, 6, 1, 8, 2, false},  // no more: a share stays free for the others
      {0, 8, 1, 8, 2, false},  // full
      {0, 0, 9, 8, 2, false},  // more than there is
      {3, 3, 1, 4, 4, true},   // a share as large as the capacity: no other bound
      {0, 0, 0, 8, 2, true},   // nothing wanted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FairShareAdmits(c.held, c.used, c.wanted, c.capacity, c.share), c.admitted)
        << c.held << " " << c.used << " " << c.wanted;
  }
}

TEST(FairShare, HoldsGiveBackWhatTheyTookAndCredentialsAreFingerprints) {
  auto budget = std::make_shared<FairShare>(100, 25);
  auto a = budget->Take(CredentialOf("Bearer a"), 60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Grow(20));  // would leave less than a share free
  EXPECT_FALSE(budget->Take(CredentialOf("Bearer a"), 20));
  auto b = budget->Take(CredentialOf("Bearer b"), 25);  // the share left for others
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->used(), 85u);
  a->Shrink(10);
  EXPECT_EQ(budget->used(), 35u);
  EXPECT_TRUE(a->Grow(40));
  a.reset();
  b.reset();
  EXPECT_EQ(budget->used(), 0u);

  EXPECT_EQ(CredentialOf(""), "none");
  EXPECT_EQ(CredentialOf("Bearer a"), CredentialOf("Bearer a"));
  EXPECT_NE(CredentialOf("Bearer a"), CredentialOf("Bearer b"));
  EXPECT_EQ(CredentialOf("Bearer secret").find("secret"), std::string::npos);
  EXPECT_EQ(CredentialOf("Bearer a").size(), 15u);  // kept inline by a string

  // More credentials in turn than a thread keeps worked out: each stays its own, in any order.
  std::vector<std::string> first;
  for (int i = 0; i < 10; ++i) first.push_back(CredentialOf("Bearer " + std::to_string(i)));
  for (int i = 9; i >= 0; --i) EXPECT_EQ(CredentialOf("Bearer " + std::to_string(i)), first[i]);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::unique(first.begin(), first.end()), first.end());
}

}  // namespace
}  // namespace zrv::mcp
