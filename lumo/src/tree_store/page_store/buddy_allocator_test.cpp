// The region buddy allocator and the region free index: allocation order,
// merging, repair marking, byte forms, damaged bytes, and a long randomised
// run against a naive per-page model.
#include "tree_store/page_store/buddy_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/random.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {
namespace {

// Only the exact value 1 selects the long run; an unset variable or any other text keeps the short
// one.
bool full_run() {
  const char* full = std::getenv("ZENDRA_FULL");
  return full != nullptr && std::string(full) == "1";
}

// Capacity 8 gives a maximum order of 3, so order 4 lies above it and yields nothing, even apart
// from the region being used up by then.
TEST(RegionPageAllocator, AllocatesLowestBlockThenSplits) {
  RegionPageAllocator a(5, 8);  // free: order 2 at 0, order 0 at 4
  EXPECT_TRUE(a.is_free(0, 2));
  EXPECT_TRUE(a.is_free(4, 0));
  // Page 5 lies inside the capacity but past the 5 managed pages, so it must not count as free.
  EXPECT_FALSE(a.is_free(5, 0));
  // Page 4 comes first because a free block of exactly the wanted order is preferred to splitting.
  // Then the block 0-3 is split: page 0 is handed out, page 1 and the pair 2-3 stay free, and the
  // following calls use them up in that order.
  for (std::uint32_t expected : {4u, 0u, 1u, 2u, 3u}) EXPECT_EQ(a.alloc(0), expected);
  EXPECT_EQ(a.alloc(0), std::nullopt);
  EXPECT_EQ(a.alloc(4), std::nullopt);  // above max_order
}

TEST(RegionPageAllocator, FreeingBothHalvesMerges) {
  RegionPageAllocator a(8, 8);
  const RegionPageAllocator fresh = a;
  const auto first = a.alloc(0);
  const auto second = a.alloc(0);
  ASSERT_EQ(first, 0u);
  ASSERT_EQ(second, 1u);
  // Both pages of this order-1 block are handed out.
  EXPECT_FALSE(a.is_free(0, 1));
  ASSERT_TRUE(a.free(0, 0).has_value());
  // Freeing page 0 alone cannot merge, as its buddy is still taken. Freeing page 1 joins 0-1, then
  // 2-3, then 4-7, back to one order-3 block.
  ASSERT_TRUE(a.free(1, 0).has_value());
  EXPECT_TRUE(a.is_free(0, 3));
  // Equality compares the bitmaps themselves, so a missed merge shows even if the same pages are
  // free.
  EXPECT_EQ(a, fresh);
}

TEST(RegionPageAllocator, SizesOfTheByteForm) {
  const RegionPageAllocator one(1, 1);
  EXPECT_EQ(one.max_order(), 0);
  // 8 bytes of fixed fields, 8 of end offsets, a 20-byte free bitmap and a 12-byte allocated one.
  EXPECT_EQ(one.to_bytes().size(), 48u);
  const RegionPageAllocator big(1u << 20, 1u << 20);
  EXPECT_EQ(big.max_order(), 20);
  EXPECT_EQ(big.to_bytes().size(), 529312u);
  EXPECT_EQ(RegionPageAllocator::serialized_len_for(1u << 20), 529312u);
  // 529312 + 8 bytes fill a little over 129 pages of 4096, rounded up to 130.
  EXPECT_EQ(RegionPageAllocator::header_pages_for(4096, 1u << 20), 130u);
  EXPECT_EQ(*RegionPageAllocator::from_bytes(big.to_bytes()), big);
}

TEST(RegionPageAllocator, ResizeDownAndUpRestoresTheFreeBlocks) {
  RegionPageAllocator a(200, 256);
  ASSERT_TRUE(a.record_alloc(0, 3).has_value());  // pages 0-7
  const RegionPageAllocator before = a;
  // The new end cuts through the free block 32-63, leaving 32-35 and 36 as free blocks. Growing
  // again must merge these back into 32-63 for the final comparison to hold. The removed tail is
  // free, as `resize` requires.
  a.resize(37);
  EXPECT_EQ(a.len(), 37u);
  EXPECT_FALSE(a.is_free(37, 0));
  EXPECT_EQ(a.trailing_free_pages(), 37u - 8u);
  a.resize(200);
  EXPECT_EQ(a, before);
}

TEST(RegionPageAllocator, FreeChecksTheBlock) {
  RegionPageAllocator a(16, 16);
  // Takes pages 0-1 as block 0 of order 1. The numbers passed to `free` are block indexes in units
  // of the order, so index 9 at order 1 means pages 18-19, outside the region.
  ASSERT_EQ(a.alloc(1), 0u);
  struct Case {
    std::uint32_t page;
    std::uint8_t order;
  };
  // Not allocated, outside the region, above the maximum order, and the
  // allocated block's half.
  for (const Case& c : {Case{2, 1}, Case{16, 0}, Case{0, 5}, Case{0, 0}, Case{9, 1}}) {
    const RegionPageAllocator before = a;
    auto freed = a.free(c.page, c.order);
    ASSERT_FALSE(freed.has_value()) << c.page << "/" << int(c.order);
    EXPECT_TRUE(freed.error().is<StoreError::Corrupted>());
    // A refused call must leave no partial change behind.
    EXPECT_EQ(a, before);
  }
  EXPECT_TRUE(a.free(0, 1).has_value());
  EXPECT_FALSE(a.free(0, 1).has_value());  // a second free of the same block
}

TEST(RegionPageAllocator, RecordAllocMarksOnceAndRefusesOverlaps) {
  RegionPageAllocator a(16, 16);
  ASSERT_TRUE(a.record_alloc(2, 1).has_value());  // block 2 of order 1: pages 4-5
  EXPECT_FALSE(a.is_free(4, 0));
  EXPECT_TRUE(a.is_free(3, 1));  // pages 6-7
  EXPECT_TRUE(a.is_free(0, 2));  // pages 0-3
  const RegionPageAllocator marked = a;
  ASSERT_TRUE(a.record_alloc(2, 1).has_value());  // the same block again
  EXPECT_EQ(a, marked);
  struct Case {
    std::uint32_t page;
    std::uint8_t order;
  };
  // Inside it, containing it, outside the region, above the maximum order.
  for (const Case& c : {Case{5, 0}, Case{1, 2}, Case{0, 4}, Case{16, 0}, Case{0, 9}}) {
    auto recorded = a.record_alloc(c.page, c.order);
    ASSERT_FALSE(recorded.has_value()) << c.page << "/" << int(c.order);
    EXPECT_TRUE(recorded.error().is<StoreError::Corrupted>());
    EXPECT_EQ(a, marked);
  }
  // Every other page can still be handed out exactly once.
  std::vector<std::uint32_t> got;
  while (auto page = a.alloc(0)) got.push_back(*page);
  // 16 pages less the 2 marked ones.
  EXPECT_EQ(got.size(), 14u);
}

// A naive model: one owner per page (0 = free) and the list of live blocks.
struct Model {
  std::uint32_t capacity;
  std::uint32_t len;
  // Holds one entry per page of the capacity, not of `len`, so growing needs no resizing; entries
  // past `len` stay 0.
  std::vector<int> owner;
  std::map<int, std::pair<std::uint32_t, std::uint8_t>> blocks;  // id -> (index, order)
  // Starts at 1 because owner 0 means free.
  int next_id = 1;

