// Defaults, loading with overrides, and validation of the configuration.
#include "zendra/config.hpp"

#include <thread>

namespace zendra {

std::string default_tcp_host() { return "0.0.0.0"; }

std::string default_api_host() { return "127.0.0.1"; }

std::size_t worker_count_for_processors(std::uint32_t processors) {
  // A system that cannot tell its processor count still gets a useful pool.
  if (processors == 0) return 8;
  return static_cast<std::size_t>(std::uint64_t{processors} * 2);
}

std::size_t default_worker_count() {
  return worker_count_for_processors(std::thread::hardware_concurrency());
}

bool same_path(const std::optional<std::filesystem::path>& a,
               const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->native() == b->native();
}

common::Result<void> Config::validate() const {
  auto fail = [](const char* text) { return common::unexpected(common::Error{text}); };
  if (!tcp.enabled && !watcher.enabled) {
    return fail("At least one input source (TCP or watcher) must be enabled");
  }
  if (watcher.enabled && !watcher.directory) {
    return fail("Watcher directory must be specified when watcher is enabled");
  }
  if (sinks.empty()) return fail("At least one sink must be configured");
  if (msh_overrides && msh_overrides->processing_id) {
    const std::string& id = *msh_overrides->processing_id;
    if (id != "P" && id != "T" && id != "D") {
      return fail("MSH processing_id must be P (Production), T (Test), or D (Debug)");
    }
  }
  if (workers.count == 0) return fail("Worker count must be greater than 0");
  return common::ok();
}

}  // namespace zendra
