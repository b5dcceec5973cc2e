#include "common/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/invariant.hpp"

namespace common {

namespace {
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace

void Random::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t word = next_u64();
    std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &word, n);
    i += n;
  }
}

double Random::uniform(double lo, double hi) {
  // 53 random bits give every representable step of [0, 1).
  double unit = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  return lo + (hi - lo) * unit;
}

std::uint64_t Random::below(std::uint64_t bound) {
  ZENDRA_INVARIANT(bound > 0, "Random::below needs a positive bound");
  // Rejection sampling keeps the result unbiased.
  std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  std::uint64_t x;
  do {
    x = next_u64();
  } while (x >= limit);
  return x % bound;
}

namespace {

// Fills `out` from the kernel's random source.
void read_kernel_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ZENDRA_INVARIANT(false, std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Kernel randomness read ahead, one block a thread, so that a small request
// (a UUID's 16 bytes) costs no system call of its own. Bytes handed out are
// wiped from the block; a forked child drops the block it inherited, so it
// never hands out the bytes its parent will.
constexpr std::size_t kReadAhead = 256;
// Larger requests go to the kernel directly.
constexpr std::size_t kLargestReadAhead = 64;

struct ReadAhead {
  std::array<std::uint8_t, kReadAhead> bytes{};
  std::size_t left = 0;

  void drop() {
    bytes.fill(0);
    left = 0;
  }
};

thread_local ReadAhead t_read_ahead;

void drop_read_ahead_in_child() { t_read_ahead.drop(); }

}  // namespace

void SystemRandom::fill(std::span<std::uint8_t> out) {
  if (out.size() > kLargestReadAhead) return read_kernel_random(out);
  static const bool fork_safe = ::pthread_atfork(nullptr, nullptr, &drop_read_ahead_in_child) == 0;
  if (!fork_safe) return read_kernel_random(out);
  auto& ahead = t_read_ahead;
  if (ahead.left < out.size()) {
    read_kernel_random(ahead.bytes);
    ahead.left = kReadAhead;
  }
  std::uint8_t* from = ahead.bytes.data() + (kReadAhead - ahead.left);
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());
  ahead.left -= out.size();
}

std::uint64_t SystemRandom::next_u64() {
  std::uint64_t value;
  fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

std::shared_ptr<Random> system_random() {
  static std::shared_ptr<Random> random = std::make_shared<SystemRandom>();
  return random;
}

SeededRandom::SeededRandom(std::uint64_t seed) {
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t SeededRandom::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

}  // namespace common
