// Asio's compiled parts, built once for the whole program: every file is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION, so Asio's headers only declare these functions.

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <cstddef>
#include <mutex>
#include <new>
#include <unordered_map>

#include "asio_records.h"

namespace boost::asio::detail {
// Defined below: keeps or retires a closed record.
template <>
void object_pool<epoll_reactor::descriptor_state>::free(epoll_reactor::descriptor_state* o);
}  // namespace boost::asio::detail

// The reactor keeps one record per socket it serves. Once a socket closes, Asio keeps its record
// for the next socket instead of freeing it, because the loop may still hold an event for it:
// an event taken from epoll becomes an operation queued on the loop, and it points at the record.
// Its pool of records would only grow, to the most sockets ever open at once (1.7 MB after
// 10,000 event streams had closed).
//
// Here a loop that runs on one thread (concurrency hint 1, as every loop of a serve run) keeps
// a few closed records for reuse and frees the rest once that is safe: the loop runs its queue
// in order, so an operation queued behind the close runs after every event that was taken from
// epoll before it; and a closed socket gives no further events. That operation frees what was
// closed before it was queued. (A socket that another process still holds open stays in epoll
// after it is closed here; this process never shares its sockets.)
//
// The records come from page-sized blocks of their own, mapped apart from the heap: taken from
// the heap one at a time, each record would land between the memory of the connection it came
// with, and every page holding a record that lives on would stay resident.
namespace zrv::util {
namespace {

using boost::asio::detail::epoll_reactor;
using DescriptorState = epoll_reactor::descriptor_state;
using Operation = boost::asio::detail::scheduler_operation;
using Pool = boost::asio::detail::object_pool<DescriptorState>;

// Closed records a one-thread loop keeps for its next sockets.
constexpr size_t kKeptPerLoop = 64;

class DescriptorSlab {
 public:
  struct Block;
  struct Slot {
    Block* block;
    Slot* next;    // in a list of records to free
    size_t depth;  // on a pool's free list: the records from this one to the end of the list
    alignas(DescriptorState) std::byte storage[sizeof(DescriptorState)];
  };

  static DescriptorSlab& Get() {
    static auto& slab = *new DescriptorSlab();  // reactors may outlive static destruction
    return slab;
  }

  static Slot* SlotOf(void* record) {
    return reinterpret_cast<Slot*>(static_cast<std::byte*>(record) - offsetof(Slot, storage));
  }

  // Room for one record; a block is unmapped when its last record is freed.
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
    ASAN_UNPOISON_MEMORY_REGION(&slot, sizeof(Slot));
    ++current_->live;
    ++held_;
    slot.block = current_;
    return slot.storage;
  }

  void Free(void* p) {
    Slot* slot = SlotOf(p);
    std::lock_guard lock(mu_);
    --held_;
    Block* block = slot->block;
    ASAN_POISON_MEMORY_REGION(slot, sizeof(Slot));
    if (--block->live > 0) return;
    if (block == current_) current_ = nullptr;
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(Block));  // the pages may be mapped again for others
    ::munmap(block, sizeof(Block));
  }

  size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  // Takes closed records of a one-thread loop to free once the loop has run past every event
  // taken for them. Called with the reactor's lock on its pool held.
  void Retire(Pool* pool, epoll_reactor* reactor, DescriptorState* record);

  // Whether this thread is handing records back to their pool, which then keeps them all.
  static bool Returning() { return returning_; }

 private:
  class Reclaim;

  // A loop with a reclaim operation queued: the records closed since it was.
  struct Retired {
    Pool* pool;
    Slot* waiting = nullptr;
  };

  void Queue(Pool* pool, epoll_reactor* reactor, Slot* records);
  static void Destroy(Slot* records);
  static void ReturnTo(Pool* pool, Slot* records);

  static constexpr size_t kBlockBytes = 4096;
  static constexpr size_t kPerBlock = (kBlockBytes - 2 * sizeof(size_t)) / sizeof(Slot);
  static_assert(kPerBlock > 0);

 public:
  struct Block {
    size_t used;  // slots handed out, in order
    size_t live;  // of those, not yet freed
    Slot slots[kPerBlock];
  };

 private:
  std::mutex mu_;
  Block* current_ = nullptr;
  size_t held_ = 0;
  // Loops with a reclaim operation queued; records closed meanwhile wait for the next one.
  std::unordered_map<epoll_reactor*, Retired> retiring_;
  static inline thread_local bool returning_ = false;
};

