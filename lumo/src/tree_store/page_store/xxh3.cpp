// XXH3-128, written from the published algorithm description: the default
// secret, the primes and the per-length paths (empty, 1-3, 4-8, 9-16,
// 17-128, 129-240 and long inputs). The long-input path has a portable
// 64-bit form and an AVX2 form; both accumulate the same eight 64-bit lanes.
#include "tree_store/page_store/xxh3.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/invariant.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Both forms are built on x86; which of them runs is settled at run time by `chosen_form`, so the
// build itself needs no AVX2 flag.
#define LUMO_XXH3_HAVE_AVX2 1
#else
#define LUMO_XXH3_HAVE_AVX2 0
#endif

namespace lumo {
namespace {

constexpr std::uint32_t kPrime32_1 = 0x9E3779B1U;
constexpr std::uint32_t kPrime32_2 = 0x85EBCA77U;
constexpr std::uint32_t kPrime32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime64_3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime64_5 = 0x27D4EB2F165667C5ULL;
constexpr std::uint64_t kPrimeMx1 = 0x165667919E3779F9ULL;
constexpr std::uint64_t kPrimeMx2 = 0x9FB21C651E98DF25ULL;

constexpr std::size_t kSecretSize = 192;
// Used here only to place the closing key of the 129-240 path: 136 - 17 - 16 = 103, so that step
// reads secret bytes 103 to 134.
constexpr std::size_t kSecretSizeMin = 136;
constexpr std::size_t STRIPE_LENGTH = 64;
// Each further stripe of a block moves its 64-byte key window on by 8 bytes, so neighbouring
// stripes share most key bytes but never the same window.
constexpr std::size_t kSecretConsumeRate = 8;
constexpr std::size_t kAccumulators = 8;
constexpr std::size_t kMidSizeStartOffset = 3;
constexpr std::size_t kMidSizeLastOffset = 17;
// Puts the key of the final stripe at 192 - 64 - 7 = 121. The stripes inside a block use offsets
// 0, 8, ... 120 and the scramble uses 128, so this window is not used by any other step.
constexpr std::size_t kSecretLastAccStart = 7;
constexpr std::size_t kSecretMergeAccsStart = 11;

// Every path takes its key bytes from this table, at offsets that are often not multiples of 8.
// The bytes are part of the hash definition: a changed byte gives different hashes.
alignas(64) constexpr std::uint8_t kSecret[kSecretSize] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c, 0xde, 0xd4,
    0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f, 0xcb, 0x79, 0xe6, 0x4e,
    0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21, 0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43,
    0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c, 0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb,
    0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3, 0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19,
    0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8, 0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7,
    0xc7, 0x0b, 0x4f, 0x1d, 0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78,
    0x73, 0x64, 0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e, 0x2b, 0x16,
    0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce, 0x45, 0xcb, 0x3a, 0x8f,
    0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

// Loads are little-endian whatever the host; memcpy keeps them unaligned-safe.
inline std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void write64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// `r` must be 1 to 31, since a shift by 32 is undefined; the one caller passes 13.
inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// The full 64 × 64 → 128-bit product, split into its halves.
inline Hash128 mult64to128(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_lo = a & 0xFFFFFFFFULL;
  const std::uint64_t a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xFFFFFFFFULL;
  const std::uint64_t b_hi = b >> 32;
  const std::uint64_t lo_lo = a_lo * b_lo;
  const std::uint64_t hi_lo = a_hi * b_lo;
  const std::uint64_t lo_hi = a_lo * b_hi;
  const std::uint64_t hi_hi = a_hi * b_hi;
  // This sum cannot overflow: two terms are at most 2^32 - 1 and the product at most (2^32 - 1)^2,
  // which together make exactly 2^64 - 1.
  const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFULL) + lo_hi;
  // With a = b = 2^32 only `hi_hi` is non-zero, giving upper 1 and lower 0, which is 2^64.
  const std::uint64_t upper = (hi_lo >> 32) + (cross >> 32) + hi_hi;
  const std::uint64_t lower = (cross << 32) | (lo_lo & 0xFFFFFFFFULL);
  return Hash128{lower, upper};
}

// Folding by XOR lets the upper half of the product, which a plain 64-bit multiply would drop,
// still affect the result.
inline std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) {
  const Hash128 product = mult64to128(a, b);
  return product.low ^ product.high;
}

