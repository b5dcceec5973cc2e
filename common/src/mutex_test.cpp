/*
 * Checks that PoisonableMutex serialises access to its value and is poisoned when a guard is
 * released by an unwinding InvariantViolation, but not by an ordinary exception.
 */
#include "common/mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace common {
namespace {

TEST(PoisonableMutex, GuardsState) {
  PoisonableMutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto g = m.lock();
        ASSERT_TRUE(g);
        ++**g;
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments; a lost update would leave the total lower.
  EXPECT_EQ(**m.lock(), 40000);
}

TEST(PoisonableMutex, PoisonedOnlyByInvariantUnwind) {
  PoisonableMutex<int> m(1);
  try {
    auto g = m.lock();
    throw std::runtime_error("ordinary failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_TRUE(m.lock().has_value());

  try {
    // Unwinding destroys this guard before the handler is entered, so the poison is already set
    // when checked below.
    auto g = m.lock();
    **g = 2;
    ZENDRA_INVARIANT(false, "half-way through a change");
  } catch (const InvariantViolation&) {
  }
  EXPECT_TRUE(m.poisoned());
  // Locking now yields an error in place of a guard, so the half-made change to 2 cannot be
  // reached through it.
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), LockPoisoned{});
}

TEST(PoisonableMutex, ReleaseInsideHandlerDoesNotPoison) {
  PoisonableMutex<int> m(1);
  try {
    ZENDRA_INVARIANT(false, "caught before the lock is taken");
  } catch (const InvariantViolation&) {
    // A lock taken and released inside the handler is not part of an unwind.
    auto g = m.lock();
    ASSERT_TRUE(g);
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace common
