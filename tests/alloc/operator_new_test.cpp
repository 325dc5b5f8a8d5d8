// The program's own operator new and delete (src/operator_new.cpp), linked into this test alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/block_cache.h"

namespace {

// Blocks of many sizes, alive together, freed with and without their size and allocated again:
// no two live blocks overlap and each holds what was written into it.
TEST(OperatorNew, LiveBlocksNeverShareMemory) {
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> sizes(0, 5000);
  struct Live {
    unsigned char* block;
    size_t size;
    unsigned char mark;
  };
  std::vector<Live> live;
  auto check = [](const Live& l) {
    for (size_t i = 0; i < l.size; ++i) {
      if (l.block[i] != l.mark) return false;
    }
    return true;
  };
  for (int round = 0; round < 20000; ++round) {
    if (!live.empty() && random() % 3 == 0) {
      const size_t at = random() % live.size();
      ASSERT_TRUE(check(live[at])) << "a block changed while alive";
      if (random() % 2 == 0) {
        ::operator delete(live[at].block, live[at].size);
      } else {
        ::operator delete(live[at].block);
      }
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    const size_t size = sizes(random);
    auto* block = static_cast<unsigned char*>(::operator new(size));
    const auto mark = static_cast<unsigned char>(round);
    std::memset(block, mark, size);
    live.push_back({block, size, mark});
  }
  for (const Live& l : live) {
    EXPECT_TRUE(check(l));
    ::operator delete(l.block);
  }
}

// Blocks made on one thread and freed on another, by threads that then end (which empties their
// caches; the leak check of the sanitized build sees anything lost).
TEST(OperatorNew, BlocksMoveBetweenThreadsThatEnd) {
  std::vector<std::unique_ptr<std::string>> made(2000);
  std::thread maker([&] {
    for (size_t i = 0; i < made.size(); ++i) {
      made[i] = std::make_unique<std::string>(i % 300, 'x');
    }
  });
  maker.join();
  std::thread freer([&] {
    for (auto& s : made) s.reset();
    // And reuses what it kept.
    std::vector<std::string> again;
    for (size_t i = 0; i < 500; ++i) again.emplace_back(i % 300, 'y');
    for (size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], std::string(i % 300, 'y'));
  });
  freer.join();
}

// With memory refused, the new handler is called, and without one bad_alloc is thrown.
TEST(OperatorNew, RefusedMemoryCallsTheNewHandlerThenThrows) {
  static int calls = 0;
  std::set_new_handler([] {
    ++calls;
    std::set_new_handler(nullptr);
  });
  EXPECT_THROW((void)::operator new(static_cast<size_t>(-1) / 2), std::bad_alloc);
  EXPECT_EQ(calls, 1);
  void* nothrow = ::operator new(static_cast<size_t>(-1) / 2, std::nothrow);
  EXPECT_EQ(nothrow, nullptr);
}

// The C functions handed to libcurl keep malloc's promises, on blocks they recycle and on blocks
// of malloc itself.
TEST(OperatorNew, CAllocatorKeepsTheCFunctionsPromises) {
  const zrv::util::CAllocator* c = zrv::util::gCAllocator;
  ASSERT_NE(c, nullptr);
  for (size_t size : {0, 1, 24, 100, 4088, 5000}) {
    // calloc zeroes a block that was just used and kept.
    void* used = c->malloc(size);
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xab, size);
    c->free(used);
    auto* zeroed = static_cast<unsigned char*>(c->calloc(1, size));
    ASSERT_NE(zeroed, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(zeroed[i], 0) << size << " at " << i;
    c->free(zeroed);
  }
  // strdup copies; realloc keeps the text as the block grows past the cached sizes and shrinks.
  char* text = c->strdup("platform");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "platform");
  text = static_cast<char*>(c->realloc(text, 10000));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "platform");
  text = static_cast<char*>(c->realloc(text, 16));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "platform");
  c->free(text);
  // Either side frees the other's blocks.
  c->free(std::malloc(40));
  std::free(c->malloc(40));
  c->free(nullptr);
  // Memory refused is null, not an exception; so is a calloc whose size overflows.
  EXPECT_EQ(c->malloc(static_cast<size_t>(-1) / 2), nullptr);
  EXPECT_EQ(c->calloc(static_cast<size_t>(-1) / 2, 4), nullptr);
}

}  // namespace