inline std::uint64_t xorshift64(std::uint64_t v, int shift) { return v ^ (v >> shift); }

// Finisher for inputs of 0 to 3 bytes. Each step can be undone (a xorshift, or a multiply by an
// odd number), so different inputs never meet in one output. It is not interchangeable with
// `xxh3_avalanche`, which the longer paths use.
inline std::uint64_t xxh64_avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= kPrime64_2;
  h ^= h >> 29;
  h *= kPrime64_3;
  h ^= h >> 32;
  return h;
}

inline std::uint64_t xxh3_avalanche(std::uint64_t h) {
  h = xorshift64(h, 37);
  h *= kPrimeMx1;
  h = xorshift64(h, 32);
  return h;
}

// Takes no input pointer, so an empty span may carry a null one. The result depends on the secret
// and the seed alone.
Hash128 len_0(const std::uint8_t* secret, std::uint64_t seed) {
  const std::uint64_t bitflip_lo = read64(secret + 64) ^ read64(secret + 72);
  const std::uint64_t bitflip_hi = read64(secret + 80) ^ read64(secret + 88);
  return Hash128{xxh64_avalanche(seed ^ bitflip_lo), xxh64_avalanche(seed ^ bitflip_hi)};
}

Hash128 len_1to3(const std::uint8_t* input, std::size_t len, const std::uint8_t* secret, std::uint64_t seed) {
  const std::uint8_t c1 = input[0];
  // For length 1 all three picks are the same byte; for length 2 the second and third are both
  // input[1]; for length 3 they are the three bytes in order.
  const std::uint8_t c2 = input[len >> 1];
  const std::uint8_t c3 = input[len - 1];
  // The length sits in bits 8 to 15 and keeps inputs apart whose picks agree, such as one byte
  // 0x61 and two of them: the first packs to 0x61610161, the second to 0x61610261.
  const std::uint32_t combined_lo = (static_cast<std::uint32_t>(c1) << 16) | (static_cast<std::uint32_t>(c2) << 24) |
                                    (static_cast<std::uint32_t>(c3) << 0) | (static_cast<std::uint32_t>(len) << 8);
  const std::uint32_t combined_hi = rotl32(__builtin_bswap32(combined_lo), 13);
  // The XOR is done in 32 bits and widened before the seed is applied, so the seed acts on all 64
  // bits; with seed 0 the upper half of both values is zero.
  const std::uint64_t bitflip_lo = (read32(secret) ^ read32(secret + 4)) + seed;
  const std::uint64_t bitflip_hi = (read32(secret + 8) ^ read32(secret + 12)) - seed;
  return Hash128{xxh64_avalanche(combined_lo ^ bitflip_lo), xxh64_avalanche(combined_hi ^ bitflip_hi)};
}

Hash128 len_4to8(const std::uint8_t* input, std::size_t len, const std::uint8_t* secret, std::uint64_t seed) {
  // Copies the low seed half, byte-reversed, into the upper half: seed 1 becomes
  // 0x0100000000000001.
  seed ^= static_cast<std::uint64_t>(__builtin_bswap32(static_cast<std::uint32_t>(seed))) << 32;
  const std::uint32_t input_lo = read32(input);
  // The two reads overlap below 8 bytes: length 5 reads bytes 0-3 and 1-4. Together they cover
  // every byte without reading past the end.
  const std::uint32_t input_hi = read32(input + len - 4);
  const std::uint64_t input_64 = input_lo + (static_cast<std::uint64_t>(input_hi) << 32);
  const std::uint64_t bitflip = (read64(secret + 16) ^ read64(secret + 24)) + seed;
  const std::uint64_t keyed = input_64 ^ bitflip;
  // The length goes into the multiplier because overlapping reads can look alike: four and five
  // equal bytes give the same `input_64`. Adding a multiple of 4 keeps the multiplier odd.
  Hash128 m = mult64to128(keyed, kPrime64_1 + (static_cast<std::uint64_t>(len) << 2));
  // Order matters from here on: `high` takes in the raw `low`, then `low` takes in the updated
  // `high`, and only then is each half finished.
  m.high += m.low << 1;
  m.low ^= m.high >> 3;
  m.low = xorshift64(m.low, 35);
  m.low *= kPrimeMx2;
  m.low = xorshift64(m.low, 28);
  m.high = xxh3_avalanche(m.high);
  return m;
}

