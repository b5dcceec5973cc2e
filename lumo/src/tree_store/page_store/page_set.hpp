// PageSet: a set of page ids in one flat open-addressing table.
//
// The page store keeps the pages allocated since the last commit in one, and
// asks it on every step of a tree change. A node-based hash set allocates
// per page and its `clear` walks every bucket the set ever grew to, so a
// commit after a large transaction paid for that transaction's size again;
// here `clear` costs the table's size only while that stays near the number
// of entries, and a table grown far beyond its use is given back instead.
//
// Linear probing over a power-of-two table, at most half full; a removal
// closes its gap by moving later entries of the same run back, so there are
// no tombstones.
//
// Thread-safety: none; the owner locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree_store/page_store/base.hpp"

namespace lumo {

class PageSet {
 public:
  // True when the page was not in the set.
  bool insert(PageId page) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t key = key_of(page);
    std::size_t i = home(key);
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask();
    }
    slots_[i] = key;
    ++count_;
    return true;
  }

  bool contains(PageId page) const { return find(key_of(page)) != kNone; }

  // Asks the CPU for the slot where a search for `page` starts, so that
  // several searches made one after another wait for memory together.
  void prefetch(PageId page) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key_of(page))]);
  }

  // True when the page was in the set.
  bool erase(PageId page) {
    std::size_t i = find(key_of(page));
    if (i == kNone) return false;
    slots_[i] = kEmpty;
    --count_;
    // Move later entries of the run back over the gap when their home lies
    // at or before it.
    std::size_t gap = i;
    for (std::size_t j = (i + 1) & mask(); slots_[j] != kEmpty; j = (j + 1) & mask()) {
      const std::size_t h = home(slots_[j]);
      if (((j - h) & mask()) >= ((j - gap) & mask())) {
        slots_[gap] = slots_[j];
        slots_[j] = kEmpty;
        gap = j;
      }
    }
    return true;
  }

  // Calls `fn(page)` for every page, in no particular order. `fn` must not
  // change the set.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (std::uint64_t key : slots_)
      if (key != kEmpty) fn(page_of(key));
  }

  void clear() {
    if (slots_.size() > kSmall) {
      slots_ = std::vector<std::uint64_t>();
    } else {
      std::fill(slots_.begin(), slots_.end(), kEmpty);
    }
    count_ = 0;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  // A packed id is never all ones (bits 40-58 of a packed id are zero).
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kNone = ~std::size_t{0};
  // Tables up to this many slots are kept across `clear`.
  static constexpr std::size_t kSmall = 1024;

  static std::uint64_t key_of(PageId page) {
    return (std::uint64_t{page.order} << 56) | (std::uint64_t{page.region} << 28) | page.index;
  }
  static PageId page_of(std::uint64_t key) {
    return PageId{static_cast<std::uint32_t>((key >> 28) & 0xFFFFFFF), static_cast<std::uint32_t>(key & 0xFFFFFFF),
                  static_cast<std::uint8_t>(key >> 56)};
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::uint64_t key) const {
    std::uint64_t z = key * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(z ^ (z >> 29)) & mask();
  }
  std::size_t find(std::uint64_t key) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i] == key) return i;
      if (slots_[i] == kEmpty) return kNone;
    }
  }
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
    for (std::uint64_t key : old) {
      if (key == kEmpty) continue;
      std::size_t i = home(key);
      while (slots_[i] != kEmpty) i = (i + 1) & mask();
      slots_[i] = key;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace lumo
