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
