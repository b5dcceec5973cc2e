// Flat and level bitmaps: structure, search, byte forms and damaged bytes.
#include "tree_store/page_store/bitmap.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/random.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {
namespace {

// Lists the level lengths root first, the reverse of the order in which the constructor derives
// them.
std::vector<std::uint32_t> level_lengths(const LevelBitmap& bitmap) {
  std::vector<std::uint32_t> out;
  for (const FlatBitmap& level : bitmap.levels()) out.push_back(level.len());
  return out;
}

TEST(LevelBitmap, LevelsAndSizes) {
  // 64 bits fit in one root word and need no second level; one bit more adds a root of two bits.
  EXPECT_EQ(level_lengths(LevelBitmap(64)), (std::vector<std::uint32_t>{64}));
  EXPECT_EQ(level_lengths(LevelBitmap(65)), (std::vector<std::uint32_t>{2, 65}));
  EXPECT_EQ(level_lengths(LevelBitmap(1000)), (std::vector<std::uint32_t>{16, 1000}));
  EXPECT_EQ(level_lengths(LevelBitmap(300000)), (std::vector<std::uint32_t>{2, 74, 4688, 300000}));
  EXPECT_EQ(LevelBitmap(1000).to_bytes().size(), 156u);
  // Length 0 has a level without words, and the other lengths lie at or around the points where a
  // word or a level is added. A new bitmap has every bit set, so the search must find nothing, not
  // even a padding bit.
  for (std::uint32_t n : {0u, 1u, 64u, 65u, 4097u, 300000u}) {
    EXPECT_EQ(LevelBitmap(n).to_bytes().size(), LevelBitmap::serialized_len_for(n)) << n;
    EXPECT_FALSE(LevelBitmap(n).find_first_unset().has_value()) << n;
  }
}

TEST(LevelBitmap, MatchesANaiveModel) {
  common::SeededRandom random(11);
  for (std::uint32_t n : {1u, 63u, 64u, 65u, 4097u, 300000u}) {
    LevelBitmap bitmap(n);
    // Holds the clear bits in ascending order, so its first element is the answer the search must
    // give.
    std::set<std::uint32_t> clear_bits;  // the model
    for (int step = 0; step < 3000; ++step) {
      // Bits cluster in a few words so that words fill up and empty again.
      const auto bit = static_cast<std::uint32_t>((random.below(4) * 977 + random.below(130)) % n);
      if (random.below(2) == 0) {
        bitmap.clear(bit);
        clear_bits.insert(bit);
      } else {
        bitmap.set(bit);
        clear_bits.erase(bit);
      }
      const auto first = bitmap.find_first_unset();
      ASSERT_EQ(first, clear_bits.empty() ? std::nullopt : std::optional(*clear_bits.begin()))
          << "n " << n << " step " << step;
      // Setting the bit just found is how an allocator uses the search. Doing so on every third
      // step makes the next search move on to a later bit.
      if (first && step % 3 == 0) {
        bitmap.set(*first);
        clear_bits.erase(*first);
      }
      // The bit found may be the one changed in this step, so the comparison waits until both
      // updates are in the model.
      ASSERT_EQ(bitmap.get(bit), clear_bits.count(bit) == 0);
    }
    // Decoding recomputes what each parent bit should be, so success here also shows that the many
    // single updates kept the upper levels in step with the leaf.
    auto back = LevelBitmap::from_bytes(bitmap.to_bytes());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, bitmap);
  }
}

TEST(LevelBitmap, DamagedBytesAreCorruption) {
  // Bits 3 and 999 lie in leaf words 0 and 15, so the root starts with bits 0 and 15 clear and the
  // others set. The damaged root words below each differ from that state.
  LevelBitmap bitmap(1000);
  bitmap.clear(3);
  bitmap.clear(999);
  const auto good = bitmap.to_bytes();
  ASSERT_TRUE(LevelBitmap::from_bytes(good).has_value());
  // Layout of the 1000-bit form: h at 0, end offsets at 4 and 8, root level
  // (len at 12, one word at 16), leaf level (len at 24, 16 words from 28).
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    int width;
  };
  // Each case overwrites one field and leaves the rest intact. The leaf has 40 used bits in its
  // last word, so clearing bit 63 there touches padding only, as does clearing bit 16 of the
  // 16-bit root.
  const Case cases[] = {
      {"height zero", 0, 0, 4},
      {"height too large", 0, 7, 4},
      {"height one less", 0, 1, 4},
      {"end offsets backwards", 4, 10, 4},
      {"end offset past the end", 8, 157, 4},
      {"root length disagrees", 12, 17, 4},
      {"leaf length needing another word", 24, 1025, 4},
      {"parent bit clear over a full word", 16, 0xFFFFFFFFFFFF7FFCULL, 8},
      {"parent bit set over a word with a clear bit", 16, 0xFFFFFFFFFFFFFFFEULL, 8},
      {"leaf word filled under a clear parent bit", 28, ~std::uint64_t{0}, 8},
      {"leaf padding bit clear", 28 + 15 * 8, 0x7FFFFF7FFFFFFFFFULL, 8},
      {"root padding bit clear", 16, 0xFFFFFFFFFFFE7FFEULL, 8},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    if (c.width == 4) {
      // Lengths, heights and offsets are 4 bytes wide and bitmap words 8, so the width decides how
      // much is overwritten.
      store_le32(&bytes[c.offset], static_cast<std::uint32_t>(c.value));
    } else {
      store_le64(&bytes[c.offset], c.value);
    }
    auto decoded = LevelBitmap::from_bytes(bytes);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_TRUE(decoded.error().is<StoreError::Corrupted>()) << c.what;
  }
  // Any cut leaves the last end offset beyond the input, if the header survives at all, so each
  // proper prefix must fail.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(LevelBitmap::from_bytes(std::span(good).first(len)).has_value()) << len;
  }
  // One extra byte after the last level is refused as well, because the span must be exactly one
  // bitmap.
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(LevelBitmap::from_bytes(longer).has_value());
}

TEST(FlatBitmap, ByteForm) {
  FlatBitmap bitmap(70, false);
  // Bit 69 lands in the second word. The bitmap was filled with zeros, so its padding is clear,
  // and the round trip below shows that the flat form accepts this where the level form would not.
  bitmap.set(69);
  const auto bytes = bitmap.to_bytes();
  ASSERT_EQ(bytes.size(), 4u + 16u);
  EXPECT_EQ(*FlatBitmap::from_bytes(bytes), bitmap);
  EXPECT_FALSE(FlatBitmap::from_bytes(std::span(bytes).first(3)).has_value());
  EXPECT_FALSE(FlatBitmap::from_bytes(std::span(bytes).first(13)).has_value());  // not whole words
  EXPECT_FALSE(FlatBitmap::from_bytes(std::span(bytes).first(12)).has_value());  // one word for 70 bits
}

}  // namespace
}  // namespace lumo
