/*
 * Empties a thread's block lists, directly or through a hook that may be null.
 */
#include "util/block_cache.h"

namespace zrv::util {

void (*gReleaseThreadBlocks)() = nullptr;
const CAllocator* gCAllocator = nullptr;

void ReleaseThreadBlocks() {
  if (gReleaseThreadBlocks != nullptr) gReleaseThreadBlocks();
}

void BlockCache::ReleaseAll(void (*release)(void*)) {
  for (size_t cls = 0; cls < kClasses; ++cls) {
    while (void* block = Take(cls)) release(block);
  }
}

}  // namespace zrv::util
