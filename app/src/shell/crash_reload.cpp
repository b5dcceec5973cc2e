/*
 * Limits page reloads by keeping the times of granted ones in a queue, and words the dialog for a
 * refusal.
 */
#include "crash_reload.hpp"

namespace app::shell {

bool CrashReloadLimit::allow_reload() {
  common::MonoTime now = clock_->now_monotonic();
  while (!reloads_.empty() && now - reloads_.front() >= kWindow) reloads_.pop_front();
  // A refusal is not recorded and so does not prolong the wait: after reloads at 0, 10 and 20
  // seconds, crashes at 30 and 59 are refused and one at 60 passes.
  if (reloads_.size() >= kMaxReloads) return false;
  reloads_.push_back(now);
  return true;
}

std::string crash_dialog_text(WebProcessEnd cause) {
  std::string what;
  switch (cause) {
    case WebProcessEnd::Crashed: what = "crashed"; break;
    case WebProcessEnd::ExceededMemoryLimit: what = "exceeded its memory limit"; break;
    case WebProcessEnd::TerminatedByApi: what = "was ended"; break;
  }
  return "The window's web content process " + what + " again after " + std::to_string(CrashReloadLimit::kMaxReloads) +
         " reloads within " + std::to_string(CrashReloadLimit::kWindow.count()) +
         " seconds, so the page is not loaded again. The broker keeps running; restart Zendra to show the window "
         "again.";
}

}  // namespace app::shell
