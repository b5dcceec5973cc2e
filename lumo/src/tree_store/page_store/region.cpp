/*
 * Keeps one page allocator per region of the file, together with a free index of hints saying
 * which regions may still have a block of a given order. Allocation asks the index for a candidate
 * region and then that region's allocator, which has the final word; a wrong hint is corrected on
 * the way. Freeing goes to the allocator first and then renews the hint. The whole state is
 * written as the index in one tracker page plus a header at the base of each region, and is read
 * back with checks against the file layout. Bad stored bytes and page ids outside the file come
 * back as errors, while broken in-memory rules go through `ZENDRA_INVARIANT`.
 */
#include "tree_store/page_store/region.hpp"

#include <algorithm>
#include <string>

#include "common/invariant.hpp"

namespace lumo {
namespace {

common::Unexpected<StoreError> corrupt(const std::string& what) {
  return common::unexpected(StoreError::corrupted(what));
}

}  // namespace

// Byte 0 holds the version, bytes 4 to 7 the little-endian length, and the allocator's bytes start
// at 8. Bytes 1 to 3 and those after the allocator are not written here, so they stay as the
// caller's buffer had them.
void write_region_header(std::span<std::uint8_t> header_pages, const RegionPageAllocator& allocator) {
  const std::vector<std::uint8_t> bytes = allocator.to_bytes();
  ZENDRA_INVARIANT(8 + bytes.size() <= header_pages.size(), "region allocator does not fit its header pages");
  header_pages[0] = kRegionHeaderVersion;
  store_le32(header_pages.data() + 4, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), header_pages.begin() + 8);
}

common::Result<RegionPageAllocator, StoreError> read_region_header(std::span<const std::uint8_t> header_pages) {
  if (header_pages.size() < 8) return corrupt("region header of " + std::to_string(header_pages.size()) + " bytes");
  if (header_pages[0] != kRegionHeaderVersion) {
    return corrupt("region header version " + std::to_string(header_pages[0]) + " instead of 1");
  }
  // Held in 64 bits so that adding 8 cannot wrap: a stored length of 0xFFFFFFFF gives 4294967303
  // and fails the check below, where a 32-bit sum would come to 7 and pass.
  const std::uint64_t length = load_le32(header_pages.data() + 4);
  if (8 + length > header_pages.size()) {
    return corrupt("region allocator of " + std::to_string(length) + " bytes runs past its header pages");
  }
  return RegionPageAllocator::from_bytes(header_pages.subspan(8, length));
}

// Every allocator gets the page capacity of a full region, even when its own region is shorter, so
// that `resize_to` can lengthen it in place later.
AllocatorSet::AllocatorSet(const FileLayout& layout) : free_index_(std::max(layout.num_regions(), kMinTrackedRegions)) {
  const std::uint32_t capacity = layout.full_region_layout().num_pages();
  allocators_.reserve(layout.num_regions());
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    allocators_.emplace_back(layout.layout_of(r).num_pages(), capacity);
    free_index_.mark_may_have_free(r, allocators_.back().max_order());
  }
}

AllocatorSet::AllocatorSet(RegionFreeIndex free_index, std::vector<RegionPageAllocator> region_allocators)
    : free_index_(std::move(free_index)), allocators_(std::move(region_allocators)) {
  ZENDRA_INVARIANT(free_index_.capacity() >= allocators_.size(), "free index tracks fewer regions than exist");
}

