#include "util/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zrv::util {
namespace {

// A block of each class, allocated as the program's operator new does, has exactly its class's
// size usable, so that a delete without a size files it back under the same class; and every
// request up to the largest fits the class chosen for it.
TEST(BlockCache, ClassesMatchWhatMallocHandsOut) {
  for (size_t cls = 1; cls < BlockCache::kClasses; ++cls) {
    void* block = std::malloc(BlockCache::SizeOf(cls));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(BlockCache::ClassOfUsable(::malloc_usable_size(block)), cls) << cls;
    std::free(block);
  }
  for (size_t size = 0; size <= BlockCache::kMaxSize; ++size) {
    const size_t cls = BlockCache::ClassOf(size);
    ASSERT_GE(cls, 1u);
    ASSERT_LT(cls, BlockCache::kClasses);
    ASSERT_GE(BlockCache::SizeOf(cls), size);
    ASSERT_LE(BlockCache::SizeOf(cls), std::max<size_t>(size, 24) + 15) << "a class too large";
  }
  for (size_t usable : {0ul, 16ul, 23ul, 32ul, 48ul, BlockCache::kMaxSize + 16}) {
    EXPECT_EQ(BlockCache::ClassOfUsable(usable), 0u) << usable;
  }
}

TEST(BlockCache, KeepsBlocksUpToItsLimitsAndHandsThemOutOnce) {
  BlockCache cache;
  std::vector<void*> blocks;
  const size_t cls = BlockCache::ClassOf(100);
  for (size_t i = 0; i < BlockCache::kPerClass + 5; ++i) {
    void* block = std::malloc(BlockCache::SizeOf(cls));
    if (!cache.Give(cls, block)) {
      EXPECT_GE(i, BlockCache::kPerClass) << "refused before the class was full";
      std::free(block);
      continue;
    }
    blocks.push_back(block);
  }
  EXPECT_EQ(blocks.size(), BlockCache::kPerClass);
  EXPECT_EQ(cache.bytes(), BlockCache::kPerClass * BlockCache::SizeOf(cls));
  EXPECT_EQ(cache.Take(cls + 1), nullptr) << "another class has nothing";

  // Last in, first out, each block once.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) EXPECT_EQ(cache.Take(cls), *it);
  EXPECT_EQ(cache.Take(cls), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
  for (void* block : blocks) std::free(block);

  // The byte limit holds across classes: the largest classes, filled in turn, reach it.
  size_t keptBytes = 0;
  bool refused = false;
  for (size_t c = BlockCache::kClasses - 1; !refused && c > 0; --c) {
    for (size_t i = 0; i < BlockCache::kPerClass && !refused; ++i) {
      void* block = std::malloc(BlockCache::SizeOf(c));
      if (cache.Give(c, block)) {
        keptBytes += BlockCache::SizeOf(c);
      } else {
        std::free(block);
        refused = true;
        EXPECT_GT(keptBytes + BlockCache::SizeOf(c), BlockCache::kMaxBytes)
            << "refused before the byte limit";
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(cache.bytes(), keptBytes);
  EXPECT_LE(keptBytes, BlockCache::kMaxBytes);

  // Closing hands back what is kept and refuses more.
  cache.Close(std::free);
  EXPECT_EQ(cache.bytes(), 0u);
  void* late = std::malloc(BlockCache::SizeOf(cls));
  EXPECT_FALSE(cache.Give(cls, late));
  std::free(late);
}

}  // namespace
}  // namespace zrv::util
