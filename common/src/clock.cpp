/*
 * Two time sources behind one clock interface: the system's own clocks, and a manual one that
 * keeps UTC and monotonic time as separate atomic nanosecond counts.
 */
#include "common/clock.hpp"

namespace common {

UtcTime SystemClock::now_utc() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

MonoTime SystemClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(UtcTime start) : utc_ns_(start.time_since_epoch().count()) {}

UtcTime ManualClock::now_utc() const { return UtcTime(std::chrono::nanoseconds(utc_ns_.load())); }

MonoTime ManualClock::now_monotonic() const {
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

// Both counts move by the same amount, so intervals measured on either clock agree.
void ManualClock::advance(std::chrono::nanoseconds by) {
  utc_ns_.fetch_add(by.count());
  mono_ns_.fetch_add(by.count());
}

// Steps UTC time alone, forwards or backwards; monotonic readings stay put.
void ManualClock::set(UtcTime to) { utc_ns_.store(to.time_since_epoch().count()); }

}  // namespace common
