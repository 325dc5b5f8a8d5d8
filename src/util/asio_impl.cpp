// Asio's compiled parts, built once for the whole program: every file is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION, so Asio's headers only declare these functions.

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)

#include <sys/mman.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <cstddef>
#include <mutex>
#include <new>

// The reactor keeps one record per socket it serves, and once a socket closes it keeps the record
// for the next socket instead of freeing it: its pool of records only grows, to the most sockets
// ever open at once. Taken from the heap one at a time, each record lands between the memory of
// the connection it came with; when the connections close, their memory is freed around the
// records, and every page that holds a record stays resident. After 10,000 event streams had
// closed, that kept about 40 MB that the allocator could not give back. Here the records come
// from blocks of their own, mapped apart from the heap, so the heap around them can be returned.
namespace zrv::util {
namespace {

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;

class DescriptorSlab {
 public:
  static DescriptorSlab& Get() {
    static auto& slab = *new DescriptorSlab();  // reactors may outlive static destruction
    return slab;
  }

  // Room for one record; a block freed when its last record is.
  void* Allocate() {
    std::lock_guard lock(mu_);
    if (current_ == nullptr || current_->used == kPerBlock) {
      void* block = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      current_ = static_cast<Block*>(block);
      current_->used = 0;
      current_->live = 0;
    }
    Slot& slot = current_->slots[current_->used++];
    ++current_->live;
    slot.block = current_;
    return slot.storage;
  }

  void Free(void* p) {
    auto* slot = reinterpret_cast<Slot*>(static_cast<std::byte*>(p) - offsetof(Slot, storage));
    std::lock_guard lock(mu_);
    Block* block = slot->block;
    if (--block->live > 0) return;
    if (block == current_) current_ = nullptr;
    ::munmap(block, sizeof(Block));
  }

 private:
  // Blocks are mapped apart from the heap, and only the pages in use are resident.
  static constexpr size_t kPerBlock = 2048;
  struct Block;
  struct Slot {
    Block* block;
    alignas(DescriptorState) std::byte storage[sizeof(DescriptorState)];
  };
  struct Block {
    size_t used;  // slots handed out, in order
    size_t live;  // of those, not yet freed
    Slot slots[kPerBlock];
  };

  std::mutex mu_;
  Block* current_ = nullptr;
};

}  // namespace
}  // namespace zrv::util

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* p = zrv::util::DescriptorSlab::Get().Allocate();
  try {
    return new (p) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    zrv::util::DescriptorSlab::Get().Free(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  zrv::util::DescriptorSlab::Get().Free(o);
}

}  // namespace boost::asio::detail

#endif  // BOOST_ASIO_HAS_EPOLL

#include <boost/asio/impl/src.hpp>