Hash128 len_9to16(const std::uint8_t* input, std::size_t len, const std::uint8_t* secret, std::uint64_t seed) {
  const std::uint64_t bitflip_lo = (read64(secret + 32) ^ read64(secret + 40)) - seed;
  const std::uint64_t bitflip_hi = (read64(secret + 48) ^ read64(secret + 56)) + seed;
  const std::uint64_t input_lo = read64(input);
  // Overlaps the first read below 16 bytes: length 9 reads bytes 0-7 and 1-8.
  std::uint64_t input_hi = read64(input + len - 8);
  Hash128 m = mult64to128(input_lo ^ input_hi ^ bitflip_lo, kPrime64_1);
  // len - 1 is 8 to 15 here, so it fills bits 54 to 57 and loses nothing to the shift.
  m.low += static_cast<std::uint64_t>(len - 1) << 54;
  // Must stay after the first product, which uses the unkeyed `input_hi`.
  input_hi ^= bitflip_hi;
  // Equals the upper 32 bits of `input_hi` left in place plus its lower 32 bits times kPrime32_2,
  // all modulo 2^64.
  m.high += input_hi + static_cast<std::uint64_t>(static_cast<std::uint32_t>(input_hi)) * (kPrime32_2 - 1);
  m.low ^= __builtin_bswap64(m.high);
  Hash128 h = mult64to128(m.low, kPrime64_2);
  // Completes a 128 × 64-bit multiply cut to 128 bits: the product of the upper half only reaches
  // `high`.
  h.high += m.high * kPrime64_2;
  h.low = xxh3_avalanche(h.low);
  h.high = xxh3_avalanche(h.high);
  return h;
}

// Uses 16 input and 16 secret bytes. The seed is added to one key word and subtracted from the
// other.
inline std::uint64_t mix16(const std::uint8_t* input, const std::uint8_t* secret, std::uint64_t seed) {
  const std::uint64_t lo = read64(input);
  const std::uint64_t hi = read64(input + 8);
  return mul128_fold64(lo ^ (read64(secret) + seed), hi ^ (read64(secret + 8) - seed));
}

// Uses 16 bytes at each input pointer and 32 secret bytes. Each chunk enters one half as a keyed
// product and the other half as a plain sum, so if a keyed word is zero and wipes out its product,
// the chunk still leaves a trace. The add comes before the XOR in both halves, and the result
// depends on the order of calls.
inline Hash128 mix32(Hash128 acc, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* secret,
                     std::uint64_t seed) {
  acc.low += mix16(in1, secret, seed);
  acc.low ^= read64(in2) + read64(in2 + 8);
  acc.high += mix16(in2, secret + 16, seed);
  acc.high ^= read64(in1) + read64(in1 + 8);
  return acc;
}

Hash128 finish_mid(Hash128 acc, std::size_t len, std::uint64_t seed) {
  Hash128 h;
  h.low = acc.low + acc.high;
  h.high = acc.low * kPrime64_1 + acc.high * kPrime64_4 + (static_cast<std::uint64_t>(len) - seed) * kPrime64_2;
  h.low = xxh3_avalanche(h.low);
  // Negation modulo 2^64; the unsigned wrap is intended, as it is in `len - seed` above.
  h.high = 0 - xxh3_avalanche(h.high);
  return h;
}

