/*
 * Hands out and takes back blocks of 2^order pages within one region by the buddy scheme, and
 * keeps an index of which regions are worth trying for each order. Each order has a free bitmap,
 * where a clear bit is a free block, and an allocated bitmap, where a set bit is a block in use.
 * Allocation splits a larger free block when its own order has none; freeing joins a block with
 * its free buddy and moves up. A free block is recorded at one order only, and the methods keep
 * that true while they split and join. Decoding checks both sets against each other before an
 * allocator is returned.
 */
#include "tree_store/page_store/buddy_allocator.hpp"

#include <bit>
#include <string>

#include "common/invariant.hpp"
#include "tree_store/page_store/base.hpp"
#include "tree_store/page_store/layout.hpp"

namespace lumo {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

common::Unexpected<StoreError> corrupt(const std::string& what) {
  return common::unexpected(StoreError::corrupted("damaged region allocator: " + what));
}

std::string block_text(std::uint32_t page, std::uint8_t order) {
  return "block " + std::to_string(page) + "/" + std::to_string(order);
}

// Doubles every bit of a 32-bit value into a 64-bit one: bit i of `half`
// becomes bits 2i and 2i+1. Used to map a set of blocks of one order onto
// the blocks of the order below.
std::uint64_t spread(std::uint32_t half) {
  // Each step moves the upper half of every group away and masks off the copies left behind, until
  // one zero lies between neighbouring bits. The last line then fills the gaps: 0b101 becomes
  // 0b010001 and finally 0b110011.
  std::uint64_t x = half;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | (x << 2)) & 0x3333333333333333ULL;
  x = (x | (x << 1)) & 0x5555555555555555ULL;
  return x | (x << 1);
}

// One bit per block of `len` blocks, over the words of a bitmap of that length.
using Bits = std::vector<std::uint64_t>;

Bits valid_mask(std::uint32_t len) {
  Bits mask((std::uint64_t{len} + 63) / 64, kAllOnes);
  // For 70 blocks the second word keeps its low 6 bits. A multiple of 64 is left as all ones,
  // since its remainder of 0 would produce an empty mask.
  if (len % 64 != 0) mask.back() = (std::uint64_t{1} << (len % 64)) - 1;
  return mask;
}

// The blocks of the order below covered by `upper` (a set of blocks one order up).
Bits expand(const Bits& upper, std::size_t lower_words) {
  Bits lower(lower_words, 0);
  for (std::size_t w = 0; w < lower_words; ++w) {
    const std::size_t up = w / 2;
    // The lower order can have one block more than twice the upper one, and that block has no
    // parent. With 64 blocks above and 129 below, the third lower word has no upper word to read
    // and stays 0.
    if (up >= upper.size()) break;
    // One upper word covers two lower words: its low 32 bits feed the even one and its high 32
    // bits the odd one.
    lower[w] = spread(static_cast<std::uint32_t>(upper[up] >> (32 * (w % 2))));
  }
  return lower;
}

}  // namespace

RegionPageAllocator::RegionPageAllocator(std::uint32_t num_pages, std::uint32_t capacity) {
  ZENDRA_INVARIANT(capacity >= 1 && num_pages <= capacity, "allocator pages must fit its capacity");
  max_order_ = max_order_for_capacity(capacity);
  for (std::uint8_t o = 0; o <= max_order_; ++o) {
    // The shift drops a remainder too small for a whole block of that order; those pages exist
    // only in the lower orders. The free bitmaps start with nothing available.
    free_.emplace_back(capacity >> o);
    allocated_.emplace_back(capacity >> o, false);
  }
  // Frees the managed pages as the largest blocks that fit. Pages between num_pages and the
  // capacity stay unavailable until resize adds them.
  walk_range(0, num_pages, true);
  len_ = num_pages;
}

