// Injectable random source.
//
// `SystemRandom` draws from the operating system's random source
// (getrandom): requests of up to 64 bytes from a block of it that each
// thread reads ahead (a forked child drops the block it inherited), larger
// ones straight from the kernel; `SeededRandom` is a deterministic generator
// for tests and randomised test runs. Neither is meant for key material.
//
// Thread-safety: `SystemRandom` may be used from any thread; a
// `SeededRandom` belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace common {

class Random {
 public:
  virtual ~Random() = default;
  virtual std::uint64_t next_u64() = 0;
  virtual void fill(std::span<std::uint8_t> out);
  // Uniform in [lo, hi).
  double uniform(double lo, double hi);
  // Uniform in [0, bound); bound must be > 0.
  std::uint64_t below(std::uint64_t bound);
};

class SystemRandom final : public Random {
 public:
  std::uint64_t next_u64() override;
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide system random source.
std::shared_ptr<Random> system_random();

// xoshiro256** seeded through splitmix64.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed);
  std::uint64_t next_u64() override;

 private:
  std::uint64_t s_[4];
};

}  // namespace common
