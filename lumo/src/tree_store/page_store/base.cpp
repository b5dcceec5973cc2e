/*
 * Formats page ids as text and converts tree roots to and from 32 little-endian bytes; encode and
 * decode must keep the same field offsets.
 */
#include "tree_store/page_store/base.hpp"

namespace lumo {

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