Hash128 len_17to128(const std::uint8_t* input, std::size_t len, const std::uint8_t* secret, std::uint64_t seed) {
  Hash128 acc{static_cast<std::uint64_t>(len) * kPrime64_1, 0};
  // Works from the middle outwards, pairing a chunk from the front with one from the back. Length
  // 100 takes 48-63 with 36-51, 32-47 with 52-67, 16-31 with 68-83, and last 0-15 with 84-99.
  // Chunks may overlap but no byte is left out; length 17 runs only the final step, on 0-15 and
  // 1-16.
  if (len > 32) {
    if (len > 64) {
      if (len > 96) acc = mix32(acc, input + 48, input + len - 64, secret + 96, seed);
      acc = mix32(acc, input + 32, input + len - 48, secret + 64, seed);
    }
    acc = mix32(acc, input + 16, input + len - 32, secret + 32, seed);
  }
  acc = mix32(acc, input, input + len - 16, secret, seed);
  return finish_mid(acc, len, seed);
}

Hash128 len_129to240(const std::uint8_t* input, std::size_t len, const std::uint8_t* secret, std::uint64_t seed) {
  // Gives 4 for length 129 and 7 for length 240, so the first loop always has its 128 bytes and
  // the second runs zero to three times.
  const std::size_t rounds = len / 32;
  Hash128 acc{static_cast<std::uint64_t>(len) * kPrime64_1, 0};
  for (std::size_t i = 0; i < 4; ++i) acc = mix32(acc, input + 32 * i, input + 32 * i + 16, secret + 32 * i, seed);
  // The halves are mixed once after the first 128 bytes, before the secret is used again from
  // offset 3.
  acc.low = xxh3_avalanche(acc.low);
  acc.high = xxh3_avalanche(acc.high);
  for (std::size_t i = 4; i < rounds; ++i) {
    acc = mix32(acc, input + 32 * i, input + 32 * i + 16, secret + kMidSizeStartOffset + 32 * (i - 4), seed);
  }
  // Covers the last 32 bytes, overlapping the rounds where needed: length 129 rereads 97-127 to
  // reach byte 128. The later chunk is passed first and the seed is negated; swapping either
  // changes the hash.
  acc = mix32(acc, input + len - 16, input + len - 32, secret + kSecretSizeMin - kMidSizeLastOffset - 16, 0 - seed);
  return finish_mid(acc, len, seed);
}

using Accumulators = std::array<std::uint64_t, kAccumulators>;

// One form of the long-input loop: accumulating one 64-byte stripe and
// scrambling the lanes after each block.
struct LongForm {
  // Reads 64 bytes each from `input` and `secret` and updates all eight lanes. Every form must
  // leave exactly the same lanes, or the hash would depend on the processor.
  void (*accumulate_stripe)(std::uint64_t* acc, const std::uint8_t* input, const std::uint8_t* secret);
  void (*scramble)(std::uint64_t* acc, const std::uint8_t* secret);
};

void accumulate_stripe_scalar(std::uint64_t* acc, const std::uint8_t* input, const std::uint8_t* secret) {
  for (std::size_t i = 0; i < kAccumulators; ++i) {
    const std::uint64_t data = read64(input + 8 * i);
    const std::uint64_t key = data ^ read64(secret + 8 * i);
    // The unkeyed word goes to the other lane of its pair (0 with 1, 2 with 3), so it still counts
    // when the product in its own lane is zero.
    acc[i ^ 1] += data;
    acc[i] += (key & 0xFFFFFFFFULL) * (key >> 32);
  }
}

// Each step can be undone, the prime being odd, so scrambling loses no lane state. The shift, XOR,
// multiply order is part of the result.
void scramble_scalar(std::uint64_t* acc, const std::uint8_t* secret) {
  for (std::size_t i = 0; i < kAccumulators; ++i) {
    std::uint64_t v = acc[i];
    v = xorshift64(v, 47);
    v ^= read64(secret + 8 * i);
    v *= kPrime32_1;
    acc[i] = v;
  }
}