// Frees the records closed before it was queued, once it runs: after every operation queued
// before it. Then it queues the next batch, if more were closed meanwhile.
//
// When the loop shuts down, it is destroyed instead of run, and hands its records back to the
// reactor's pool, which frees them with the reactor. Sockets may outlive the shutdown: the
// reactor's shutdown closes out every record it holds through this same path (so the open
// sockets' records end up here too), and a socket destroyed later still reads its record.
// (The loop's queue is emptied as the loop shuts down, while the reactor still exists; nothing
// queues a reclaim after that, as the reactor frees no record once it is shut down.)
class DescriptorSlab::Reclaim : public Operation {
 public:
  Reclaim(Pool* pool, epoll_reactor* reactor, Slot* records)
      : Operation(&Reclaim::Done), pool_(pool), reactor_(reactor), records_(records) {}

 private:
  static void Done(void* owner, Operation* base, const boost::system::error_code&, std::size_t) {
    auto* self = static_cast<Reclaim*>(base);
    Pool* pool = self->pool_;
    epoll_reactor* reactor = self->reactor_;
    if (owner != nullptr) {
      Destroy(self->records_);
    } else {
      ReturnTo(pool, self->records_);
    }
    delete self;
    DescriptorSlab& slab = Get();
    Slot* next = nullptr;
    {
      std::lock_guard lock(slab.mu_);
      auto it = slab.retiring_.find(reactor);
      next = it->second.waiting;
      if (next == nullptr) {
        slab.retiring_.erase(it);
      } else {
        it->second.waiting = nullptr;
      }
    }
    if (next != nullptr) slab.Queue(pool, reactor, next);
  }

  Pool* pool_;
  epoll_reactor* reactor_;
  Slot* records_;
};

void DescriptorSlab::Retire(Pool* pool, epoll_reactor* reactor, DescriptorState* record) {
  Slot* slot = SlotOf(record);
  {
    std::lock_guard lock(mu_);
    auto [it, first] = retiring_.try_emplace(reactor, Retired{pool});
    if (!first) {
      slot->next = it->second.waiting;
      it->second.waiting = slot;
      return;
    }
  }
  slot->next = nullptr;
  Queue(pool, reactor, slot);
}

void DescriptorSlab::Queue(Pool* pool, epoll_reactor* reactor, Slot* records) {
  auto* op = new (std::nothrow) Reclaim(pool, reactor, records);
  if (op == nullptr) std::terminate();
  reactor->post_immediate_completion(op, false);
}

void DescriptorSlab::Destroy(Slot* records) {
  while (records != nullptr) {
    Slot* next = records->next;
    std::launder(reinterpret_cast<DescriptorState*>(records->storage))->~DescriptorState();
    Get().Free(records->storage);
    records = next;
  }
}

}  // namespace

void DescriptorSlab::ReturnTo(Pool* pool, Slot* records) {
  returning_ = true;
  while (records != nullptr) {
    Slot* next = records->next;
    pool->free(std::launder(reinterpret_cast<DescriptorState*>(records->storage)));
    records = next;
  }
  returning_ = false;
}

size_t SocketRecordsHeld() { return DescriptorSlab::Get().Held(); }

}  // namespace zrv::util

namespace boost::asio::detail {

// The loop a record belongs to. The pool's access class is the one friend of the record that
// can be given more members: this one reads the record's reactor.
template <>
epoll_reactor* object_pool_access::create<epoll_reactor, epoll_reactor::descriptor_state*>(
    epoll_reactor::descriptor_state* record) {
  return record->reactor_;
}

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

// Unlinks a closed record from the live list, as Asio's pool does, and keeps it for the next
// socket; past the few a one-thread loop keeps, it is retired to be freed instead.
template <>
void object_pool<epoll_reactor::descriptor_state>::free(epoll_reactor::descriptor_state* o) {
  using Slab = zrv::util::DescriptorSlab;
  if (live_list_ == o) live_list_ = object_pool_access::next(o);
  if (object_pool_access::prev(o)) {
    object_pool_access::next(object_pool_access::prev(o)) = object_pool_access::next(o);
  }
  if (object_pool_access::next(o)) {
    object_pool_access::prev(object_pool_access::next(o)) = object_pool_access::prev(o);
  }
  object_pool_access::prev(o) = nullptr;

  const size_t kept = free_list_ ? Slab::SlotOf(free_list_)->depth : 0;
  if (kept >= zrv::util::kKeptPerLoop && !Slab::Returning()) {
    epoll_reactor* reactor =
        object_pool_access::create<epoll_reactor, epoll_reactor::descriptor_state*>(o);
    if (use_service<scheduler>(reactor->context()).concurrency_hint() == 1) {
      object_pool_access::next(o) = nullptr;
      Slab::Get().Retire(this, reactor, o);
      return;
    }
  }
  object_pool_access::next(o) = free_list_;
  Slab::SlotOf(o)->depth = kept + 1;
  free_list_ = o;
}

}  // namespace boost::asio::detail

#endif  // BOOST_ASIO_HAS_EPOLL

#include <boost/asio/impl/src.hpp>