// Works in a fixed order: hints of dropped regions are cleared while their count is still known,
// then their allocators go, then the new last region is shortened, and only then are regions
// lengthened or appended.
void AllocatorSet::resize_to(const FileLayout& layout) {
  const std::uint32_t new_count = layout.num_regions();
  const std::uint32_t capacity = layout.full_region_layout().num_pages();
  // Regions that no longer exist can hold nothing.
  for (std::uint32_t r = new_count; r < num_regions(); ++r) free_index_.mark_full_from(r, 0);
  if (allocators_.size() > new_count) allocators_.erase(allocators_.begin() + new_count, allocators_.end());

  // A shrinking file can cut into the last region that remains; the loop below accepts only equal
  // or greater lengths, so this must come first. The hint is not lowered here: `allocate` corrects
  // one that is now too hopeful.
  if (!allocators_.empty()) {
    const std::uint32_t last = num_regions() - 1;
    const std::uint32_t pages = layout.layout_of(last).num_pages();
    if (pages < allocators_[last].len()) allocators_[last].resize(pages);
  }

  for (std::uint32_t r = 0; r < new_count; ++r) {
    const std::uint32_t pages = layout.layout_of(r).num_pages();
    if (r < allocators_.size()) {
      RegionPageAllocator& allocator = allocators_[r];
      if (pages == allocator.len()) continue;
      ZENDRA_INVARIANT(pages >= allocator.len(), "assertion failed: new_region.num_pages() >= allocator.len()");
      allocator.resize(pages);
    } else {
      // Regions are appended one at a time, so a single doubling always makes room for `r`. With 2
      // words of 64 bits, 128 regions are tracked, and region 128 brings 2 * 128 = 256 bits.
      if (r >= free_index_.capacity()) {
        // Twice the capacity, in whole words; the old hints carry over.
        const auto words = static_cast<std::uint64_t>(free_index_.order_trackers()[0].leaf().words().size());
        ZENDRA_INVARIANT(words * 128 <= UINT32_MAX, "free index outgrows 32 bits");
        for (LevelBitmap& tracker : free_index_.order_trackers()) {
          LevelBitmap grown(static_cast<std::uint32_t>(words * 128));
          // A clear bit means the region may have free pages. Only clear bits are copied, which
          // relies on a new bitmap starting with all bits set, so regions not yet added are no
          // candidates.
          for (std::uint32_t bit = 0; bit < tracker.len(); ++bit) {
            if (!tracker.get(bit)) grown.clear(bit);
          }
          tracker = std::move(grown);
        }
      }
      allocators_.emplace_back(pages, capacity);
    }
    // Reached only for regions that were lengthened or added; a region with no free block gets no
    // hint.
    if (auto highest = allocators_[r].highest_free_order()) free_index_.mark_may_have_free(r, *highest);
  }
}

// Hints may promise too much but must not promise too little, since a region without one is not
// tried. Each failed try removes the hint that led to it, so the loop ends. If region 0 fails for
// order 3, it is marked full from order 3 up and can still be a candidate for order 2.
std::optional<PageId> AllocatorSet::allocate(std::uint8_t order) {
  if (order > kMaxPageOrder) return std::nullopt;
  while (auto region = free_index_.first_candidate(order)) {
    ZENDRA_INVARIANT(*region < num_regions(), "free index names a region that does not exist");
    if (auto index = allocators_[*region].alloc(order)) return PageId{*region, *index, order};
    // No block of this order means none of any higher order either.
    free_index_.mark_full_from(*region, order);
  }
  return std::nullopt;
}

// The pointer leads into `allocators_`, so it must not be kept across `resize_to`. Only the region
// is checked here; index and order are left to the allocator.
common::Result<RegionPageAllocator*, StoreError> AllocatorSet::allocator_for(PageId page) {
  if (page.region >= num_regions()) {
    return corrupt("page " + page.to_string() + " names a region beyond the " + std::to_string(num_regions()) +
                   " of the file");
  }
  return &allocators_[page.region];
}

common::Result<void, StoreError> AllocatorSet::free(PageId page) {
  ZENDRA_TRY_ASSIGN(RegionPageAllocator * allocator, allocator_for(page));
  ZENDRA_TRY(allocator->free(page.index, page.order));
  // Done only after the allocator accepted the free. Without it, a region earlier marked full at
  // this order would stay out of reach of `allocate`.
  free_index_.mark_may_have_free(page.region, page.order);
  return {};
}

// Leaves the free index alone: a hint that is now too hopeful costs `allocate` one failed try.
common::Result<void, StoreError> AllocatorSet::record_alloc(PageId page) {
  ZENDRA_TRY_ASSIGN(RegionPageAllocator * allocator, allocator_for(page));
  return allocator->record_alloc(page.index, page.order);
}

