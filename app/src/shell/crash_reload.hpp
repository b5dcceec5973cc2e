// How often the window reloads its page after its web process ended.
//
// WebKit runs the page in a separate web process. When that process ends
// (a crash, its memory limit), the window reloads the page, but only up to
// `kMaxReloads` times within `kWindow`: a crash that recurs on every load
// would otherwise reload forever. After that the window shows an error
// dialog naming the cause and stays open without its page.
//
// Thread-safety: one owner (the window, on the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/clock.hpp"

namespace app::shell {

class CrashReloadLimit {
 public:
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  explicit CrashReloadLimit(std::shared_ptr<common::Clock> clock = common::system_clock()) : clock_(std::move(clock)) {}

  // Called once for each ended web process: true when the page is reloaded
  // (the reload is counted), false when `kMaxReloads` reloads happened
  // within the last `kWindow` already.
  bool allow_reload();

 private:
  std::shared_ptr<common::Clock> clock_;
  std::deque<common::MonoTime> reloads_;  // within the window, oldest first
};

// Why the web process ended, for the log and the dialog.
enum class WebProcessEnd : std::uint8_t { Crashed, ExceededMemoryLimit, TerminatedByApi };

// The dialog's text once the window no longer reloads.
std::string crash_dialog_text(WebProcessEnd cause);

}  // namespace app::shell
