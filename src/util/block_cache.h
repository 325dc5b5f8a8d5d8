#pragma once

#include <cstddef>
#include <cstdint>

namespace zrv::util {

// A thread's lists of freed small blocks, kept for the next allocation of their size instead of
// going back to malloc at once. A tool call allocates and frees some hundred and fifty small
// blocks, many of them alive together; malloc's own per-thread cache holds seven blocks of a size
// and none over 1 KB, so most of them went through its slower paths, and those over 1 KB made it
// sort and merge its free lists. Here a size class holds up to `kPerClass` blocks, and a thread
// keeps at most `kMaxBytes` in all, so that what it holds stays small beside the heap.
//
// Class c holds blocks of 16c + 8 bytes (24 to 4,088): the sizes malloc hands out whole on
// x86-64, so that a block's usable size names its class. Not thread-safe: one per thread.
class BlockCache {
 public:
  static constexpr size_t kClasses = 256;
  static constexpr size_t kMaxSize = 16 * (kClasses - 1) + 8;
  // Enough for some thirty tool calls in flight on one thread. With 32 blocks and 128 KB, 64
  // clients over two loops spilled back to malloc, whose bins and consolidation then took a
  // tenth of the process's time.
  static constexpr size_t kPerClass = 64;
  static constexpr size_t kMaxBytes = 512 * 1024;

  // The class whose blocks fit `size` bytes (at most kMaxSize), and the size of its blocks.
  static constexpr size_t ClassOf(size_t size) { return size <= 24 ? 1 : (size - 8 + 15) / 16; }
  static constexpr size_t SizeOf(size_t cls) { return 16 * cls + 8; }
  // The class that a block of `usable` bytes (malloc_usable_size) can serve, or 0 when none.
  static constexpr size_t ClassOfUsable(size_t usable) {
    return usable <= kMaxSize && usable >= 24 && usable % 16 == 8 ? (usable - 8) / 16 : 0;
  }

  // A kept block of class `cls`, or null.
  void* Take(size_t cls) {
    void* block = head_[cls];
    if (block != nullptr) {
      head_[cls] = *static_cast<void**>(block);
      --count_[cls];
      bytes_ -= SizeOf(cls);
    }
    return block;
  }

  // Keeps a block of class `cls` (at least SizeOf(cls) usable bytes); false when it is full or
  // closed, and the caller frees the block itself.
  bool Give(size_t cls, void* block) {
    if (closed_ || count_[cls] >= kPerClass || bytes_ + SizeOf(cls) > kMaxBytes) return false;
    *static_cast<void**>(block) = head_[cls];
    head_[cls] = block;
    ++count_[cls];
    bytes_ += SizeOf(cls);
    return true;
  }

  // Hands every kept block to `release`.
  void ReleaseAll(void (*release)(void*));
  // ReleaseAll, and keeps none from then on (the thread is ending).
  void Close(void (*release)(void*)) {
    closed_ = true;
    ReleaseAll(release);
  }

  size_t bytes() const { return bytes_; }

 private:
  void* head_[kClasses] = {};
  uint16_t count_[kClasses] = {};
  size_t bytes_ = 0;
  bool closed_ = false;
};

// Frees the blocks that the calling thread keeps, so that a trim of the heaps can return their
// pages; nothing when the program's operator new keeps none (sanitized builds, tests).
void ReleaseThreadBlocks();

// Set by the program's operator new to its ReleaseThreadBlocks.
extern void (*gReleaseThreadBlocks)();

// The C allocation functions over the same per-thread caches, for a library that takes its own
// (libcurl). Their blocks are malloc's: any of them may be freed with free(), and free here may
// take any block from malloc.
struct CAllocator {
  void* (*malloc)(size_t size);
  void (*free)(void* block);
  void* (*realloc)(void* block, size_t size);
  char* (*strdup)(const char* text);
  void* (*calloc)(size_t count, size_t size);
};

// Set by the program's operator new; null when it keeps no cache (sanitized builds, tests).
extern const CAllocator* gCAllocator;

}  // namespace zrv::util