bool AllocatorSet::is_allocated(PageId page) const {
  return page.region < num_regions() && allocators_[page.region].is_allocated(page.index, page.order);
}

// Stops at the first failed write, with the earlier ones already handed to `writer`.
common::Result<void, StoreError> AllocatorSet::write_region_state(const RegionPageWriter& writer,
                                                                  const FileLayout& layout,
                                                                  PageId region_tracker) const {
  ZENDRA_INVARIANT(num_regions() == layout.num_regions(), "one allocator per region is needed to write them");
  ZENDRA_TRY(layout.check_page(region_tracker));
  const PageSpan tracker = layout.page_offset(region_tracker);
  const std::vector<std::uint8_t> index_bytes = free_index_.to_bytes();
  ZENDRA_INVARIANT(index_bytes.size() <= tracker.length, "region tracker does not fit its page");
  ZENDRA_TRY(writer(tracker.offset, tracker.length, [&](std::span<std::uint8_t> page) {
    std::copy(index_bytes.begin(), index_bytes.end(), page.begin());
  }));
  // The full region's header size is used for every region, a shorter last one included;
  // `read_region_state` must use the same.
  const std::uint64_t header_bytes = layout.full_region_layout().data_section_offset();
  for (std::uint32_t r = 0; r < num_regions(); ++r) {
    ZENDRA_TRY(writer(layout.region_base(r), header_bytes,
                      [&](std::span<std::uint8_t> pages) { write_region_header(pages, allocators_[r]); }));
  }
  return {};
}

common::Result<AllocatorSet, StoreError> AllocatorSet::read_region_state(const RegionPageReader& reader,
                                                                         const FileLayout& layout,
                                                                         PageId region_tracker) {
  ZENDRA_TRY(layout.check_page(region_tracker));
  const PageSpan tracker = layout.page_offset(region_tracker);
  ZENDRA_TRY_ASSIGN(std::vector<std::uint8_t> tracker_bytes, reader(tracker.offset, tracker.length));
  ZENDRA_TRY_ASSIGN(RegionFreeIndex index, RegionFreeIndex::from_bytes(tracker_bytes));
  const std::uint32_t regions = layout.num_regions();
  // More capacity than regions is fine, as the index grows by doubling and starts from a minimum
  // size.
  if (index.capacity() < regions) {
    return corrupt("region tracker holds " + std::to_string(index.capacity()) + " regions of " +
                   std::to_string(regions));
  }
  // A hint for a region that does not exist would send an allocation there.
  for (const LevelBitmap& order : index.order_trackers()) {
    for (std::uint32_t r = regions; r < order.len(); ++r) {
      if (!order.get(r)) return corrupt("region tracker marks region " + std::to_string(r) + " that does not exist");
    }
  }

  const std::uint64_t header_bytes = layout.full_region_layout().data_section_offset();
  const std::uint32_t capacity = layout.full_region_layout().num_pages();
  std::vector<RegionPageAllocator> allocators;
  allocators.reserve(regions);
  for (std::uint32_t r = 0; r < regions; ++r) {
    ZENDRA_TRY_ASSIGN(std::vector<std::uint8_t> bytes, reader(layout.region_base(r), header_bytes));
    ZENDRA_TRY_ASSIGN(RegionPageAllocator allocator, read_region_header(bytes));
    // Both numbers must match: `resize_to` compares lengths with the layout, and the capacity is
    // what a short region can grow to.
    if (allocator.bitmap_capacity() != capacity || allocator.len() != layout.layout_of(r).num_pages()) {
      return corrupt("region " + std::to_string(r) + " allocator of " + std::to_string(allocator.len()) + "/" +
                     std::to_string(allocator.bitmap_capacity()) + " pages does not match its layout " +
                     layout.layout_of(r).debug());
    }
    allocators.push_back(std::move(allocator));
  }
  return AllocatorSet(std::move(index), std::move(allocators));
}

}  // namespace lumo