std::size_t RegionPageAllocator::serialized_len_for(std::uint32_t capacity) {
  const std::uint8_t max_order = max_order_for_capacity(capacity);
  // Eight fixed bytes, then two 4-byte end offsets per order, one for its free bitmap and one for
  // its allocated bitmap.
  std::size_t total = 8 + 8 * (std::size_t{max_order} + 1);
  for (std::uint8_t o = 0; o <= max_order; ++o) {
    total += LevelBitmap::serialized_len_for(capacity >> o) + FlatBitmap::serialized_len_for(capacity >> o);
  }
  return total;
}

std::uint32_t RegionPageAllocator::header_pages_for(std::uint32_t page_size, std::uint32_t region_max_pages) {
  ZENDRA_INVARIANT(page_size > 0, "page size must be positive");
  const std::uint64_t bytes = serialized_len_for(region_max_pages) + 8;
  // Rounds up to whole pages: 4097 bytes with pages of 4096 take two.
  const std::uint64_t pages = (bytes + page_size - 1) / page_size;
  ZENDRA_INVARIANT(pages <= UINT32_MAX, "region header pages exceed 32 bits");
  return static_cast<std::uint32_t>(pages);
}

std::uint32_t RegionPageAllocator::capacity() const {
  return static_cast<std::uint32_t>(free_[0].leaf().words().size() * 64);
}

// Takes a free block without marking it in allocated_. If order 0 and order 1 are empty and block
// 0 of order 2 is free, the calls climb to order 2, then leave block 1 of order 1 and block 1 of
// order 0 free on the way back and return page 0.
std::optional<std::uint32_t> RegionPageAllocator::alloc_inner(std::uint8_t order) {
  // Ends the climb: when the highest order has no free block either, nothing has been changed and
  // the request fails.
  if (order > max_order_) return std::nullopt;
  LevelBitmap& free = free_[order];
  if (auto index = free.find_first_unset()) {
    free.set(*index);
    return index;
  }
  auto upper = alloc_inner(static_cast<std::uint8_t>(order + 1));
  if (!upper) return std::nullopt;
  // Split: the lower half is the result, the upper half becomes free.
  free.clear(2 * *upper + 1);
  return 2 * *upper;
}

std::optional<std::uint32_t> RegionPageAllocator::alloc(std::uint8_t order) {
  auto index = alloc_inner(order);
  // Only the block finally handed out is marked, not the larger blocks split on the way to it, so
  // free can demand the exact page and order.
  if (index) allocated_[order].set(*index);
  return index;
}

// Joins upwards for as long as the buddy is free too. Freeing page 0 while page 1 and block 1 of
// order 1 are free takes both of those out of their bitmaps and continues at block 0 of order 2.
void RegionPageAllocator::free_inner(std::uint32_t page, std::uint8_t order) {
  while (order < max_order_) {
    // Buddies differ only in the lowest bit of their index, so this works from either half.
    const std::uint32_t buddy = page ^ 1;
    LevelBitmap& free = free_[order];
    // A buddy past the bitmap's end (a capacity that is not a power of two)
    // is never free.
    if (buddy >= free.len() || free.get(buddy)) {
      free.clear(page);
      return;
    }
    // The buddy stops being a free block of its own because the joined block now covers it;
    // leaving it free would offer the same pages at two orders.
    free.set(buddy);
    page >>= 1;
    ++order;
  }
  // A block of the highest order has nothing to join with.
  free_[max_order_].clear(page);
}

common::Result<void, StoreError> RegionPageAllocator::check_block(std::uint32_t page, std::uint8_t order) const {
  // Comes first because order is the index into allocated_ in the next test.
  if (order > max_order_) {
    return corrupt(block_text(page, order) + " has an order above the maximum " + std::to_string(max_order_));
  }
  // The second test looks at the block's end, computed in 64 bits. With 5 pages, block 2 of order
  // 1 covers pages 4 and 5 and is refused although it starts inside.
  if (page >= allocated_[order].len() || ((std::uint64_t{page} + 1) << order) > len_) {
    return corrupt(block_text(page, order) + " lies beyond the " + std::to_string(len_) + " pages of the region");
  }
  return {};
}

