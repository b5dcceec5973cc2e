/*
 * Works out how a database file divides into regions and where a page's bytes lie. One leading
 * page is followed by equally sized full regions and at most one trailing region, each with header
 * pages before its data pages. A layout is built either from a wanted amount of data, rounding up,
 * or from an existing file's length, dropping what doesn't fill a page. Lengths and offsets are
 * computed in 64 bits. Bad file lengths and page ids come back as `Corrupted` values, while misuse
 * by a caller breaks an invariant, so ids read from a file go through `check_page` before
 * `page_offset`.
 */
#include "tree_store/page_store/layout.hpp"

#include <algorithm>
#include <bit>

#include "common/invariant.hpp"
#include "tree_store/page_store/buddy_allocator.hpp"

namespace lumo {
namespace {

// A page id stores its region in 20 bits, so no layout may have more regions.
constexpr std::uint64_t kMaxRegions = std::uint64_t{1} << 20;

// The builtin returns true on overflow, so a wrapped product breaks the invariant named by `what`
// and isn't used as an offset.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out = 0;
  ZENDRA_INVARIANT(!__builtin_mul_overflow(a, b, &out), what);
  return out;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t out = 0;
  ZENDRA_INVARIANT(!__builtin_add_overflow(a, b, &out), what);
  return out;
}

std::uint32_t to_u32(std::uint64_t v, const char* what) {
  ZENDRA_INVARIANT(v <= UINT32_MAX, what);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Rounds the base-2 logarithm down and caps it: 257 pages have 23 leading zero bits, so 31 - 23
// gives order 8, a block of 256 pages. A capacity of 0 would give -1, hence the precondition.
std::uint8_t max_order_for_capacity(std::uint32_t capacity) {
  ZENDRA_INVARIANT(capacity >= 1, "allocator capacity must be at least 1");
  const int log2 = 31 - std::countl_zero(capacity);
  return static_cast<std::uint8_t>(std::min(log2, static_cast<int>(kMaxPageOrder)));
}

RegionLayout::RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
  // A missing trailing region is expressed by an empty optional, never by a region of zero pages.
  ZENDRA_INVARIANT(num_pages > 0, "assertion failed: num_pages > 0");
}

std::uint64_t RegionLayout::len() const {
  // Widening before the addition keeps the page sum from wrapping at 32 bits. With 130 header and
  // 257 data pages of 4096 bytes the length is 387 * 4096 = 1585152.
  return checked_mul(page_size_, static_cast<std::uint64_t>(header_pages_) + num_pages_, "region length overflows");
}

// Relative to the region's start. The product of two 32-bit values fits 64 bits, so no check is
// needed.
std::uint64_t RegionLayout::data_section_offset() const {
  return static_cast<std::uint64_t>(page_size_) * header_pages_;
}

std::string RegionLayout::debug() const {
  return "RegionLayout{num_pages: " + std::to_string(num_pages_) + ", header_pages: " + std::to_string(header_pages_) +
         ", page_size: " + std::to_string(page_size_) + "}";
}

PageSpan page_offset(PageId page, std::uint32_t page_size, std::uint64_t region_bytes,
                     std::uint64_t region_header_bytes) {
  ZENDRA_INVARIANT(page.order <= kMaxPageOrder, "page order above 20 reached page_offset");
  // The index counts pages of this order, not base pages. With 4096-byte pages and 130 header
  // pages, region 0, index 2, order 3 has length 32768 and offset 4096 + 532480 + 65536 = 602112.
  // The order limit above also keeps this shift within 64 bits.
  const std::uint64_t length = static_cast<std::uint64_t>(page_size) << page.order;
  std::uint64_t offset = checked_mul(page.region, region_bytes, "page offset overflows");
  offset = checked_add(offset, page_size, "page offset overflows");
  offset = checked_add(offset, region_header_bytes, "page offset overflows");
  offset = checked_add(offset, checked_mul(page.index, length, "page offset overflows"), "page offset overflows");
  return PageSpan{offset, length};
}

FileLayout::FileLayout(RegionLayout full_region_layout, std::uint32_t num_full_regions,
                       std::optional<RegionLayout> trailing_region)
    : full_(full_region_layout), num_full_regions_(num_full_regions), trailing_(trailing_region) {}

// `wanted` counts data bytes only; header pages come on top. They are computed for a full region
// and used for the trailing one too, so both kinds place their data section at the same offset.
FileLayout FileLayout::for_usable_size(std::uint64_t wanted, std::uint32_t region_max_pages, std::uint32_t page_size) {
  ZENDRA_INVARIANT(wanted > 0 && page_size > 0, "usable size and page size must be positive");
  const std::uint32_t header_pages = RegionPageAllocator::header_pages_for(page_size, region_max_pages);
  const RegionLayout full(region_max_pages, header_pages, page_size);
  const std::uint64_t capacity = static_cast<std::uint64_t>(region_max_pages) * page_size;
  // Rounds up to whole pages. Callers pass at most `capacity` bytes, so adding `page_size - 1`
  // can't wrap 64 bits.
  auto pages_for = [&](std::uint64_t bytes) {
    return to_u32((bytes + page_size - 1) / page_size, "trailing region pages exceed 32 bits");
  };
  // A request of exactly one region's capacity also ends here and gives a trailing region of
  // maximum size, with zero full regions.
  if (wanted <= capacity) return FileLayout(full, 0, RegionLayout(pages_for(wanted), header_pages, page_size));
  const std::uint32_t full_regions = to_u32(wanted / capacity, "full region count exceeds 32 bits");
  const std::uint64_t rest = wanted % capacity;
  std::optional<RegionLayout> trailing;
  if (rest > 0) trailing = RegionLayout(pages_for(rest), header_pages, page_size);
  return FileLayout(full, full_regions, trailing);
}

common::Result<FileLayout, StoreError> FileLayout::from_file_length(std::uint64_t file_length,
                                                                    std::uint32_t region_header_pages,
                                                                    std::uint32_t region_max_pages,
                                                                    std::uint32_t page_size) {
  // These zeros have to be refused first: `RegionLayout` forbids empty regions, and a zero page
  // size would make the divisions below divide by zero.
  if (page_size == 0 || region_max_pages == 0) {
    return common::unexpected(StoreError::corrupted("layout with a zero page size or empty regions"));
  }
  std::uint64_t region_len = 0;
  std::uint64_t min_trailing = 0;
  const std::uint64_t region_pages = static_cast<std::uint64_t>(region_header_pages) + region_max_pages;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(page_size), region_pages, &region_len) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(page_size), region_header_pages + std::uint64_t{1},
                             &min_trailing)) {
    return common::unexpected(StoreError::corrupted("region length of the layout overflows"));
  }
  if (file_length < page_size) {
    return common::unexpected(
        StoreError::corrupted("file of " + std::to_string(file_length) + " bytes is shorter than its header page"));
  }
  const std::uint64_t body = file_length - page_size;
  const std::uint64_t full_regions = body / region_len;
  const std::uint64_t rest = body % region_len;
  std::optional<RegionLayout> trailing;
  // A remainder counts as a region only if it holds the header pages and one data page, 131 pages
  // when there are 130 header pages. A shorter tail is ignored, as are bytes after the last whole
  // page.
  if (rest >= min_trailing) {
    const std::uint64_t pages = (rest - static_cast<std::uint64_t>(region_header_pages) * page_size) / page_size;
    // The cast loses nothing: `rest` is below a full region's length, so `pages` is below
    // `region_max_pages`.
    trailing = RegionLayout(static_cast<std::uint32_t>(pages), region_header_pages, page_size);
  }
  const std::uint64_t regions = full_regions + (trailing ? 1 : 0);
  if (regions == 0) {
    return common::unexpected(
        StoreError::corrupted("file of " + std::to_string(file_length) + " bytes holds no whole region"));
  }
  // Passing this limit also makes the narrowing of `full_regions` below lossless.
  if (regions > kMaxRegions) {
    return common::unexpected(StoreError::corrupted("file of " + std::to_string(file_length) +
                                                    " bytes holds more regions than pages can address"));
  }
  return FileLayout(RegionLayout(region_max_pages, region_header_pages, page_size),
                    static_cast<std::uint32_t>(full_regions), trailing);
}

