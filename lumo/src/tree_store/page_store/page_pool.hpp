// PagePool: where page buffers get their memory.
//
// Every page the cache holds is one allocation of the same size (the page
// plus the shared count in front of it), made and dropped at a high rate
// while a transaction runs or a reader misses the cache. The pool carves
// such blocks out of 2 MiB chunks, asks the kernel for huge pages behind
// them, and keeps dropped blocks on a free list for the next page, so that
// the general-purpose allocator and one page fault per 4 KiB stay off the
// hot path. Blocks of other sizes go to the general allocator.
//
// The pool only grows: its size is the largest number of buffers alive at
// once, which the cache budgets bound. It lives for the whole process.
//
// Blocks of a large page (1 MiB to 2 MiB and its count: a value just under
// or over a large message) come from the kernel and go back to it when freed
// (the broker sets the allocator so), and each new one is faulted in and
// zeroed a 4 KiB page at a time: for a page that holds one value and is
// written once per change of the value, that costs many times the copy of
// the value. The pool keeps the last `kKeptLargeBlocks` such blocks freed
// (at most 4 MiB and their counts) for the next page of the same size; an
// older one goes back when a newer one is kept.
//
// Thread-safety: `allocate` and `release` may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace lumo {

class PagePool {
 public:
  // The block size the pool serves; larger or smaller requests are not
  // pooled.
  static constexpr std::size_t kBlockBytes = 4096 + 128;
  static constexpr std::size_t kSmallestPooled = 4096;
  // Large blocks kept once freed, and the sizes kept.
  static constexpr std::size_t kKeptLargeBlocks = 2;
  static constexpr std::size_t kSmallestKept = std::size_t{1} << 20;
  static constexpr std::size_t kLargestKept = (std::size_t{2} << 20) + 128;

  // False in AddressSanitizer builds, where every buffer is an allocation
  // of its own.
  static bool pooling() noexcept;

  static void* allocate(std::size_t bytes);
  static void release(void* block, std::size_t bytes) noexcept;
};

// An allocator over the pool, for `std::allocate_shared_for_overwrite`.
template <typename T>
struct PagePoolAllocator {
  using value_type = T;
  PagePoolAllocator() = default;
  template <typename U>
  PagePoolAllocator(const PagePoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(PagePool::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { PagePool::release(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PagePoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace lumo