common::Result<void, StoreError> RegionPageAllocator::free(std::uint32_t page, std::uint8_t order) {
  ZENDRA_TRY(check_block(page, order));
  // The bit is tested at the given order alone, so a block cannot be freed in halves or as part of
  // a larger one, and a second free of the same block is an error.
  if (!allocated_[order].get(page)) return corrupt("freeing " + block_text(page, order) + ", which is not allocated");
  allocated_[order].clear(page);
  free_inner(page, order);
  return {};
}

// Removes one particular block from the free set, splitting a larger one if needed, and tells
// whether it could. A set bit means only that the block is not free at this order, so the search
// goes on upwards.
bool RegionPageAllocator::take_out_of_free(std::uint32_t page, std::uint8_t order) {
  if (order > max_order_ || page >= free_[order].len()) return false;
  LevelBitmap& free = free_[order];
  if (!free.get(page)) {
    free.set(page);
    return true;
  }
  // The block may lie inside a larger free block: take the parent out and
  // give back the half that is not wanted. Nothing changes unless the
  // parent could be taken.
  if (order == max_order_) return false;
  // Taking page 5 out of free block 1 of order 2, which covers pages 4 to 7, reaches that block
  // through block 2 of order 1. On the way back block 3 of order 1 and page 4 become free, and
  // page 5 remains taken.
  if (!take_out_of_free(page >> 1, static_cast<std::uint8_t>(order + 1))) return false;
  free.clear(page ^ 1);
  return true;
}

common::Result<void, StoreError> RegionPageAllocator::record_alloc(std::uint32_t page, std::uint8_t order) {
  ZENDRA_TRY(check_block(page, order));
  // Repair reaches a page once per reference to it; the same block twice is
  // the same claim.
  if (allocated_[order].get(page)) return {};
  // No free block contains the whole request here, so some of it belongs to another block. The
  // failed attempt leaves the free bitmaps as they were.
  if (!take_out_of_free(page, order)) {
    return corrupt(block_text(page, order) + " overlaps a block already in use");
  }
  allocated_[order].set(page);
  return {};
}

// Covers the pages from `from` up to but not including `to` with aligned blocks and frees or
// removes each. With a high enough maximum order, 5 to 12 becomes page 5, then 6 and 7 as order 1,
// then 8 to 11 as order 2.
void RegionPageAllocator::walk_range(std::uint32_t from, std::uint32_t to, bool make_free) {
  std::uint64_t p = from;
  const std::uint64_t target = to;
  auto apply = [&](std::uint8_t order) {
    const auto index = static_cast<std::uint32_t>(p >> order);
    if (make_free) {
      free_inner(index, order);
    } else {
      ZENDRA_INVARIANT(take_out_of_free(index, order), "shrinking a region whose tail is not free");
    }
    p += std::uint64_t{1} << order;
  };
  // First the aligned blocks that p's alignment allows, then the largest
  // blocks that still fit, down to single pages.
  while (p != 0) {
    // The trailing zeros of p give the largest order that may start there. Page 0 has no such
    // limit and goes straight to the second loop.
    const auto order = static_cast<std::uint8_t>(std::countr_zero(p));
    if (order >= max_order_ || p + (std::uint64_t{1} << order) > target) break;
    apply(order);
  }
  // When the first loop stops, p is aligned for any block that still fits, so going down through
  // the orders never starts a block off its boundary.
  for (int o = max_order_; o >= 0; --o) {
    const auto order = static_cast<std::uint8_t>(o);
    while (p + (std::uint64_t{1} << order) <= target) apply(order);
  }
  ZENDRA_INVARIANT(p == target, "allocator range walk missed its target");
}

void RegionPageAllocator::resize(std::uint32_t new_len) {
  ZENDRA_INVARIANT(new_len <= bitmap_capacity(), "assertion failed: new_size <= self.capacity()");
  // Freed pages join with free buddies before the old end, so growth can produce blocks larger
  // than the added range.
  if (new_len > len_) walk_range(len_, new_len, true);
  // The tail must be free. A free block that crosses the new end is split, and its lower part
  // stays available.
  if (new_len < len_) walk_range(new_len, len_, false);
  len_ = new_len;
}