std::uint32_t FileLayout::num_regions() const { return num_full_regions_ + (trailing_ ? 1 : 0); }

const RegionLayout& FileLayout::layout_of(std::uint32_t region) const {
  ZENDRA_INVARIANT(region < num_regions(), "assertion failed: region < self.num_regions()");
  // Full regions come first, so the one index left after them is the trailing region; the bound
  // above guarantees that it exists.
  return region < num_full_regions_ ? full_ : *trailing_;
}

// Each region before the given one is full, so a single stride serves the trailing region too.
// Passing the number of full regions gives the end of the last of them, which `len` uses.
std::uint64_t FileLayout::region_base(std::uint32_t region) const {
  return checked_add(page_size(), checked_mul(region, full_.len(), "region base overflows"), "region base overflows");
}

std::uint64_t FileLayout::len() const {
  ZENDRA_INVARIANT(num_regions() > 0, "assertion failed: region < self.num_regions()");
  std::uint64_t total = region_base(num_full_regions_);
  if (trailing_) total = checked_add(total, trailing_->len(), "file length overflows");
  return total;
}

// Counts data pages alone: 3 full regions of 1048576 pages and a trailing one of 5 give 3145733.
std::uint64_t FileLayout::usable_pages() const {
  return static_cast<std::uint64_t>(num_full_regions_) * full_.num_pages() + (trailing_ ? trailing_->num_pages() : 0);
}

common::Result<void, StoreError> FileLayout::check_page(PageId page) const {
  // The limit comes from the full region, so an order too large for a short trailing region passes
  // here and is left to the end check below.
  const std::uint8_t max_order = max_order_for_capacity(full_.num_pages());
  if (page.order > max_order) {
    return common::unexpected(StoreError::corrupted("page " + page.to_string() + " has an order above the maximum " +
                                                    std::to_string(max_order)));
  }
  // Must come before `layout_of`, which treats an unknown region as a broken invariant and not as
  // damage to report.
  if (page.region >= num_regions()) {
    return common::unexpected(StoreError::corrupted("page " + page.to_string() + " names a region beyond the " +
                                                    std::to_string(num_regions()) + " of the file"));
  }
  const std::uint32_t pages = layout_of(page.region).num_pages();
  if (page.end_base_page() > pages) {
    return common::unexpected(StoreError::corrupted("page " + page.to_string() + " lies beyond the " +
                                                    std::to_string(pages) + " data pages of its region"));
  }
  return {};
}

PageSpan FileLayout::page_offset(PageId page) const {
  ZENDRA_INVARIANT(check_page(page).has_value(), "page outside the layout reached page_offset");
  // The qualifier is needed because the member of the same name hides the free function. The full
  // region's length is the right stride even for a page in the trailing region.
  return lumo::page_offset(page, page_size(), full_.len(), full_.data_section_offset());
}

std::string FileLayout::debug() const {
  return "FileLayout{full_region_layout: " + full_.debug() +
         ", num_full_regions: " + std::to_string(num_full_regions_) +
         ", trailing_region: " + (trailing_ ? "Some(" + trailing_->debug() + ")" : std::string("None")) + "}";
}

}  // namespace lumo
