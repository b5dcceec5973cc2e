/*
 * Implements a plain bit array and a searchable stack of such arrays, both with byte forms. Set
 * and clear on the stack change the leaf first and then carry the effect to the root, and the
 * search runs the other way, from root to leaf, trusting that every parent bit tells the truth
 * about its word. Decoding therefore rebuilds the expected level lengths and compares every parent
 * bit with its child word before a bitmap is handed out. Padding bits above a level's length stay
 * set, so a partly used last word can still become all ones.
 */
#include "tree_store/page_store/bitmap.hpp"

#include <bit>
#include <string>

#include "common/invariant.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Widening to 64 bits first keeps the rounding from wrapping when bits is close to 2^32.
std::uint32_t words_for(std::uint32_t bits) { return static_cast<std::uint32_t>((std::uint64_t{bits} + 63) / 64); }

// Bits of the last word at or above `len` (the padding), as a mask.
std::uint64_t padding_mask(std::uint32_t len) {
  // For 70 bits, used is 6 and the mask covers bits 6 to 63. A length that fills its last word has
  // no padding and yields 0.
  const std::uint32_t used = len % 64;
  return used == 0 ? 0 : kAllOnes << used;
}

common::Unexpected<StoreError> corrupt(const std::string& what) {
  return common::unexpected(StoreError::corrupted("damaged allocator bitmap: " + what));
}

// The level lengths the constructor builds for `n` leaf bits, leaf first.
std::vector<std::uint32_t> level_lengths(std::uint32_t n) {
  // Each round adds the level that has one bit per word of the previous one, until a level fits in
  // a single root word: 300000 gives 4688, 74 and 2. A length of 0 still yields one level, which
  // has no words.
  std::vector<std::uint32_t> lengths{n};
  while (lengths.back() > 64) lengths.push_back(words_for(lengths.back()));
  return lengths;
}

}  // namespace

FlatBitmap::FlatBitmap(std::uint32_t len, bool fill) : len_(len), words_(words_for(len), fill ? kAllOnes : 0) {}

void FlatBitmap::set(std::uint32_t bit) {
  // The check uses the bit length and not the word count, so padding bits cannot be changed
  // through set or clear.
  ZENDRA_INVARIANT(bit < len_, "assertion failed: bit < self.len");
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void FlatBitmap::clear(std::uint32_t bit) {
  ZENDRA_INVARIANT(bit < len_, std::to_string(bit) + " must be less than " + std::to_string(len_));
  words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

std::size_t FlatBitmap::serialized_len_for(std::uint32_t len) { return 4 + 8 * std::size_t{words_for(len)}; }

void FlatBitmap::write_to(std::vector<std::uint8_t>& out) const {
  // Appends after whatever out already holds, which lets the level form and the region allocator
  // build one buffer from many bitmaps.
  const std::size_t at = out.size();
  out.resize(at + serialized_len());
  store_le32(out.data() + at, len_);
  for (std::size_t i = 0; i < words_.size(); ++i) store_le64(out.data() + at + 4 + 8 * i, words_[i]);
}

std::vector<std::uint8_t> FlatBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  write_to(out);
  return out;
}

common::Result<FlatBitmap, StoreError> FlatBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return corrupt("flat bitmap of " + std::to_string(bytes.size()) + " bytes");
  if ((bytes.size() - 4) % 8 != 0)
    return corrupt("flat bitmap words of " + std::to_string(bytes.size() - 4) + " bytes");
  FlatBitmap bitmap;
  bitmap.len_ = load_le32(bytes.data());
  const std::size_t words = (bytes.size() - 4) / 8;
  // get, set and clear check only len_ before they index words_, so a length that disagrees with
  // the word count must not get past this point.
  if (words != words_for(bitmap.len_)) {
    return corrupt("flat bitmap of " + std::to_string(bitmap.len_) + " bits with " + std::to_string(words) + " words");
  }
  bitmap.words_.resize(words);
  for (std::size_t i = 0; i < words; ++i) bitmap.words_[i] = load_le64(bytes.data() + 4 + 8 * i);
  return bitmap;
}

LevelBitmap::LevelBitmap(std::uint32_t n) {
  const auto lengths = level_lengths(n);
  // The lengths come leaf first while levels_ is stored root first, hence the reverse walk.
  // Filling with ones sets the padding and the parent bits too, which is the consistent state for
  // a full leaf.
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) levels_.emplace_back(*it, true);
}

void LevelBitmap::set(std::uint32_t bit) {
  levels_.back().set(bit);
  // Walk up: a parent is set while the word below it is all ones; the first
  // word that is not all ones clears its parent and every parent above.
  std::uint32_t index = bit;
  // Stays true only while each word passed so far is all ones. Once it turns false, the remaining
  // parents are cleared without looking at their words.
  bool full = true;
  for (std::size_t level = levels_.size() - 1; level > 0; --level) {
    const std::uint32_t word = index / 64;
    FlatBitmap& parent = levels_[level - 1];
    if (full && levels_[level].words()[word] == kAllOnes) {
      parent.set(word);
    } else {
      full = false;
      parent.clear(word);
    }
    index = word;
  }
}

