// The engine's checksum: XXH3 in its 128-bit form with the published default
// secret and constants.
//
// Every integrity check of the engine (commit slots, B-tree nodes) uses
// `xxh3_128` with seed 0. Inputs longer than 240 bytes take the long-input
// path, which has a plain 64-bit form and an AVX2 form with identical
// results; the form is chosen once, on the first call, by a processor
// feature test.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumo {

// An unsigned 128-bit value as two 64-bit halves. On disk it is a 16-byte
// little-endian integer: the low half first, each half little-endian.
struct Hash128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Hash128&) const = default;
};

Hash128 xxh3_128(std::span<const std::uint8_t> data, std::uint64_t seed = 0);

// The two forms of the long-input path, for tests and benchmarks. The AVX2
// form may only be called when `xxh3_avx2_available()` is true.
namespace xxh3_detail {
Hash128 xxh3_128_scalar(std::span<const std::uint8_t> data, std::uint64_t seed);
Hash128 xxh3_128_avx2(std::span<const std::uint8_t> data, std::uint64_t seed);
bool xxh3_avx2_available();
}  // namespace xxh3_detail

}  // namespace lumo
