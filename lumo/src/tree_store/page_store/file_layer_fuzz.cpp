// Hostile bytes for every decoder of the file layer: the file header and its
// slots, and every allocator byte form. The first input byte picks the
// decoder; the rest is its input. Whatever decodes is used a little (layout,
// allocation, freeing, re-encoding), since a form that passes validation
// must be safe to work with.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/invariant.hpp"
#include "tree_store/page_store/bitmap.hpp"
#include "tree_store/page_store/buddy_allocator.hpp"
#include "tree_store/page_store/header.hpp"
#include "tree_store/page_store/layout.hpp"
#include "tree_store/page_store/region.hpp"

namespace {

using namespace lumo;

void use_allocator(RegionPageAllocator allocator) {
  // A validated allocator re-encodes to the same bytes and can hand out and
  // take back blocks without breaking an invariant.
  const auto bytes = allocator.to_bytes();
  auto again = RegionPageAllocator::from_bytes(bytes);
  ZENDRA_INVARIANT(again.has_value() && *again == allocator, "allocator bytes do not round-trip");
  for (std::uint8_t order = 0; order <= allocator.max_order() && order < 4; ++order) {
    if (auto page = allocator.alloc(order)) {
      ZENDRA_INVARIANT(allocator.free(*page, order).has_value(), "freeing a fresh block failed");
    }
  }
  (void)allocator.trailing_free_pages();
  (void)allocator.record_alloc(0, 0);
}

void fuzz_header(std::span<const std::uint8_t> data) {
  auto decoded = FileHeader::decode(data);
  if (!decoded) return;
  FileHeader header = decoded->header;
  (void)header.choose_primary_after_crash(decoded->repair_info);
  auto layout = header.layout();
  if (!layout) return;
  (void)layout->len();
  (void)layout->check_page(header.region_tracker());
  for (const auto& root : {header.primary_slot().user_root, header.primary_slot().system_root}) {
    if (root && layout->check_page(root->root)) (void)layout->page_offset(root->root);
  }
  // Recovery derives a layout from a file length; any length must be safe.
  const LayoutWords& w = header.layout_words();
  auto recovered = FileLayout::from_file_length(layout->len() / 2 + w.page_size, w.region_header_pages,
                                                w.region_max_data_pages, w.page_size);
  if (recovered) header.replace_layout(*recovered);
  (void)header.encode(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> data(bytes + 1, size - 1);
  switch (bytes[0] % 6) {
    case 0: fuzz_header(data); break;
    case 1: (void)FlatBitmap::from_bytes(data); break;
    case 2:
      if (auto bitmap = LevelBitmap::from_bytes(data)) {
        if (auto bit = bitmap->find_first_unset()) {
          bitmap->set(*bit);
          bitmap->clear(*bit);
        }
      }
      break;
    case 3:
      if (auto allocator = RegionPageAllocator::from_bytes(data)) use_allocator(std::move(allocator).value());
      break;
    case 4:
      if (auto index = RegionFreeIndex::from_bytes(data)) {
        for (std::uint8_t order = 0; order < RegionFreeIndex::kOrders; ++order) (void)index->first_candidate(order);
        (void)index->to_bytes();
      }
      break;
    case 5:
      if (auto allocator = read_region_header(data)) use_allocator(std::move(allocator).value());
      break;
  }
  return 0;
}
