#include "crash_reload.hpp"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using std::chrono::seconds;

TEST(CrashReloadLimit, ReloadsAtMostThreeTimesWithinAMinute) {
  auto clock = std::make_shared<common::ManualClock>(common::UtcTime{});
  CrashReloadLimit limit(clock);
  // Each step: how far the clock moves before the crash, and whether the
  // page is reloaded.
  struct Step {
    seconds after;
    bool reloads;
  };
  const Step steps[] = {
      {seconds(0), true},    // t=0
      {seconds(10), true},   // t=10
      {seconds(10), true},   // t=20
      {seconds(10), false},  // t=30: three reloads within the last minute
      {seconds(29), false},  // t=59: the first is still inside the window
      {seconds(1), true},    // t=60: the first has left it
      {seconds(0), false},   // t=60: reloads at 10, 20 and 60
      {seconds(70), true},   // t=130: all have left it
  };
  int index = 0;
  for (const Step& step : steps) {
    clock->advance(step.after);
    EXPECT_EQ(limit.allow_reload(), step.reloads) << "step " << index;
    ++index;
  }
}

}  // namespace
}  // namespace app::shell
