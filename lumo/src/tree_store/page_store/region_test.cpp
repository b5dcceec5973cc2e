// The allocator set: allocation across regions, following the layout, and
// the region state of format-2 files written and read back.
#include "tree_store/page_store/region.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumo {
namespace {

constexpr std::uint32_t kPage = 512;

// Regions of 64 data pages behind the header pages they need.
FileLayout small_layout(std::uint32_t full_regions, std::uint32_t trailing_pages) {
  const std::uint32_t header = RegionPageAllocator::header_pages_for(kPage, 64);
  std::optional<RegionLayout> trailing;
  if (trailing_pages > 0) trailing = RegionLayout(trailing_pages, header, kPage);
  return FileLayout(RegionLayout(64, header, kPage), full_regions, trailing);
}

// A file in memory behind the two callables the set reads and writes with.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;

  RegionPageWriter writer() {
    return [this](std::uint64_t offset, std::uint64_t length,
                  const std::function<void(std::span<std::uint8_t>)>& fill) -> common::Result<void, StoreError> {
      if (offset + length > bytes.size()) bytes.resize(offset + length);
      fill(std::span(bytes).subspan(offset, length));
      return {};
    };
  }
  RegionPageReader reader() {
    return [this](std::uint64_t offset, std::uint64_t length) -> common::Result<std::vector<std::uint8_t>, StoreError> {
      if (offset + length > bytes.size()) return common::unexpected(StoreError(IoError::unexpected_eof()));
      return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
  }
};

TEST(AllocatorSet, NewSetForAFreshFile) {
  const FileLayout layout = FileLayout::for_usable_size(1048576 + 4096, 1u << 20, 4096);
  AllocatorSet set(layout);
  ASSERT_EQ(set.num_regions(), 1u);
  EXPECT_EQ(set.free_index().capacity(), 1000u);
  for (std::uint8_t o = 0; o <= 20; ++o) EXPECT_EQ(set.free_index().first_candidate(o), 0u) << int(o);
  // 257 pages are one free block of 256 and a single page; the single page
  // is the lowest free block of order 0.
  EXPECT_EQ(set.allocate(0), (PageId{0, 256, 0}));
  EXPECT_EQ(set.allocate(0), (PageId{0, 0, 0}));

  EXPECT_EQ(AllocatorSet(small_layout(1001, 0)).free_index().capacity(), 1001u);
  EXPECT_EQ(AllocatorSet(small_layout(999, 1)).free_index().capacity(), 1000u);
}

TEST(AllocatorSet, SkipsFullRegionsAndMarksThem) {
  AllocatorSet set(small_layout(2, 0));
  // Leave region 0 without any free block of order 3.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(set.allocate(3)->region, 0u);
  EXPECT_FALSE(set.record_alloc(PageId{0, 0, 0}).has_value());  // inside the first order-3 block
  EXPECT_EQ(set.allocate(3), (PageId{1, 0, 3}));
  // Regions of 64 pages are only ever candidates up to order 6.
  for (std::uint8_t o = 3; o <= 6; ++o) EXPECT_EQ(set.free_index().first_candidate(o), 1u) << int(o);
  EXPECT_EQ(set.free_index().first_candidate(7), std::nullopt);
  // Giving back one page of region 0 makes it a candidate for order 0 only.
  ASSERT_TRUE(set.free(PageId{0, 0, 3}).has_value());
  EXPECT_EQ(set.free_index().first_candidate(0), 0u);
  EXPECT_EQ(set.free_index().first_candidate(1), 0u);
  EXPECT_EQ(set.free_index().first_candidate(4), 1u);
}

TEST(AllocatorSet, FreeAndRecordCheckPagesFromTheFile) {
  AllocatorSet set(small_layout(1, 10));
  const PageId page = *set.allocate(1);
  for (PageId bad : {PageId{2, 0, 0}, PageId{1, 10, 0}, PageId{0, 0, 21}, PageId{page.region, page.index, 0}}) {
    auto freed = set.free(bad);
    ASSERT_FALSE(freed.has_value()) << bad.to_string();
    EXPECT_TRUE(freed.error().is<StoreError::Corrupted>());
  }
  EXPECT_TRUE(set.record_alloc(page).has_value());  // marking a block twice is one claim
  EXPECT_FALSE(set.record_alloc(PageId{page.region, page.index * 2 + 1, 0}).has_value());
  EXPECT_TRUE(set.free(page).has_value());
  EXPECT_TRUE(set.is_free(page));
}

TEST(AllocatorSet, FollowsTheLayout) {
  AllocatorSet set(small_layout(0, 20));
  const PageId used = *set.allocate(2);
  // Grow to one full region plus a trailing one: region 0 keeps its
  // allocation and grows, region 1 is new.
  set.resize_to(small_layout(1, 5));
  ASSERT_EQ(set.num_regions(), 2u);
  EXPECT_EQ(set.region_allocators()[0].len(), 64u);
  EXPECT_FALSE(set.is_free(used));
  EXPECT_TRUE(set.is_allocated(used));
  EXPECT_TRUE(set.is_free(PageId{0, 1, 5}));  // pages 32-63
  EXPECT_EQ(set.region_allocators()[1].len(), 5u);
  EXPECT_EQ(set.free_index().first_candidate(5), 0u);

  // Shrink back to one trailing region of 10 pages (over a free tail, as the
  // page store does): region 1 is gone and can no longer be chosen.
  ASSERT_TRUE(set.free(used).has_value());
  set.resize_to(small_layout(0, 10));
  ASSERT_EQ(set.num_regions(), 1u);
  EXPECT_EQ(set.region_allocators()[0].len(), 10u);
  for (int i = 0; i < 20; ++i) {
    const auto page = set.allocate(0);
    if (!page) break;
    EXPECT_EQ(page->region, 0u);
  }

  // Growing past the index's capacity doubles it and keeps its hints.
  AllocatorSet many(small_layout(999, 0));
  many.resize_to(small_layout(1003, 0));
  EXPECT_EQ(many.free_index().capacity(), 2048u);
  EXPECT_EQ(many.free_index().first_candidate(0), 0u);
  for (int i = 0; i < 999 * 64; ++i) ASSERT_TRUE(many.allocate(0).has_value());
  EXPECT_EQ(many.allocate(0)->region, 999u);
}

TEST(AllocatorSet, RegionStateRoundTrips) {
  const FileLayout layout = small_layout(2, 7);
  AllocatorSet set(layout);
  const PageId tracker = *set.allocate(3);  // 4096 bytes hold the tracker form
  ASSERT_TRUE(set.allocate(3).has_value());
  ASSERT_TRUE(set.allocate(0).has_value());
  MemoryFile file;
  file.bytes.assign(layout.len(), 0xEE);  // bytes the state does not own stay as they are
  ASSERT_TRUE(set.write_region_state(file.writer(), layout, tracker).has_value());
  EXPECT_EQ(file.bytes[layout.region_base(1)], 1);
  EXPECT_EQ(file.bytes[layout.region_base(1) + 1], 0xEE);
  auto back = AllocatorSet::read_region_state(file.reader(), layout, tracker);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, set);
}

