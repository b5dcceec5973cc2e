// The allocation state of one open database: one `RegionPageAllocator` per
// region of the current layout and the `RegionFreeIndex` over them, and the
// two homes of their bytes inside files of format version 2: the region
// headers and the region-tracker page.
//
// Page ids passed to `free` and `record_alloc` may come from file bytes;
// they are checked against the set (region, range, allocation state) and
// damage is `Corrupted`. The region state read from a file is validated
// against the layout before it is used.
//
// The set does not know the page cache: writing and reading go through the
// two small callables below, which the page store binds to its
// `BufferedPageFile` (a writable cache page, and a direct read past both
// caches).
//
// Thread-safety: a plain value; the page store guards it with its state lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/base.hpp"
#include "tree_store/page_store/buddy_allocator.hpp"
#include "tree_store/page_store/layout.hpp"

namespace lumo {

// Lends out the `length` bytes at `offset` as a writable page of the page
// cache (existing contents kept), lets `fill` change them, and gives the
// page back.
using RegionPageWriter = std::function<common::Result<void, StoreError>(
    std::uint64_t offset, std::uint64_t length, const std::function<void(std::span<std::uint8_t>)>& fill)>;
// Reads `length` bytes at `offset` straight from the backing store.
using RegionPageReader =
    std::function<common::Result<std::vector<std::uint8_t>, StoreError>(std::uint64_t offset, std::uint64_t length)>;

inline constexpr std::uint8_t kRegionHeaderVersion = 1;

// Region header, at the start of a region's header pages:
//   OFFSET  SIZE  MEANING
//   0       1     region header version, always 1
//   1       3     reserved; not written
//   4       4     M: length of the allocator bytes (unsigned 32-bit)
//   8       M     the RegionPageAllocator bytes of this region
//   8 + M   rest  not written
void write_region_header(std::span<std::uint8_t> header_pages, const RegionPageAllocator& allocator);
common::Result<RegionPageAllocator, StoreError> read_region_header(std::span<const std::uint8_t> header_pages);

class AllocatorSet {
 public:
  // Free-index trackers hold at least this many regions.
  static constexpr std::uint32_t kMinTrackedRegions = 1000;

  // Every page of the layout free.
  explicit AllocatorSet(const FileLayout& layout);
  AllocatorSet(RegionFreeIndex free_index, std::vector<RegionPageAllocator> region_allocators);

  const RegionFreeIndex& free_index() const { return free_index_; }
  RegionFreeIndex& free_index() { return free_index_; }
  const std::vector<RegionPageAllocator>& region_allocators() const { return allocators_; }
  std::vector<RegionPageAllocator>& region_allocators() { return allocators_; }
  std::uint32_t num_regions() const { return static_cast<std::uint32_t>(allocators_.size()); }

  // Brings the allocators and the index to a new layout (growth, shrink).
  void resize_to(const FileLayout& layout);
  // A free block of `order`, or none when no region has one.
  std::optional<PageId> allocate(std::uint8_t order);
  // Takes a block back and marks its region in the index for orders
  // 0..order. `Corrupted` when the block is outside the set or not allocated.
  common::Result<void, StoreError> free(PageId page);
  // Marks a block in use (repair); the free index does not change.
  common::Result<void, StoreError> record_alloc(PageId page);
  // True when the block exists and is free as a whole.
  bool is_free(PageId page) const {
    return page.region < num_regions() && allocators_[page.region].is_free(page.index, page.order);
  }
  bool is_allocated(PageId page) const;

  // Length of the region-tracker bytes of this set.
  std::size_t region_tracker_len() const { return free_index_.serialized_len(); }

  // Writes the region-tracker page and every region's header pages through
  // the page cache. Nothing is flushed. Invariant: one allocator per region
  // of `layout`, and the tracker form fits its page.
  common::Result<void, StoreError> write_region_state(const RegionPageWriter& writer, const FileLayout& layout,
                                                      PageId region_tracker) const;
  // Reads and validates the region-tracker page and every region header of a
  // format-2 file.
  static common::Result<AllocatorSet, StoreError> read_region_state(const RegionPageReader& reader,
                                                                    const FileLayout& layout, PageId region_tracker);

  bool operator==(const AllocatorSet&) const = default;

 private:
  common::Result<RegionPageAllocator*, StoreError> allocator_for(PageId page);

  RegionFreeIndex free_index_;
  std::vector<RegionPageAllocator> allocators_;
};

}  // namespace lumo