std::optional<std::uint8_t> RegionPageAllocator::free_order_containing(std::uint32_t page) const {
  for (std::uint32_t o = 0; o <= max_order_; ++o) {
    const std::uint32_t index = page >> o;
    // Once the index falls past the whole blocks of one order it does so for the higher orders
    // too, so the search can stop.
    if (index >= free_[o].len()) return std::nullopt;
    if (!free_[o].get(index)) return static_cast<std::uint8_t>(o);
  }
  return std::nullopt;
}

std::uint32_t RegionPageAllocator::trailing_free_pages() const {
  std::uint32_t total = 0;
  // Signed, so that stepping below page 0 gives -1 and ends the loop. An empty region starts at -1
  // and yields 0.
  std::int64_t page = static_cast<std::int64_t>(len_) - 1;
  while (page >= 0) {
    const auto order = free_order_containing(static_cast<std::uint32_t>(page));
    if (!order) break;
    total += std::uint32_t{1} << *order;
    // Moves to the page just before the free block. With 12 pages, blocks 8 to 11 and 6 to 7 free
    // and page 5 in use, the walk visits pages 11, 7 and 5 and returns 6.
    page = static_cast<std::int64_t>((static_cast<std::uint64_t>(page) >> *order) << *order) - 1;
  }
  return total;
}

std::optional<std::uint8_t> RegionPageAllocator::highest_free_order() const {
  // Goes from the top down, so the first order with a clear bit is the answer; a region without
  // free blocks yields no value.
  for (int o = max_order_; o >= 0; --o) {
    if (free_[o].any_unset()) return static_cast<std::uint8_t>(o);
  }
  return std::nullopt;
}

std::size_t RegionPageAllocator::serialized_len() const { return serialized_len_for(bitmap_capacity()); }

std::vector<std::uint8_t> RegionPageAllocator::to_bytes() const {
  const std::size_t orders = std::size_t{max_order_} + 1;
  // Byte 0 is the maximum order, bytes 1 to 3 stay zero and bytes 4 to 7 hold the page count. The
  // end offsets start at byte 8.
  std::vector<std::uint8_t> out(8 + 8 * orders, 0);
  out.reserve(serialized_len());
  out[0] = max_order_;
  store_le32(out.data() + 4, len_);
  std::size_t slot = 0;
  auto record_end = [&] {
    // Offsets count from the start of the buffer and are stored after each bitmap, through a fresh
    // out.data(), since appending may move the bytes.
    store_le32(out.data() + 8 + 4 * slot, static_cast<std::uint32_t>(out.size()));
    ++slot;
  };
  // The free bitmaps of all orders come before the allocated ones; from_bytes tells the two kinds
  // apart by this position alone.
  for (const LevelBitmap& free : free_) {
    free.write_to(out);
    record_end();
  }
  for (const FlatBitmap& allocated : allocated_) {
    allocated.write_to(out);
    record_end();
  }
  return out;
}

