// Bitmaps the page allocators are built from.
//
// Bit convention of every free bitmap: a set bit means "not available", a
// clear bit "available"; new bitmaps start with every bit set.
//
// `FlatBitmap` is one run of 64-bit words. `LevelBitmap` stacks flat levels,
// root first, leaf last: each level above the leaf has one bit per word of
// the level below, set exactly when that word is all ones, so the lowest
// clear leaf bit is found in one word per level.
//
// `from_bytes` validates everything it reads (lengths, word counts, level
// structure, padding bits); damage is `StoreError` `Corrupted`. Index
// arguments of the other operations are invariants of their callers.
//
// Thread-safety: plain values; the page store guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/invariant.hpp"
#include "common/result.hpp"
#include "lumo/error.hpp"

namespace lumo {

class FlatBitmap {
 public:
  FlatBitmap() = default;
  // `len` bits, every word set to `fill` (padding bits included).
  FlatBitmap(std::uint32_t len, bool fill);

  std::uint32_t len() const { return len_; }
  const std::vector<std::uint64_t>& words() const { return words_; }
  std::vector<std::uint64_t>& words() { return words_; }

  bool get(std::uint32_t bit) const {
    ZENDRA_INVARIANT(bit < len_, "assertion failed: bit < self.len");
    return (words_[bit / 64] >> (bit % 64)) & 1;
  }
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);

  std::size_t serialized_len() const { return serialized_len_for(len_); }
  static std::size_t serialized_len_for(std::uint32_t len);

  //   OFFSET  SIZE          MEANING
  //   0       4             len: number of bits (unsigned 32-bit)
  //   4       8 × words     the words, ceil(len / 64) of them, each unsigned 64-bit
  void write_to(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // The whole span must be one bitmap. Padding bits are not checked here.
  static common::Result<FlatBitmap, StoreError> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const FlatBitmap&) const = default;

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

class LevelBitmap {
 public:
  LevelBitmap() = default;
  // `n` leaf bits, every bit set.
  explicit LevelBitmap(std::uint32_t n);

  std::uint32_t len() const { return levels_.empty() ? 0 : levels_.back().len(); }
  std::uint32_t get_height() const { return static_cast<std::uint32_t>(levels_.size()); }
  const std::vector<FlatBitmap>& levels() const { return levels_; }
  const FlatBitmap& leaf() const { return levels_.back(); }

  // Invariant: bit < len().
  bool get(std::uint32_t bit) const { return leaf().get(bit); }
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  // The lowest clear leaf bit.
  std::optional<std::uint32_t> find_first_unset() const;
  // True when some leaf bit is clear.
  bool any_unset() const { return find_first_unset().has_value(); }

  std::size_t serialized_len() const { return serialized_len_for(len()); }
  static std::size_t serialized_len_for(std::uint32_t n);

  //   OFFSET     SIZE   MEANING
  //   0          4      h: number of levels
  //   4          4 × h  per level, root first, the end offset of its bytes
  //                     (unsigned 32-bit, from the start of this form)
  //   4 + 4 × h  rest   each level's FlatBitmap bytes, root first, back to back
  void write_to(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // The whole span must be one bitmap whose levels are exactly those the
  // constructor builds for its leaf length, with consistent parent bits and
  // every padding bit set.
  static common::Result<LevelBitmap, StoreError> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const LevelBitmap&) const = default;

 private:
  std::vector<FlatBitmap> levels_;  // root first
};

}  // namespace lumo
