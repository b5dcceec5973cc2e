#include "tree_store/page_store/page_pool.hpp"

#include <sys/mman.h>

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace lumo {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kBlocksPerChunk = kChunkBytes / PagePool::kBlockBytes;

// A freed block of a large page, kept for the next page of its size.
struct Kept {
  void* block = nullptr;
  std::size_t bytes = 0;
};

struct Pool {
  std::mutex lock;
  std::vector<void*> free;
  std::size_t blocks = 0;  // in all chunks
  // The most recently freed large blocks, oldest first.
  std::array<Kept, PagePool::kKeptLargeBlocks> kept{};
  std::size_t kept_count = 0;
};

Pool& pool() {
  // Never destroyed: buffers may be dropped by static destructors.
  static Pool* instance = new Pool();
  return *instance;
}

#if defined(__SANITIZE_ADDRESS__)
#define LUMO_POOL_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_POOL_PAGES 0
#endif
#endif
#ifndef LUMO_POOL_PAGES
#define LUMO_POOL_PAGES 1
#endif

// AddressSanitizer builds keep every buffer a separate allocation, so that
// a use after release is still caught.
bool pooled(std::size_t bytes) {
  return LUMO_POOL_PAGES && bytes > PagePool::kSmallestPooled && bytes <= PagePool::kBlockBytes;
}

bool keepable(std::size_t bytes) {
  return LUMO_POOL_PAGES && bytes >= PagePool::kSmallestKept && bytes <= PagePool::kLargestKept;
}

// A kept block of exactly `bytes`, taken out of the pool; null when there is
// none.
void* take_kept(Pool& p, std::size_t bytes) {
  std::lock_guard guard(p.lock);
  for (std::size_t i = p.kept_count; i-- > 0;) {
    if (p.kept[i].bytes != bytes) continue;
    void* block = p.kept[i].block;
    for (std::size_t j = i + 1; j < p.kept_count; ++j) p.kept[j - 1] = p.kept[j];
    p.kept[--p.kept_count] = Kept{};
    return block;
  }
  return nullptr;
}

// Keeps `block`; returns the block that leaves to make room (the oldest),
// or null.
void* keep(Pool& p, void* block, std::size_t bytes) {
  std::lock_guard guard(p.lock);
  Kept gone{};
  if (p.kept_count == p.kept.size()) {
    gone = p.kept[0];
    for (std::size_t j = 1; j < p.kept_count; ++j) p.kept[j - 1] = p.kept[j];
    --p.kept_count;
  }
  p.kept[p.kept_count++] = Kept{block, bytes};
  return gone.block;
}

// A new chunk cut into blocks; all but the first go to the free list (the
// caller holds the lock). Null when the kernel has no memory.
void* new_chunk(Pool& p) {
  void* chunk = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) return nullptr;
  // Advice only: without huge pages the chunk works the same.
  (void)::madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
  auto* bytes = static_cast<std::byte*>(chunk);
  p.blocks += kBlocksPerChunk;
  p.free.reserve(p.blocks);
  for (std::size_t i = kBlocksPerChunk; i-- > 1;) p.free.push_back(bytes + i * PagePool::kBlockBytes);
  return bytes;
}

}  // namespace

bool PagePool::pooling() noexcept { return LUMO_POOL_PAGES != 0; }

void* PagePool::allocate(std::size_t bytes) {
  if (keepable(bytes)) {
    if (void* block = take_kept(pool(), bytes)) return block;
    return ::operator new(bytes);
  }
  if (!pooled(bytes)) return ::operator new(bytes);
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  if (!p.free.empty()) {
    void* block = p.free.back();
    p.free.pop_back();
    return block;
  }
  void* block = new_chunk(p);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void PagePool::release(void* block, std::size_t bytes) noexcept {
  if (keepable(bytes)) {
    // Freed outside the lock: giving memory back to the kernel takes a while.
    ::operator delete(keep(pool(), block, bytes));
    return;
  }
  if (!pooled(bytes)) {
    ::operator delete(block);
    return;
  }
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  // The free list has room reserved for every block of every chunk.
  p.free.push_back(block);
}

}  // namespace lumo