common::Result<RegionPageAllocator, StoreError> RegionPageAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return corrupt("allocator of " + std::to_string(bytes.size()) + " bytes");
  RegionPageAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = load_le32(bytes.data() + 4);
  // The order comes from a single byte, so it is bounded before it sets the size of the offset
  // table.
  if (a.max_order_ > kMaxPageOrder) return corrupt("maximum order " + std::to_string(a.max_order_));
  const std::size_t orders = std::size_t{a.max_order_} + 1;
  const std::uint64_t table_end = 8 + 8 * orders;
  if (table_end > bytes.size()) return corrupt("offset table runs past its bytes");
  std::uint64_t begin = table_end;
  for (std::size_t i = 0; i < 2 * orders; ++i) {
    const std::uint64_t end = load_le32(bytes.data() + 8 + 4 * i);
    if (end < begin || end > bytes.size()) return corrupt("end offsets out of order");
    const auto slice = bytes.subspan(begin, end - begin);
    if (i < orders) {
      auto bitmap = LevelBitmap::from_bytes(slice);
      if (!bitmap) return common::unexpected(std::move(bitmap).error());
      a.free_.push_back(std::move(bitmap).value());
    } else {
      auto bitmap = FlatBitmap::from_bytes(slice);
      if (!bitmap) return common::unexpected(std::move(bitmap).error());
      a.allocated_.push_back(std::move(bitmap).value());
    }
    begin = end;
  }
  if (begin != bytes.size()) return corrupt("allocator followed by stray bytes");

  // Sizes: order o holds capacity >> o blocks, and the maximum order is the
  // one such a capacity gets.
  const std::uint32_t capacity = a.free_[0].len();
  if (capacity == 0) return corrupt("capacity 0");
  // Later shifts and lookups derive block counts from the capacity, so the stored order must be
  // the one the constructor would pick.
  if (a.max_order_ != max_order_for_capacity(capacity)) {
    return corrupt("maximum order " + std::to_string(a.max_order_) + " for capacity " + std::to_string(capacity));
  }
  if (a.len_ > capacity) return corrupt(std::to_string(a.len_) + " pages exceed capacity " + std::to_string(capacity));
  for (std::size_t o = 0; o < orders; ++o) {
    if (a.free_[o].len() != (capacity >> o) || a.allocated_[o].len() != (capacity >> o)) {
      return corrupt("bitmap lengths of order " + std::to_string(o) + " do not fit capacity " +
                     std::to_string(capacity));
    }
  }

  // State: every free block inside the managed pages, and no block (free or
  // allocated) inside another one, so nothing can be handed out twice.
  Bits covered_by_free;  // blocks of this order inside a free block of a higher order
  Bits covered_by_allocated;
  // Goes from the highest order down, so that when an order is checked, the blocks above it that
  // cover its pages are already known.
  for (int o = static_cast<int>(a.max_order_); o >= 0; --o) {
    const std::uint32_t blocks = capacity >> o;
    const Bits valid = valid_mask(blocks);
    const auto& free_words = a.free_[o].leaf().words();
    const auto& allocated_words = a.allocated_[o].words();
    if (static_cast<std::size_t>(o) == a.max_order_) {
      covered_by_free.assign(valid.size(), 0);
      covered_by_allocated.assign(valid.size(), 0);
    }
    // A block only partly inside does not count: 13 pages hold 3 blocks of order 2, and the one
    // covering pages 12 to 15 is outside.
    const std::uint32_t managed_blocks = a.len_ >> o;  // blocks wholly inside len
    Bits free(valid.size());
    Bits allocated(valid.size());
    for (std::size_t w = 0; w < valid.size(); ++w) {
      // Turns the inverted free bits into a plain set of free blocks. The mask drops the padding,
      // which matters for the allocated words because the flat form does not check it.
      free[w] = ~free_words[w] & valid[w];
      allocated[w] = allocated_words[w] & valid[w];
      const std::uint64_t first = std::uint64_t{w} * 64;
      std::uint64_t outside = 0;
      if (first + 64 <= managed_blocks) {
        outside = 0;
      } else if (first >= managed_blocks) {
        outside = kAllOnes;
      } else {
        // The boundary falls inside this word, so the shift is between 1 and 63.
        outside = kAllOnes << (managed_blocks - first);
      }
      if (free[w] & outside) return corrupt("free block of order " + std::to_string(o) + " beyond the managed pages");
      const std::uint64_t taken = covered_by_free[w] | covered_by_allocated[w];
      if (free[w] & taken) return corrupt("free block of order " + std::to_string(o) + " overlaps another block");
      if (allocated[w] & taken) {
        return corrupt("allocated block of order " + std::to_string(o) + " overlaps another block");
      }
      if (free[w] & allocated[w]) return corrupt("block of order " + std::to_string(o) + " both free and allocated");
    }
    if (o == 0) break;
    const std::size_t lower_words = (std::uint64_t{capacity >> (o - 1)} + 63) / 64;
    // This order is added only after its own checks, otherwise each block would appear to overlap
    // itself.
    for (std::size_t w = 0; w < valid.size(); ++w) {
      covered_by_free[w] |= free[w];
      covered_by_allocated[w] |= allocated[w];
    }
    // One block covers two of the order below, so the sets are doubled and resized to that order's
    // word count.
    covered_by_free = expand(covered_by_free, lower_words);
    covered_by_allocated = expand(covered_by_allocated, lower_words);
  }
  return a;
}

