// Page addressing and file layouts.
#include "tree_store/page_store/layout.hpp"

#include <gtest/gtest.h>

#include "tree_store/page_store/buddy_allocator.hpp"

namespace lumo {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kRegionPages = 1u << 20;
constexpr std::uint32_t kHeaderPages = 130;

TEST(PageId, PacksAndUnpacksTheOnDiskWord) {
  const PageId page{2, 5, 3};
  EXPECT_EQ(page.pack(), 5u | (2ull << 20) | (3ull << 59));
  EXPECT_EQ(page.first_base_page(), 40u);
  EXPECT_EQ(page.end_base_page(), 48u);
  EXPECT_EQ(PageId::unpack(page.pack()), page);
  EXPECT_EQ((PageId{0, 17, 0}).to_string(), "r0.17/0");

  // Index bits above what the order allows, and bits 40-58, are ignored.
  const std::uint64_t noisy = page.pack() | (0xFFFFFull & ~(0xFFFFFull >> 3)) | (0x7FFFFull << 40);
  EXPECT_EQ(PageId::unpack(noisy), page);
  // The largest order field unpacks without undefined shifts.
  EXPECT_EQ(PageId::unpack(~0ull).order, 31);
  EXPECT_EQ(PageId::unpack(~0ull).index, 0u);
}

TEST(FileLayout, UsableSizeAndFileLengthAgree) {
  // Exactly one full region's data: a trailing region as large as a full one,
  // which read back from its length is one full region.
  const std::uint64_t capacity = std::uint64_t{kRegionPages} * kPage;
  const FileLayout wanted = FileLayout::for_usable_size(capacity, kRegionPages, kPage);
  EXPECT_EQ(wanted.num_full_regions(), 0u);
  ASSERT_TRUE(wanted.trailing_region().has_value());
  EXPECT_EQ(wanted.trailing_region()->num_pages(), kRegionPages);
  EXPECT_EQ(wanted.len(), kPage + wanted.full_region_layout().len());

  auto back = FileLayout::from_file_length(wanted.len(), kHeaderPages, kRegionPages, kPage);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->num_full_regions(), 1u);
  EXPECT_FALSE(back->trailing_region().has_value());
  EXPECT_EQ(back->len(), wanted.len());

  // A new file's layout: 257 data pages behind 130 header pages.
  const FileLayout fresh = FileLayout::for_usable_size(1048576 + 4096, kRegionPages, kPage);
  EXPECT_EQ(fresh.full_region_layout().header_pages(), kHeaderPages);
  EXPECT_EQ(fresh.trailing_region()->num_pages(), 257u);
  EXPECT_EQ(fresh.len(), 1589248u);

  // More than one region, with a rest.
  const FileLayout big = FileLayout::for_usable_size(2 * capacity + 1, kRegionPages, kPage);
  EXPECT_EQ(big.num_full_regions(), 2u);
  EXPECT_EQ(big.trailing_region()->num_pages(), 1u);
  EXPECT_EQ(big.region_base(2), kPage + 2 * big.full_region_layout().len());
}

TEST(FileLayout, FromFileLengthDropsShortTails) {
  const std::uint64_t region = std::uint64_t{kPage} * (kHeaderPages + kRegionPages);
  const std::uint64_t one = kPage + region;
  struct Case {
    std::uint64_t length;
    std::uint32_t full;
    std::optional<std::uint32_t> trailing;
  };
  const Case cases[] = {
      {one + kPage * 5, 1, std::nullopt},                   // inside the next region's header area
      {one + kPage * kHeaderPages + 100, 1, std::nullopt},  // within its first data page
      {one + kPage * (kHeaderPages + 1), 1, 1},             // exactly one data page
      {one + kPage * (kHeaderPages + 3) + 17, 1, 3},        // a partial page at the end is ignored
      {kPage + kPage * (kHeaderPages + 257), 0, 257},
  };
  for (const Case& c : cases) {
    auto layout = FileLayout::from_file_length(c.length, kHeaderPages, kRegionPages, kPage);
    ASSERT_TRUE(layout.has_value()) << c.length;
    EXPECT_EQ(layout->num_full_regions(), c.full) << c.length;
    EXPECT_EQ(layout->trailing_region() ? std::optional(layout->trailing_region()->num_pages()) : std::nullopt,
              c.trailing)
        << c.length;
  }
  // Lengths that hold no whole region are damage, never a layout without length.
  for (std::uint64_t length :
       {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{kPage}, std::uint64_t{kPage} * (kHeaderPages + 1)}) {
    auto layout = FileLayout::from_file_length(length, kHeaderPages, kRegionPages, kPage);
    ASSERT_FALSE(layout.has_value()) << length;
    EXPECT_TRUE(layout.error().is<StoreError::Corrupted>());
  }
}

TEST(FileLayout, ChecksPagesFromFileBytes) {
  // Two full regions of 64 pages and a trailing region of 10.
  const std::uint32_t header_pages = RegionPageAllocator::header_pages_for(512, 64);
  const FileLayout layout(RegionLayout(64, header_pages, 512), 2, RegionLayout(10, header_pages, 512));
  struct Case {
    PageId page;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 6}, true},    // the whole first region
      {{1, 63, 0}, true},   // last page of a full region
      {{2, 9, 0}, true},    // last page of the trailing region
      {{2, 4, 1}, true},    // pages 8-9 of the trailing region
      {{2, 10, 0}, false},  // past the trailing region
      {{2, 2, 2}, false},   // pages 8-11: runs past the trailing region
      {{3, 0, 0}, false},   // no such region
      {{0, 0, 7}, false},   // order above the regions' maximum
      {{0, 0, 21}, false},  // order above 20
      {{0, 0, 31}, false},
  };
  for (const Case& c : cases) {
    auto checked = layout.check_page(c.page);
    EXPECT_EQ(checked.has_value(), c.ok) << c.page.to_string();
    if (!checked) {
      EXPECT_TRUE(checked.error().is<StoreError::Corrupted>());
    }
  }
  const PageSpan span = layout.page_offset(PageId{1, 3, 2});
  EXPECT_EQ(span.offset, 512 + layout.full_region_layout().len() + std::uint64_t{header_pages} * 512 + 3 * 2048);
  EXPECT_EQ(span.length, 2048u);
  EXPECT_EQ(span,
            page_offset(PageId{1, 3, 2}, 512, layout.full_region_layout().len(), std::uint64_t{header_pages} * 512));
}

}  // namespace
}  // namespace lumo