  // The check against `len` must come first: entries past it also read 0. With `len` 5, block 1 of
  // order 2 covers pages 4-7 and is refused although no page has an owner.
  bool block_free(std::uint32_t index, std::uint8_t order) const {
    const std::uint64_t first = std::uint64_t{index} << order;
    const std::uint64_t end = first + (std::uint64_t{1} << order);
    if (end > len) return false;
    for (std::uint64_t p = first; p < end; ++p) {
      if (owner[p] != 0) return false;
    }
    return true;
  }
  // Tries only aligned blocks that end within `len`. With `len` 5 and order 1 these are 0-1 and
  // 2-3.
  bool any_free_block(std::uint8_t order) const {
    for (std::uint32_t i = 0; (std::uint64_t{i + 1} << order) <= len; ++i) {
      if (block_free(i, order)) return true;
    }
    return false;
  }
  // Overwrites owners without looking, so callers first establish that the block is free.
  void take(std::uint32_t index, std::uint8_t order) {
    const int id = next_id++;
    for (std::uint64_t p = std::uint64_t{index} << order; p < (std::uint64_t{index + 1} << order); ++p) owner[p] = id;
    blocks[id] = {index, order};
  }
  // `id` must be live, since looking up an unknown one would insert an empty entry. The pair is
  // copied out before the entry is erased.
  void give_back(int id) {
    const auto [index, order] = blocks[id];
    for (std::uint64_t p = std::uint64_t{index} << order; p < (std::uint64_t{index + 1} << order); ++p) owner[p] = 0;
    blocks.erase(id);
  }
  // One past the last owned page, or 0 when nothing is taken; also the smallest length a shrink
  // may use.
  std::uint32_t used_end() const {
    for (std::uint32_t p = len; p > 0; --p) {
      if (owner[p - 1] != 0) return p;
    }
    return 0;
  }
  std::uint32_t trailing_free() const { return len - used_end(); }
};

TEST(RegionPageAllocator, AgreesWithANaivePageModel) {
  const int operations = full_run() ? 100000 : 10000;
  constexpr std::uint32_t kCapacity = 512;
  // The fixed seed makes a failing operation number reproducible.
  common::SeededRandom random(20240601);
  RegionPageAllocator a(300, kCapacity);
  Model model{kCapacity, 300, std::vector<int>(kCapacity, 0), {}};
  // Mostly small orders, so that many blocks coexist; one draw in four spans orders 0 to 9, where
  // order 9 is the whole 512-page region.
  auto random_order = [&] {
    return static_cast<std::uint8_t>(random.below(4) == 0 ? random.below(10) : random.below(3));
  };

  for (int op = 0; op < operations; ++op) {
    const auto kind = random.below(10);
    if (kind < 4) {
      const std::uint8_t order = random_order();
      const auto page = a.alloc(order);
      // With buddies always merged, an aligned free run of 2^order pages
      // exists exactly when the allocator can hand out a block.
      ASSERT_EQ(page.has_value(), model.any_free_block(order)) << "op " << op;
      if (page) {
        ASSERT_TRUE(model.block_free(*page, order)) << "op " << op << ": overlapping block";
        model.take(*page, order);
      }
    } else if (kind < 7) {
      if (model.blocks.empty()) continue;
      auto it = model.blocks.begin();
      std::advance(it, static_cast<long>(random.below(model.blocks.size())));
      const auto [index, order] = it->second;
      ASSERT_TRUE(a.free(index, order).has_value()) << "op " << op;
      model.give_back(it->first);
    } else if (kind < 9) {
      const std::uint8_t order = random_order();
      // Drawn from the whole capacity, so blocks beyond the managed pages are tried too and must
      // be refused.
      const auto index = static_cast<std::uint32_t>(random.below(kCapacity >> order));
      bool same = false;
      for (const auto& [id, block] : model.blocks) same = same || block == std::make_pair(index, order);
      // Marking a live block again succeeds although its pages are not free.
      const bool expect_ok = same || model.block_free(index, order);
      const RegionPageAllocator before = a;
      auto recorded = a.record_alloc(index, order);
      ASSERT_EQ(recorded.has_value(), expect_ok) << "op " << op;
      if (!recorded) {
        ASSERT_EQ(a, before);
      } else if (!same) {
        model.take(index, order);
      }
    } else {
      // Shrink only over a free tail, as the page store does.
      const std::uint32_t low = model.used_end();
      const auto new_len = static_cast<std::uint32_t>(low + random.below(kCapacity - low + 1));
      a.resize(new_len);
      model.len = new_len;
    }
    ASSERT_EQ(a.len(), model.len);
    // The whole-state checks run only on some operations.
    if (op % 97 == 0) {
      ASSERT_EQ(a.trailing_free_pages(), model.trailing_free()) << "op " << op;
      auto back = RegionPageAllocator::from_bytes(a.to_bytes());
      ASSERT_TRUE(back.has_value()) << "op " << op << ": " << back.error().text();
      ASSERT_EQ(*back, a);
    }
  }
  // Giving every block back merges everything into the fresh state.
  while (!model.blocks.empty()) {
    const auto [index, order] = model.blocks.begin()->second;
    ASSERT_TRUE(a.free(index, order).has_value());
    model.give_back(model.blocks.begin()->first);
  }
  // The length is whatever the last resize left, not the initial 300.
  EXPECT_EQ(a, RegionPageAllocator(model.len, kCapacity));
}

TEST(RegionPageAllocator, DamagedBytesAreCorruption) {
  // Capacity 8, 5 pages: max_order 3; offsets table from 8 to 40; free
  // level bitmaps of 20 bytes each (leaf word at +12) from 40; allocated
  // flat bitmaps of 12 bytes each (word at +4) from 120.
  RegionPageAllocator a(5, 8);
  // Leaves pages 0-3 free as one order-2 block and page 4 allocated; the damage cases build on
  // this state.
  ASSERT_EQ(a.alloc(0), 4u);
  const auto good = a.to_bytes();
  ASSERT_EQ(good.size(), 168u);
  ASSERT_TRUE(RegionPageAllocator::from_bytes(good).has_value());
  auto free_word = [](int order) { return std::size_t(40 + 20 * order + 12); };
  auto allocated_word = [](int order) { return std::size_t(120 + 12 * order + 4); };
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    int width;
  };
  // Each case patches one field of the good bytes. Length 3 cuts the free block 0-3; clearing free
  // bit 1 puts page 1 inside that block, and clearing bit 4 frees the allocated page 4. Allocated
  // bit 0 of order 2 claims the free pages 0-3, and bit 2 of order 1 claims 4-5 over page 4. The
  // last end offset, 169, exceeds the 168 bytes; a first end of 30 falls before the bitmaps start
  // at 40.
  const Case cases[] = {
      {"maximum order above 20", 0, 21, 1},
      {"maximum order not the capacity's", 0, 2, 1},
      {"more pages than capacity", 4, 9, 4},
      {"free block past the managed pages", 4, 3, 4},
      {"free block inside a free block", free_word(0), 0xFFFFFFFFFFFFFFFDULL, 8},
      {"allocated block that is free", allocated_word(2), 1, 8},
      {"allocated block inside an allocated block", allocated_word(1), 0b100, 8},
      {"allocated page that is also free", free_word(0), 0xFFFFFFFFFFFFFFEFULL, 8},
      {"end offset past the end", 8 + 4 * 7, 169, 4},
      {"end offsets backwards", 8, 30, 4},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    if (c.width == 1) {
      bytes[c.offset] = static_cast<std::uint8_t>(c.value);
    } else if (c.width == 4) {
      store_le32(&bytes[c.offset], static_cast<std::uint32_t>(c.value));
    } else {
      store_le64(&bytes[c.offset], c.value);
    }
    auto decoded = RegionPageAllocator::from_bytes(bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_TRUE(decoded.error().is<StoreError::Corrupted>()) << c.what;
  }
  // Tries each proper prefix, from empty to one byte short.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(RegionPageAllocator::from_bytes(std::span(good).first(len)).has_value()) << len;
  }
}

