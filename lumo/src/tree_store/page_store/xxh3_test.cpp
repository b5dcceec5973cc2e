// XXH3-128 against libxxhash, which serves only as the reference here.
#include "tree_store/page_store/xxh3.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/random.hpp"

// The oracle's entry point, declared by hand: the test links the library
// and needs nothing else from it.
extern "C" {
struct OracleHash128 {
  unsigned long long low64;
  unsigned long long high64;
};
OracleHash128 XXH3_128bits_withSeed(const void* data, std::size_t len, unsigned long long seed);
}

namespace lumo {
namespace {

Hash128 oracle(const std::vector<std::uint8_t>& data, std::uint64_t seed) {
  const OracleHash128 h = XXH3_128bits_withSeed(data.data(), data.size(), seed);
  return Hash128{h.low64, h.high64};
}

using Form = Hash128 (*)(std::span<const std::uint8_t>, std::uint64_t);

std::vector<Form> forms() {
  std::vector<Form> out{&xxh3_detail::xxh3_128_scalar};
  if (xxh3_detail::xxh3_avx2_available()) out.push_back(&xxh3_detail::xxh3_128_avx2);
  return out;
}

// Every length class boundary, including the block size of the long path
// (1024 bytes) and its neighbours.
const std::vector<std::size_t> kBoundaries = {0,    1,    2,    3,    4,    5,    7,    8,    9,    15,   16,
                                              17,   31,   32,   33,   63,   64,   65,   95,   96,   97,   127,
                                              128,  129,  159,  160,  239,  240,  241,  255,  256,  257,  1023,
                                              1024, 1025, 1087, 1088, 2047, 2048, 2049, 4095, 4096, 4097, 5000};

TEST(Xxh3, MatchesReferenceAtEveryLengthBoundary) {
  common::SeededRandom random(7);
  for (std::size_t len : kBoundaries) {
    std::vector<std::uint8_t> data(len);
    random.fill(data);
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x9E3779B97F4A7C15ULL}}) {
      const Hash128 expected = oracle(data, seed);
      EXPECT_EQ(xxh3_128(data, seed), expected) << "len " << len << " seed " << seed;
      for (Form form : forms()) EXPECT_EQ(form(data, seed), expected) << "len " << len << " seed " << seed;
    }
  }
}

TEST(Xxh3, MatchesReferenceOnRandomInputsOfEveryClass) {
  common::SeededRandom random(2024);
  const auto all_forms = forms();
  for (int i = 0; i < 2000; ++i) {
    // Half the inputs are short so the small classes get as many cases as the long path.
    const std::size_t len = i % 2 == 0 ? random.below(241) : random.below(5001);
    std::vector<std::uint8_t> data(len);
    random.fill(data);
    const Hash128 expected = oracle(data, 0);
    ASSERT_EQ(xxh3_128(data), expected) << "len " << len;
    for (Form form : all_forms) ASSERT_EQ(form(data, 0), expected) << "len " << len;
  }
}

TEST(Xxh3, HashesUnalignedInput) {
  // Nodes are hashed in place inside page buffers at any offset.
  common::SeededRandom random(3);
  std::vector<std::uint8_t> buffer(3000);
  random.fill(buffer);
  for (std::size_t offset = 1; offset < 8; ++offset) {
    std::vector<std::uint8_t> copy(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
    EXPECT_EQ(xxh3_128(std::span(buffer).subspan(offset)), oracle(copy, 0));
  }
}

}  // namespace
}  // namespace lumo
