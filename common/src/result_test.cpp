/*
 * Checks how results carry a value or an error through the propagation macros, and how broken
 * invariants surface. The small helpers call one another so that an error raised in the innermost
 * one must cross a macro to reach the test.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace common {
namespace {

enum class Oops { Bad, Worse };

Result<int, Oops> parse_positive(int x) {
  if (x < 0) return unexpected(Oops::Bad);
  return x;
}

Result<int, Oops> doubled(int x) {
  // On an error this returns from doubled at once: -1 comes back as Oops::Bad and is never
  // multiplied.
  ZENDRA_TRY_ASSIGN(int v, parse_positive(x));
  return v * 2;
}

Result<void, Oops> check(int x) {
  ZENDRA_TRY(parse_positive(x));
  return {};
}

TEST(Result, ValueAndErrorPropagate) {
  EXPECT_EQ(*doubled(21), 42);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Oops::Bad);
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(-5).error(), Oops::Bad);
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, Error> r = std::make_unique<int>(7);
  ASSERT_TRUE(r);
  // A unique_ptr can't be copied, so value() must be called on an rvalue to move it out.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Result, WrongAccessIsAnInvariant) {
  Result<int, Oops> r = unexpected(Oops::Worse);
  EXPECT_THROW((void)r.value(), InvariantViolation);
  Result<int, Oops> v = 3;
  EXPECT_THROW((void)v.error(), InvariantViolation);
}

TEST(Invariant, MainGuardTurnsViolationIntoExitCode) {
  int code = run_main_guarded([]() -> int {
    ZENDRA_INVARIANT(1 + 1 == 3, "arithmetic broke");
    return 0;
  });
  EXPECT_EQ(code, kInvariantExitCode);
  EXPECT_EQ(run_main_guarded([] { return 4; }), 4);
}

}  // namespace
}  // namespace common
