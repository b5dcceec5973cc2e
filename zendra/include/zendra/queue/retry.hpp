// The back-off of failed deliveries.
//
// After a failed delivery a record waits before its next attempt: 15 s,
// doubling per attempt, capped at 900 s, then multiplied by a random factor
// in the closed range [0.9, 1.1], in whole seconds and at least 1 s:
//
//   attempt      delay before jitter   delay in seconds
//   1            15                    13 to 16
//   2            30                    27 to 33
//   3            60                    54 to 66
//   4            120                   108 to 132
//   5            240                   216 to 264
//   6            480                   432 to 528
//   7 and more   900 (the cap)         810 to 990
//
// The queue always uses the default values; nothing configures them. The
// queue owns the retry timing: a worker only reports a failed delivery
// (`MessageQueue::fail`) and the queue schedules the next attempt.
//
// Thread-safety: a policy is a plain value. The overload without a random
// source draws from a generator private to the calling thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/random.hpp"

namespace zendra {

struct RetryPolicy {
  // Only the whole seconds of the two delays are used.
  std::chrono::seconds initial_delay{15};
  std::chrono::seconds max_delay{900};
  double multiplier = 2.0;
  double jitter = 0.1;

  // The wait before the next delivery after `attempt` failed attempts.
  std::chrono::seconds delay_for_attempt(std::uint32_t attempt) const;
  std::chrono::seconds delay_for_attempt(std::uint32_t attempt, common::Random& random) const;
};

}  // namespace zendra
