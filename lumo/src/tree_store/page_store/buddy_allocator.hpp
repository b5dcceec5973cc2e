// The buddy allocator of one region and the per-order index of regions.
//
// `RegionPageAllocator` hands out blocks of 2^order pages of one region
// (order 0 to at most 20). Per order it keeps a free `LevelBitmap` (clear bit
// i: the block of 2^order pages starting at page i·2^order is free as a
// whole at this order) and an allocated `FlatBitmap` (set bit i: that block
// is handed out). The bitmaps of order o hold capacity >> o bits, capacity
// being the region's maximum data pages; `len` pages are managed.
//
// `RegionFreeIndex` holds, per order 0 to 20, one bit per region: clear when
// the region may hold a free block of that order. It is a hint; allocation
// re-checks the region.
//
// Both are stored as byte forms (allocator-state table, region headers and
// region-tracker page). `from_bytes` validates them completely, including
// that the free blocks lie inside the managed pages, never overlap one
// another and never overlap an allocated block, so a decoded allocator can
// never hand out a page twice or outside its region. Damage is `Corrupted`.
//
// Operations on blocks that came from the file (`free`, `record_alloc`)
// check them and report `Corrupted`; the other preconditions are invariants
// of the page store.
//
// Thread-safety: plain values; the page store guards them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/bitmap.hpp"

namespace lumo {

class RegionPageAllocator {
 public:
  // `num_pages` free pages out of `capacity` (1 <= capacity, num_pages <= capacity).
  RegionPageAllocator(std::uint32_t num_pages, std::uint32_t capacity);

  // Header pages a region needs: enough for the bytes of an allocator of
  // `region_max_pages` pages plus 8 bytes.
  static std::uint32_t header_pages_for(std::uint32_t page_size, std::uint32_t region_max_pages);
  // Length of the byte form of an allocator of `capacity` pages.
  static std::size_t serialized_len_for(std::uint32_t capacity);

  std::uint32_t len() const { return len_; }
  std::uint8_t max_order() const { return max_order_; }
  // The order-0 leaf level's words × 64.
  std::uint32_t capacity() const;
  // The order-0 bitmap length: the capacity the allocator was built with.
  std::uint32_t bitmap_capacity() const { return free_[0].len(); }

  // A free block of exactly `order`: the lowest one, else the lower half of
  // a split block of a higher order. None when there is none.
  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Returns a block handed out before and merges it with free buddies.
  // `Corrupted` when the block is outside the region or not allocated.
  common::Result<void, StoreError> free(std::uint32_t page, std::uint8_t order);
  // Marks a block allocated whatever was handed out (repair). Marking the
  // same block again does nothing; a block that overlaps another taken block
  // or lies outside the managed pages is `Corrupted`.
  common::Result<void, StoreError> record_alloc(std::uint32_t page, std::uint8_t order);
  // Grows or shrinks the managed pages. Invariant: new_len <= bitmap_capacity()
  // and, when shrinking, the removed tail is free.
  void resize(std::uint32_t new_len);

  // True when the block is free as a whole (inside a free block of its
  // order or a higher one). Inline, as `is_allocated`: the page store asks
  // about every page it remembers each time it places a single page.
  bool is_free(std::uint32_t page, std::uint8_t order) const {
    // A block handed out lies in no free block: one look instead of one per
    // order above it.
    if (is_allocated(page, order)) return false;
    for (std::uint32_t o = order; o <= max_order_; ++o) {
      const std::uint32_t index = page >> (o - order);
      if (index >= free_[o].len()) return false;
      if (!free_[o].get(index)) return true;
    }
    return false;
  }
  bool is_allocated(std::uint32_t page, std::uint8_t order) const {
    return order <= max_order_ && page < allocated_[order].len() && allocated_[order].get(page);
  }
  // The smallest order whose free block contains `page`, if any.
  std::optional<std::uint8_t> free_order_containing(std::uint32_t page) const;
  // Free pages at the end of the managed pages, counted block by block from
  // the last page downwards.
  std::uint32_t trailing_free_pages() const;
  // The highest order with any free block.
  std::optional<std::uint8_t> highest_free_order() const;

  std::size_t serialized_len() const;
  //   OFFSET           SIZE                MEANING
  //   0                1                   max_order
  //   1                3                   zero
  //   4                4                   len: managed pages (unsigned 32-bit)
  //   8                8 × (max_order+1)   end offsets (unsigned 32-bit, from the start of
  //                                        this form): the free bitmaps of orders 0 to
  //                                        max_order, then the allocated bitmaps
  //   16 + 8×max_order rest                free LevelBitmap bytes of orders 0..max_order,
  //                                        then allocated FlatBitmap bytes of orders
  //                                        0..max_order, back to back
  std::vector<std::uint8_t> to_bytes() const;
  static common::Result<RegionPageAllocator, StoreError> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const RegionPageAllocator&) const = default;

 private:
  RegionPageAllocator() = default;
  std::optional<std::uint32_t> alloc_inner(std::uint8_t order);
  // Takes a free block out of the free bitmaps, splitting the free block
  // that holds it. False when the block is not free as a whole.
  bool take_out_of_free(std::uint32_t page, std::uint8_t order);
  void free_inner(std::uint32_t page, std::uint8_t order);
  // Frees (grow) or takes out (shrink) the pages [from, to) block by block.
  void walk_range(std::uint32_t from, std::uint32_t to, bool make_free);
  common::Result<void, StoreError> check_block(std::uint32_t page, std::uint8_t order) const;

  std::uint8_t max_order_ = 0;
  std::uint32_t len_ = 0;
  std::vector<LevelBitmap> free_;
  std::vector<FlatBitmap> allocated_;
};

class RegionFreeIndex {
 public:
  static constexpr std::uint32_t kOrders = 21;

  RegionFreeIndex() = default;
  // Every order tracks `num_regions` regions; every bit set.
  explicit RegionFreeIndex(std::uint32_t num_regions);

  std::vector<LevelBitmap>& order_trackers() { return trackers_; }
  const std::vector<LevelBitmap>& order_trackers() const { return trackers_; }
  // Regions each tracker can hold.
  std::uint32_t capacity() const { return trackers_.empty() ? 0 : trackers_[0].len(); }

  // Region `region` may hold free blocks of orders 0..order.
  void mark_may_have_free(std::uint32_t region, std::uint8_t up_to_order);
  // Region `region` holds no free block of `order` or any higher order.
  void mark_full_from(std::uint32_t region, std::uint8_t order);
  std::optional<std::uint32_t> first_candidate(std::uint8_t order) const;

  static std::size_t serialized_len_for(std::uint32_t num_regions);
  std::size_t serialized_len() const;
  //   OFFSET  SIZE    MEANING
  //   0       4       number of orders (21)
  //   4       4       L: byte length of one order's LevelBitmap bytes
  //   8       21 × L  the LevelBitmap bytes of orders 0, 1, ..., 20
  std::vector<std::uint8_t> to_bytes() const;
  // Extra bytes after the 21 bitmaps are ignored (the form sits at the start
  // of a page).
  static common::Result<RegionFreeIndex, StoreError> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const RegionFreeIndex&) const = default;

 private:
  std::vector<LevelBitmap> trackers_;
};

}  // namespace lumo
