#include "common/random.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace common {
namespace {

TEST(Random, SeededIsRepeatableAndBounded) {
  SeededRandom a(42), b(42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  for (int i = 0; i < 10000; ++i) {
    double u = a.uniform(0.9, 1.1);
    EXPECT_GE(u, 0.9);
    EXPECT_LT(u, 1.1);
    EXPECT_LT(a.below(7), 7u);
  }
}

TEST(Random, SystemSourceFillsBytes) {
  std::uint8_t buf[64] = {};
  system_random()->fill(buf);
  int nonzero = 0;
  for (auto b : buf) nonzero += b != 0;
  EXPECT_GT(nonzero, 40);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(UtcTime(std::chrono::seconds(1'700'000'000)));
  auto t0 = clock.now_utc();
  auto m0 = clock.now_monotonic();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_utc() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now_monotonic() - m0, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace common
