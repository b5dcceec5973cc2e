// Injectable clocks.
//
// `UtcTime` is UTC wall-clock time with nanosecond resolution. Code that
// stamps records or computes retry times asks a `Clock` rather than the
// system, so tests can move time by hand (`ManualClock`) instead of sleeping.
//
// Thread-safety: `SystemClock` and `ManualClock` may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace common {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() const = 0;
  virtual MonoTime now_monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now_utc() const override;
  MonoTime now_monotonic() const override;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start);
  UtcTime now_utc() const override;
  MonoTime now_monotonic() const override;
  void advance(std::chrono::nanoseconds by);
  void set(UtcTime to);

 private:
  std::atomic<std::int64_t> utc_ns_;
  std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace common
