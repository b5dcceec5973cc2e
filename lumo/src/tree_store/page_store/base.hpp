// Basic values of the file layer: page addresses (`PageId`), commit counters
// (`TransactionId`), node checksums (`PageChecksum`), tree roots (`TreeRoot`)
// and the little-endian load and store helpers every byte form uses.
//
// A `PageId` decoded from file bytes is only a claim: before it is used to
// address memory or the file it must be checked against the file's layout
// (`FileLayout::check_page`, layout.hpp).
//
// Thread-safety: plain values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tree_store/page_store/xxh3.hpp"

namespace lumo {

// Highest order of a page: a page of order k spans 2^k base pages.
inline constexpr std::uint8_t kMaxPageOrder = 20;

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline Hash128 load_le128(const std::uint8_t* p) { return Hash128{load_le64(p), load_le64(p + 8)}; }
inline void store_le128(std::uint8_t* p, Hash128 v) {
  store_le64(p, v.low);
  store_le64(p + 8, v.high);
}

// The address of a page: its region, its index among the region's data pages
// counted in blocks of 2^order base pages, and its order.
struct PageId {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  static constexpr std::uint64_t kFieldMask = 0xFFFFF;

  // On disk a page id is one little-endian 64-bit word:
  //   BITS   MEANING
  //   0-19   index (masked with 0xFFFFF)
  //   20-39  region (masked with 0xFFFFF)
  //   40-58  zero
  //   59-63  order
  // Inline: a branch's every child id is unpacked when a commit seals it.
  std::uint64_t pack() const {
    return (static_cast<std::uint64_t>(index) & kFieldMask) |
           ((static_cast<std::uint64_t>(region) & kFieldMask) << 20) | (static_cast<std::uint64_t>(order) << 59);
  }
  // Index bits above 0xFFFFF >> order and bits 40-58 are ignored. The order
  // may come out above 20; the layout check refuses such a page.
  static PageId unpack(std::uint64_t word) {
    PageId page;
    page.order = static_cast<std::uint8_t>(word >> 59);
    page.region = static_cast<std::uint32_t>((word >> 20) & kFieldMask);
    // The order has 5 bits, so the shift stays below 64; an order above 20
    // leaves index 0 and is refused by the layout check.
    page.index = static_cast<std::uint32_t>(word & (kFieldMask >> page.order));
    return page;
  }

  // First and one-past-last base page covered, within the region.
  std::uint64_t first_base_page() const { return static_cast<std::uint64_t>(index) << order; }
  std::uint64_t end_base_page() const { return (static_cast<std::uint64_t>(index) + 1) << order; }

  // "r{region}.{index}/{order}", the form used in error texts.
  std::string to_string() const;

  auto operator<=>(const PageId&) const = default;
};

// The commit counter stored in each commit slot.
struct TransactionId {
  std::uint64_t value = 0;
  TransactionId next() const { return TransactionId{value + 1}; }
  auto operator<=>(const TransactionId&) const = default;
};

// XXH3-128 with seed 0 over a node's used bytes.
using PageChecksum = Hash128;

// The root of one B-tree.
struct TreeRoot {
  PageId root;
  PageChecksum checksum;
  std::uint64_t length = 0;  // entries in the tree

  static constexpr std::size_t kEncodedSize = 32;

  //   OFFSET  SIZE  MEANING
  //   0       8     PageId of the root node (packed form)
  //   8       16    PageChecksum of the root node, low 64-bit word first
  //   24      8     number of entries (unsigned 64-bit)
  void encode(std::uint8_t* out) const;
  static TreeRoot decode(const std::uint8_t* in);

  bool operator==(const TreeRoot&) const = default;
};

}  // namespace lumo

template <>
struct std::hash<lumo::PageId> {
  std::size_t operator()(const lumo::PageId& p) const noexcept {
    std::uint64_t v = (static_cast<std::uint64_t>(p.region) << 32) ^ (static_cast<std::uint64_t>(p.order) << 24) ^
                      p.index * 0x9E3779B97F4A7C15ULL;
    v ^= v >> 29;
    return static_cast<std::size_t>(v * 0xBF58476D1CE4E5B9ULL);
  }
};
