// Waiting for the stop signals SIGINT and SIGTERM.
//
// `StopSignals::open` blocks both signals and opens a signalfd for them, so a
// stop request becomes a readable descriptor instead of an asynchronous
// handler. An Asio program wraps `fd()` in a `posix::stream_descriptor`,
// awaits `async_wait(wait_read)` and then calls `take()`; a plain program
// calls `wait()`.
//
// The signal mask is per thread and inherited by threads started later, so
// `open` must run on the main thread before any other thread starts;
// otherwise a thread that does not block the signals may receive one and
// the default action ends the process. Children started by
// `launch_detached` get an empty mask again.
//
// Thread-safety: one owner; `take` and `wait` must not run at the same time
// from two threads.
#pragma once

#include <optional>

#include "common/result.hpp"

namespace platform {

class StopSignals {
 public:
  static common::Result<StopSignals> open();

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&& other) noexcept;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Closes the descriptor. The signals stay blocked: unblocking them now
  // would let a late signal end the process in the middle of its orderly
  // stop.
  ~StopSignals();

  // Readable while a stop signal is pending. Non-blocking.
  int fd() const { return fd_; }

  // The number of one pending stop signal (SIGINT or SIGTERM), consuming it,
  // or nothing when none is pending.
  std::optional<int> take();

  // Blocks until a stop signal arrives and returns its number.
  int wait();

 private:
  explicit StopSignals(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