#if LUMO_XXH3_HAVE_AVX2
// The attribute allows AVX2 instructions in this function alone. It may run only after the
// processor test has passed.
__attribute__((target("avx2"))) void accumulate_stripe_avx2(std::uint64_t* acc, const std::uint8_t* input,
                                                            const std::uint8_t* secret) {
  auto* lanes = reinterpret_cast<__m256i*>(acc);
  for (int i = 0; i < 2; ++i) {
    // The cast comes before `+ i`, so `i` steps by 32 bytes: two vectors make up the 64-byte
    // stripe.
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input) + i);
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i);
    const __m256i data_key = _mm256_xor_si256(data, key);
    const __m256i data_key_hi = _mm256_srli_epi64(data_key, 32);
    // Multiplies only the low 32 bits of each 64-bit lane, so `data_key` needs no masking; its
    // high half was shifted down for the other operand.
    const __m256i product = _mm256_mul_epu32(data_key, data_key_hi);
    // Each lane also takes in its neighbour's input word (lanes 2k and 2k+1 swap).
    const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    const __m256i current = _mm256_loadu_si256(lanes + i);
    const __m256i sum = _mm256_add_epi64(current, swapped);
    _mm256_storeu_si256(lanes + i, _mm256_add_epi64(product, sum));
  }
}

__attribute__((target("avx2"))) void scramble_avx2(std::uint64_t* acc, const std::uint8_t* secret) {
  auto* lanes = reinterpret_cast<__m256i*>(acc);
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(kPrime32_1));
  for (int i = 0; i < 2; ++i) {
    __m256i v = _mm256_loadu_si256(lanes + i);
    v = _mm256_xor_si256(v, _mm256_srli_epi64(v, 47));
    v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i));
    // A 64 × 32-bit product from two 32 × 32 products: low half, plus the
    // high half's product shifted up.
    const __m256i v_hi = _mm256_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 0, 1));
    const __m256i prod_lo = _mm256_mul_epu32(v, prime);
    const __m256i prod_hi = _mm256_mul_epu32(v_hi, prime);
    _mm256_storeu_si256(lanes + i, _mm256_add_epi64(prod_lo, _mm256_slli_epi64(prod_hi, 32)));
  }
}
#endif

inline std::uint64_t mix2accs(const std::uint64_t* acc, const std::uint8_t* secret) {
  return mul128_fold64(acc[0] ^ read64(secret), acc[1] ^ read64(secret + 8));
}

// Folds the eight lanes as four pairs, using 64 secret bytes from the given offset. `hash_long`
// calls it twice on the same lanes, with different offsets and starts, for the two result halves.
std::uint64_t merge_accs(const Accumulators& acc, const std::uint8_t* secret, std::uint64_t start) {
  std::uint64_t result = start;
  for (std::size_t i = 0; i < 4; ++i) result += mix2accs(acc.data() + 2 * i, secret + 16 * i);
  return xxh3_avalanche(result);
}

Hash128 hash_long(const std::uint8_t* input, std::size_t len, std::uint64_t seed, const LongForm& form) {
  // The final stripe starts at len - 64 and would begin before the input if it were shorter.
  // `hash` only comes here above 240 bytes.
  ZENDRA_INVARIANT(len >= STRIPE_LENGTH, "assertion failed: data.len() >= STRIPE_LENGTH");
  // A non-zero seed works on a secret derived from the default one.
  alignas(64) std::uint8_t custom[kSecretSize];
  const std::uint8_t* secret = kSecret;
  if (seed != 0) {
    // Twelve steps of 16 bytes fill all 192. `write64` stores little-endian, so the derived secret
    // is the same on every host. `custom` stays unset and unread when the seed is 0.
    for (std::size_t i = 0; i < kSecretSize / 16; ++i) {
      write64(custom + 16 * i, read64(kSecret + 16 * i) + seed);
      write64(custom + 16 * i + 8, read64(kSecret + 16 * i + 8) - seed);
    }
    secret = custom;
  }
  alignas(32) Accumulators acc = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                                  kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
  // (192 - 64) / 8 = 16 stripes, so a block is 1024 bytes.
  const std::size_t stripes_per_block = (kSecretSize - STRIPE_LENGTH) / kSecretConsumeRate;
  const std::size_t block_len = STRIPE_LENGTH * stripes_per_block;
  // The - 1 leaves an exactly full last block to the tail code: length 1024 gives 0 blocks and
  // length 1025 gives 1. The last block is therefore never followed by a scramble.
  const std::size_t blocks = (len - 1) / block_len;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* block = input + b * block_len;
    for (std::size_t s = 0; s < stripes_per_block; ++s) {
      form.accumulate_stripe(acc.data(), block + s * STRIPE_LENGTH, secret + s * kSecretConsumeRate);
    }
    // Uses the last 64 secret bytes, 128 to 191.
    form.scramble(acc.data(), secret + kSecretSize - STRIPE_LENGTH);
  }
  // Counts whole stripes short of the last byte: length 241 gives 3 (bytes 0-191), length 1024
  // gives 15, length 1025 gives 0.
  const std::size_t last_stripes = ((len - 1) - block_len * blocks) / STRIPE_LENGTH;
  const std::uint8_t* tail = input + blocks * block_len;
  for (std::size_t s = 0; s < last_stripes; ++s) {
    form.accumulate_stripe(acc.data(), tail + s * STRIPE_LENGTH, secret + s * kSecretConsumeRate);
  }
  // Runs for every length and takes the last 64 bytes, overlapping earlier stripes unless the
  // length is a multiple of 64. For length 241 it reads 177-240.
  form.accumulate_stripe(acc.data(), input + len - STRIPE_LENGTH,
                         secret + kSecretSize - STRIPE_LENGTH - kSecretLastAccStart);
  const std::uint64_t low =
      merge_accs(acc, secret + kSecretMergeAccsStart, static_cast<std::uint64_t>(len) * kPrime64_1);
  // Secret offset 192 - 64 - 11 = 117, against 11 for the low half.
  const std::uint64_t high = merge_accs(acc, secret + kSecretSize - STRIPE_LENGTH - kSecretMergeAccsStart,
                                        ~(static_cast<std::uint64_t>(len) * kPrime64_2));
  return Hash128{low, high};
}

