#include "zendra/queue/retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace zendra {

namespace {

// Uniform over the closed range [0, 1]: 53 random bits over 2^53 - 1 steps,
// so both ends can be drawn.
double closed_unit(common::Random& random) {
  constexpr double kSteps = static_cast<double>((std::uint64_t{1} << 53) - 1);
  return static_cast<double>(random.next_u64() >> 11) / kSteps;
}

common::Random& thread_random() {
  thread_local common::SeededRandom random(common::system_random()->next_u64());
  return random;
}

}  // namespace

std::chrono::seconds RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  return delay_for_attempt(attempt, thread_random());
}

std::chrono::seconds RetryPolicy::delay_for_attempt(std::uint32_t attempt, common::Random& random) const {
  // The exponent is the attempt less one as a signed 32-bit number, so
  // attempt 0 gives half the initial delay rather than a huge power.
  auto exponent = static_cast<std::int32_t>(attempt - 1u);
  double delay = static_cast<double>(initial_delay.count()) * std::pow(multiplier, exponent);
  delay = std::min(delay, static_cast<double>(max_delay.count()));
  if (jitter > 0) delay *= 1.0 + (-jitter + 2.0 * jitter * closed_unit(random));
  delay = std::max(delay, 1.0);
  if (std::isnan(delay)) return std::chrono::seconds(0);
  if (delay >= 0x1.0p63) return std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(delay));
}

}  // namespace zendra