// A new index has every bit set, so it offers no region. The first mark opens orders 0 to 20 for
// region 3 and the second closes 5 to 20, leaving 4 as the highest order that finds it.
TEST(RegionFreeIndex, ByteFormAndDamage) {
  RegionFreeIndex index(1000);
  index.mark_may_have_free(3, 20);
  index.mark_full_from(3, 5);
  EXPECT_EQ(index.first_candidate(4), 3u);
  EXPECT_EQ(index.first_candidate(5), std::nullopt);
  const auto bytes = index.to_bytes();
  // 8 + 21 × 156 bytes.
  EXPECT_EQ(bytes.size(), 3284u);
  EXPECT_EQ(RegionFreeIndex::serialized_len_for(1000), 3284u);
  EXPECT_EQ(*RegionFreeIndex::from_bytes(bytes), index);

  auto with_tail = bytes;
  with_tail.resize(4096, 0xAB);  // the form sits at the start of a page
  EXPECT_EQ(*RegionFreeIndex::from_bytes(with_tail), index);

  auto orders = bytes;
  store_le32(&orders[0], 20);
  EXPECT_FALSE(RegionFreeIndex::from_bytes(orders).has_value());
  auto length = bytes;
  // One more than the true 156, so the 21 bitmaps would need more bytes than are present.
  store_le32(&length[4], 157);
  EXPECT_FALSE(RegionFreeIndex::from_bytes(length).has_value());
  // 21 times this length does not fit in 32 bits.
  store_le32(&length[4], 0xFFFFFFFF);
  EXPECT_FALSE(RegionFreeIndex::from_bytes(length).has_value());
  EXPECT_FALSE(RegionFreeIndex::from_bytes(std::span(bytes).first(3283)).has_value());
}

}  // namespace
}  // namespace lumo