// `form` matters only above 240 bytes; shorter inputs take the same code whichever form is passed.
// The default secret and the seed go in separately, and only `hash_long` turns them into a derived
// secret.
Hash128 hash(std::span<const std::uint8_t> data, std::uint64_t seed, const LongForm& form) {
  const std::uint8_t* input = data.data();
  const std::size_t len = data.size();
  if (len <= 16) {
    if (len > 8) return len_9to16(input, len, kSecret, seed);
    if (len >= 4) return len_4to8(input, len, kSecret, seed);
    if (len > 0) return len_1to3(input, len, kSecret, seed);
    return len_0(kSecret, seed);
  }
  if (len <= 128) return len_17to128(input, len, kSecret, seed);
  if (len <= 240) return len_129to240(input, len, kSecret, seed);
  return hash_long(input, len, seed, form);
}

constexpr LongForm kScalarForm{accumulate_stripe_scalar, scramble_scalar};
#if LUMO_XXH3_HAVE_AVX2
constexpr LongForm kAvx2Form{accumulate_stripe_avx2, scramble_avx2};
#endif

// The processor feature test runs once; its answer is kept for every later call.
const LongForm& chosen_form() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const LongForm* const form = [] {
#if LUMO_XXH3_HAVE_AVX2
    if (xxh3_detail::xxh3_avx2_available()) return &kAvx2Form;
#endif
    return &kScalarForm;
  }();
  return *form;
}

}  // namespace

Hash128 xxh3_128(std::span<const std::uint8_t> data, std::uint64_t seed) { return hash(data, seed, chosen_form()); }

namespace xxh3_detail {

// Uses the portable form whatever the processor offers.
Hash128 xxh3_128_scalar(std::span<const std::uint8_t> data, std::uint64_t seed) {
  return hash(data, seed, kScalarForm);
}

Hash128 xxh3_128_avx2(std::span<const std::uint8_t> data, std::uint64_t seed) {
#if LUMO_XXH3_HAVE_AVX2
  // Checked for every length, though only inputs above 240 bytes reach AVX2 instructions, which a
  // processor without them cannot execute.
  ZENDRA_INVARIANT(xxh3_avx2_available(), "the AVX2 form needs a processor with AVX2");
  return hash(data, seed, kAvx2Form);
#else
  ZENDRA_INVARIANT(false, "the AVX2 form needs a processor with AVX2");
  return {};
#endif
}

bool xxh3_avx2_available() {
#if LUMO_XXH3_HAVE_AVX2
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

}  // namespace xxh3_detail
}  // namespace lumo