TEST(AllocatorSet, DamagedRegionStateIsCorruption) {
  const FileLayout layout = small_layout(1, 7);
  AllocatorSet set(layout);
  const PageId tracker = *set.allocate(3);  // 4096 bytes hold the tracker form
  MemoryFile good;
  good.bytes.assign(layout.len(), 0);
  ASSERT_TRUE(set.write_region_state(good.writer(), layout, tracker).has_value());
  const std::uint64_t region1 = layout.region_base(1);
  const PageSpan tracker_span = layout.page_offset(tracker);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"region header version 0", [&](auto& b) { b[region1] = 0; }},
      {"allocator length past the header pages",
       [&](auto& b) {
         store_le32(&b[region1 + 4], static_cast<std::uint32_t>(layout.full_region_layout().data_section_offset()));
       }},
      {"allocator of another size than its region", [&](auto& b) { store_le32(&b[region1 + 8 + 4], 6); }},
      {"tracker with 20 orders", [&](auto& b) { store_le32(&b[tracker_span.offset], 20); }},
      {"tracker bitmaps longer than the page", [&](auto& b) { store_le32(&b[tracker_span.offset + 4], 1000); }},
      {"tracker hint for a region that does not exist",
       [&](auto& b) { store_le64(&b[tracker_span.offset + 8 + 28], ~std::uint64_t{4}); }},
  };
  for (const Case& c : cases) {
    MemoryFile file = good;
    c.damage(file.bytes);
    auto read = AllocatorSet::read_region_state(file.reader(), layout, tracker);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_TRUE(read.error().is<StoreError::Corrupted>()) << c.what << ": " << read.error().text();
  }
  // A tracker page id outside the layout is refused before anything is read.
  MemoryFile file = good;
  auto outside = AllocatorSet::read_region_state(file.reader(), layout, PageId{5, 0, 0});
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().is<StoreError::Corrupted>());
}

}  // namespace
}  // namespace lumo
