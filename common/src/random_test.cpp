/*
 * Checks the seeded and system random sources and the manual clock. Seeded generators can be
 * compared draw by draw, while the system source has no predictable output and is judged by how
 * its bytes look and whether they repeat. For the fork check, the child sends its bytes back
 * through a pipe to be compared with the parent's.
 */
#include "common/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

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
  // 64 random bytes hold 0.25 zeros on average, so this bound fails only if much of the buffer was
  // left unfilled.
  EXPECT_GT(nonzero, 40);
}

// Small requests come from a block read ahead: its bytes are handed out
// once, and a forked child never repeats what its parent draws next.
TEST(Random, SystemSourceNeverRepeatsItsBytes) {
  auto random = system_random();
  std::set<std::uint64_t> seen;
  // At 8 bytes a draw, 1000 draws use up the 256-byte block about 31 times, so refills are covered
  // too.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(random->next_u64()).second);

  std::array<std::uint8_t, 16> parent{};
  std::array<std::uint8_t, 16> child{};
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    random->fill(child);
    const bool written = ::write(pipe_ends[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
    ::_exit(written ? 0 : 1);
  }
  random->fill(parent);
  ::close(pipe_ends[1]);
  // The parent's write end is closed by now, so a child that dies without writing gives end of
  // file here, not a hang.
  ASSERT_EQ(::read(pipe_ends[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(parent, child);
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