// New bitmaps have every bit set, so no region is a candidate until it is marked.
RegionFreeIndex::RegionFreeIndex(std::uint32_t num_regions) : trackers_(kOrders, LevelBitmap(num_regions)) {}

void RegionFreeIndex::mark_may_have_free(std::uint32_t region, std::uint8_t up_to_order) {
  // A free block can be split for any smaller request, so a region with one of order 3 is a
  // candidate for orders 0 to 3. Orders above the tracked range are ignored.
  for (std::uint32_t o = 0; o <= up_to_order && o < kOrders; ++o) trackers_[o].clear(region);
}

void RegionFreeIndex::mark_full_from(std::uint32_t region, std::uint8_t order) {
  // A region that cannot supply this order cannot supply a larger one either; its bits for smaller
  // orders are left alone.
  for (std::uint32_t o = order; o < kOrders; ++o) trackers_[o].set(region);
}

std::optional<std::uint32_t> RegionFreeIndex::first_candidate(std::uint8_t order) const {
  ZENDRA_INVARIANT(order < kOrders, "free index order above 20");
  // Returns the lowest-numbered region not marked full for this order.
  return trackers_[order].find_first_unset();
}

std::size_t RegionFreeIndex::serialized_len_for(std::uint32_t num_regions) {
  return 8 + kOrders * LevelBitmap::serialized_len_for(num_regions);
}

std::size_t RegionFreeIndex::serialized_len() const { return serialized_len_for(capacity()); }

std::vector<std::uint8_t> RegionFreeIndex::to_bytes() const {
  ZENDRA_INVARIANT(trackers_.size() == kOrders, "free index must have 21 orders");
  std::vector<std::uint8_t> out(8, 0);
  out.reserve(serialized_len());
  store_le32(out.data(), kOrders);
  // One size serves all the bitmaps because each tracks the same number of regions; from_bytes
  // finds them by multiplying it.
  store_le32(out.data() + 4, static_cast<std::uint32_t>(trackers_[0].serialized_len()));
  for (const LevelBitmap& tracker : trackers_) tracker.write_to(out);
  return out;
}

common::Result<RegionFreeIndex, StoreError> RegionFreeIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  auto damaged = [](const std::string& what) {
    return common::unexpected(StoreError::corrupted("damaged region tracker: " + what));
  };
  if (bytes.size() < 8) return damaged(std::to_string(bytes.size()) + " bytes");
  const std::uint32_t orders = load_le32(bytes.data());
  const std::uint64_t each = load_le32(bytes.data() + 4);
  if (orders != kOrders) return damaged(std::to_string(orders) + " orders instead of 21");
  // The product is taken in 64 bits so that a large stored size cannot wrap. Bytes after the last
  // bitmap are accepted, unlike in the allocator form.
  if (8 + std::uint64_t{orders} * each > bytes.size()) return damaged("bitmaps run past the end");
  RegionFreeIndex index;
  for (std::uint32_t o = 0; o < orders; ++o) {
    auto tracker = LevelBitmap::from_bytes(bytes.subspan(8 + o * each, each));
    if (!tracker) return common::unexpected(std::move(tracker).error());
    // Equal lengths let a region number be valid for all orders once it is valid for the first,
    // which also supplies the length to compare with.
    if (o > 0 && tracker->len() != index.trackers_[0].len()) return damaged("orders track different region counts");
    index.trackers_.push_back(std::move(tracker).value());
  }
  return index;
}

}  // namespace lumo
