// The program's operator new and delete: small blocks go through a per-thread BlockCache in front
// of malloc. Linked into zrv-mcp alone, and not into sanitized builds, whose runtimes supply
// their own. Over-aligned blocks keep the library's operators.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/block_cache.h"

namespace {

using zrv::util::BlockCache;

constinit thread_local BlockCache cache;

// Empties the thread's cache as the thread ends; made on the first block the thread keeps.
struct CacheCloser {
  ~CacheCloser() { cache.Close(std::free); }
};

bool Keep(size_t cls, void* block) {
  static thread_local CacheCloser closer;
  (void)closer;
  return cache.Give(cls, block);
}

[[maybe_unused]] const bool kReleaseSet = [] {
  zrv::util::gReleaseThreadBlocks = [] { cache.ReleaseAll(std::free); };
  return true;
}();

// A kept block for `size` bytes, or one from malloc; null when memory is refused.
void* TryAllocate(size_t size) noexcept {
  if (size <= BlockCache::kMaxSize) {
    const size_t cls = BlockCache::ClassOf(size);
    if (void* block = cache.Take(cls)) return block;
    size = BlockCache::SizeOf(cls);
  }
  return std::malloc(size);
}

void* Allocate(size_t size) {
  for (;;) {
    if (void* block = TryAllocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  const size_t cls = BlockCache::ClassOfUsable(::malloc_usable_size(block));
  if (cls != 0 && Keep(cls, block)) return;
  std::free(block);
}

void Release(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (size <= BlockCache::kMaxSize && Keep(BlockCache::ClassOf(size), block)) return;
  std::free(block);
}

// The C functions over the same cache (malloc's is TryAllocate): null for memory refused.
void CFree(void* block) { Release(block); }

void* CRealloc(void* block, size_t size) { return std::realloc(block, size); }

char* CStrdup(const char* text) {
  const size_t size = std::strlen(text) + 1;
  void* copy = TryAllocate(size);
  return copy == nullptr ? nullptr : static_cast<char*>(std::memcpy(copy, text, size));
}

void* CCalloc(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  void* block = TryAllocate(count * size);
  return block == nullptr ? nullptr : std::memset(block, 0, count * size);
}

constexpr zrv::util::CAllocator kCAllocator{TryAllocate, CFree, CRealloc, CStrdup, CCalloc};

[[maybe_unused]] const bool kCAllocatorSet = [] {
  zrv::util::gCAllocator = &kCAllocator;
  return true;
}();

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t size) noexcept { Release(block, size); }
void operator delete[](void* block, size_t size) noexcept { Release(block, size); }
