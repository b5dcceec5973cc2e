/*
 * Checks retry delays against a table of whole-second bounds, then at the extremes of the
 * arithmetic, and last from several threads at once. Fixed random sources pin the jitter to its
 * ends or middle, so exact results can be compared. A seeded source samples the values between.
 */
#include "zendra/queue/retry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zendra {
namespace {

// A random source stuck at one value: 0 draws the low end of the jitter
// range, all ones its high end.
class FixedRandom final : public common::Random {
 public:
  explicit FixedRandom(std::uint64_t value) : value_(value) {}
  std::uint64_t next_u64() override { return value_; }

 private:
  std::uint64_t value_;
};

struct Row {
  std::uint32_t attempt;
  std::int64_t low, high;
};

// The rows fit 15 seconds doubled per attempt: attempt 1 spreads by a tenth to 13.5 and 16.5,
// truncated to 13 and 16. Attempt 7 would be 960 but is capped at 900 before the jitter, so 990 is
// still reachable.
const Row kTable[] = {{1, 13, 16},   {2, 27, 33},   {3, 54, 66},   {4, 108, 132},  {5, 216, 264},
                      {6, 432, 528}, {7, 810, 990}, {8, 810, 990}, {40, 810, 990}, {4000000, 810, 990}};

TEST(RetryPolicy, DelaysStayInsideTheTableAndReachBothEnds) {
  RetryPolicy policy;
  FixedRandom lowest(0), highest(std::numeric_limits<std::uint64_t>::max());
  common::SeededRandom seeded(7);
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.attempt);
    EXPECT_EQ(policy.delay_for_attempt(row.attempt, lowest).count(), row.low);
    EXPECT_EQ(policy.delay_for_attempt(row.attempt, highest).count(), row.high);
    for (int i = 0; i < 500; ++i) {
      auto delay = policy.delay_for_attempt(row.attempt, seeded).count();
      ASSERT_GE(delay, row.low);
      ASSERT_LE(delay, row.high);
    }
  }
}

TEST(RetryPolicy, EdgesOfTheArithmetic) {
  FixedRandom middle(std::uint64_t{1} << 63);
  RetryPolicy policy;
  // Attempt 0 is the power -1: half the initial delay.
  EXPECT_EQ(policy.delay_for_attempt(0, middle).count(), 7);

  RetryPolicy steady{.initial_delay = std::chrono::seconds(0), .jitter = 0};
  EXPECT_EQ(steady.delay_for_attempt(3).count(), 1);  // never below one second

  // 1e300 to the fourth power overflows to infinity, and the cap as a double rounds up to 2^63,
  // too large to cast back.
  RetryPolicy huge{.initial_delay = std::chrono::seconds(1),
                   .max_delay = std::chrono::seconds(std::numeric_limits<std::int64_t>::max()),
                   .multiplier = 1e300,
                   .jitter = 0};
  EXPECT_EQ(huge.delay_for_attempt(5).count(), std::numeric_limits<std::int64_t>::max());

  // Attempt 1 would not do here: NaN to the power 0 is 1.
  RetryPolicy broken{.multiplier = std::nan(""), .jitter = 0};
  EXPECT_EQ(broken.delay_for_attempt(2).count(), 0);
}

TEST(RetryPolicy, EachThreadDrawsFromItsOwnGenerator) {
  RetryPolicy policy;
  std::vector<std::thread> threads;
  // Atomic because several threads may clear it at once.
  std::atomic<bool> inside{true};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto d = policy.delay_for_attempt(2).count();
        if (d < 27 || d > 33) inside = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace zendra
