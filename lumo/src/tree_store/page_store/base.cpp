#include "tree_store/page_store/base.hpp"

namespace lumo {

namespace {
constexpr std::uint64_t kFieldMask = 0xFFFFF;
}

std::uint64_t PageId::pack() const {
  return (static_cast<std::uint64_t>(index) & kFieldMask) | ((static_cast<std::uint64_t>(region) & kFieldMask) << 20) |
         (static_cast<std::uint64_t>(order) << 59);
}

PageId PageId::unpack(std::uint64_t word) {
  PageId page;
  page.order = static_cast<std::uint8_t>(word >> 59);
  page.region = static_cast<std::uint32_t>((word >> 20) & kFieldMask);
  // The order has 5 bits, so the shift stays below 64; an order above 20
  // leaves index 0 and is refused by the layout check.
  page.index = static_cast<std::uint32_t>(word & (kFieldMask >> page.order));
  return page;
}

std::string PageId::to_string() const {
  return "r" + std::to_string(region) + "." + std::to_string(index) + "/" + std::to_string(order);
}

void TreeRoot::encode(std::uint8_t* out) const {
  store_le64(out, root.pack());
  store_le128(out + 8, checksum);
  store_le64(out + 24, length);
}

TreeRoot TreeRoot::decode(const std::uint8_t* in) {
  return TreeRoot{PageId::unpack(load_le64(in)), load_le128(in + 8), load_le64(in + 24)};
}

}  // namespace lumo