void LevelBitmap::clear(std::uint32_t bit) {
  levels_.back().clear(bit);
  std::uint32_t index = bit;
  // A word with a clear bit is not all ones, so each ancestor bit must be clear whatever the other
  // bits hold. Clearing leaf bit 130 of 1000 clears root bit 2.
  for (std::size_t level = levels_.size() - 1; level > 0; --level) {
    index /= 64;
    levels_[level - 1].clear(index);
  }
}

std::optional<std::uint32_t> LevelBitmap::find_first_unset() const {
  // Covers both a default bitmap, which has no levels, and one of length 0, whose single level has
  // no words.
  if (levels_.empty() || levels_[0].words().empty()) return std::nullopt;
  const std::uint64_t root = levels_[0].words()[0];
  if (root == kAllOnes) return std::nullopt;
  // Counting the trailing ones gives the position of the lowest clear bit, which is also the index
  // of the word to read one level down. With only bit 130 of 1000 clear, the root gives 2, leaf
  // word 2 gives 2, and 2 * 64 + 2 is 130.
  std::uint64_t index = static_cast<std::uint64_t>(std::countr_one(root));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    const std::uint64_t word = levels_[level].words()[index];
    ZENDRA_INVARIANT(word != kAllOnes, "level bitmap parent clear over a full word");
    index = index * 64 + static_cast<std::uint64_t>(std::countr_one(word));
  }
  // Padding bits stay set, so the bit found is always inside the leaf.
  ZENDRA_INVARIANT(index < len(), "level bitmap found a padding bit");
  return static_cast<std::uint32_t>(index);
}

std::size_t LevelBitmap::serialized_len_for(std::uint32_t n) {
  const auto lengths = level_lengths(n);
  // Four bytes hold the height and four more per level its end offset. For 1000 bits that is 12,
  // plus 12 for the root and 132 for the leaf, 156 in all.
  std::size_t total = 4 + 4 * lengths.size();
  for (std::uint32_t len : lengths) total += FlatBitmap::serialized_len_for(len);
  return total;
}

void LevelBitmap::write_to(std::vector<std::uint8_t>& out) const {
  // End offsets count from here and not from the start of out, so the form reads the same wherever
  // it is embedded.
  const std::size_t start = out.size();
  const std::size_t h = levels_.size();
  out.resize(start + 4 + 4 * h);
  store_le32(out.data() + start, static_cast<std::uint32_t>(h));
  for (std::size_t i = 0; i < h; ++i) {
    levels_[i].write_to(out);
    // The end is known only after the level is written, so the table slot reserved above is filled
    // in now. out.data() is taken afresh because the write may have moved the buffer.
    store_le32(out.data() + start + 4 + 4 * i, static_cast<std::uint32_t>(out.size() - start));
  }
}

std::vector<std::uint8_t> LevelBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  write_to(out);
  return out;
}

common::Result<LevelBitmap, StoreError> LevelBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return corrupt("level bitmap of " + std::to_string(bytes.size()) + " bytes");
  const std::uint64_t height = load_le32(bytes.data());
  // 2^32 bits need at most six levels; anything taller is damage.
  if (height == 0 || height > 6) return corrupt("level bitmap with " + std::to_string(height) + " levels");
  const std::uint64_t table_end = 4 + 4 * height;
  if (table_end > bytes.size()) return corrupt("level bitmap offset table runs past its bytes");
  LevelBitmap bitmap;
  std::uint64_t begin = table_end;
  for (std::uint64_t i = 0; i < height; ++i) {
    const std::uint64_t end = load_le32(bytes.data() + 4 + 4 * i);
    // Refusing an end before begin keeps the subtraction below from wrapping, and the second test
    // keeps the slice inside the input.
    if (end < begin || end > bytes.size()) return corrupt("level bitmap end offsets out of order");
    auto level = FlatBitmap::from_bytes(bytes.subspan(begin, end - begin));
    if (!level) return common::unexpected(std::move(level).error());
    bitmap.levels_.push_back(std::move(level).value());
    begin = end;
  }
  if (begin != bytes.size()) return corrupt("level bitmap followed by stray bytes");

  // The levels must be exactly those the constructor builds for the leaf.
  const auto lengths = level_lengths(bitmap.len());
  // The height has to match before the loop below, which indexes lengths by it, leaf first against
  // root first.
  if (lengths.size() != height)
    return corrupt("level bitmap of " + std::to_string(bitmap.len()) + " bits has wrong height");
  for (std::size_t i = 0; i < height; ++i) {
    if (bitmap.levels_[i].len() != lengths[height - 1 - i]) return corrupt("level bitmap level lengths do not nest");
  }
  // Padding bits stay set, and a parent bit is set exactly when its child
  // word is all ones; otherwise a search could leave the bitmap.
  for (std::size_t i = 0; i < height; ++i) {
    const FlatBitmap& level = bitmap.levels_[i];
    const std::uint64_t pad = padding_mask(level.len());
    if (pad != 0 && (level.words().back() & pad) != pad) return corrupt("level bitmap padding bits are clear");
    if (i == 0) continue;
    const FlatBitmap& parent = bitmap.levels_[i - 1];
    for (std::uint32_t w = 0; w < level.words().size(); ++w) {
      // The length check above gives the parent one bit for each word of this level, so get stays
      // in range.
      if (parent.get(w) != (level.words()[w] == kAllOnes)) return corrupt("level bitmap parent bits disagree");
    }
  }
  return bitmap;
}

}  // namespace lumo
