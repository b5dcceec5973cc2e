// Defaults, loading with overrides, and validation of the configuration.
#include "zendra/config.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files.hpp"
#include "text.hpp"

namespace zendra {
namespace {

// The operating system's text for a failed call, with its error number, as
// in "No such file or directory (os error 2)".
common::Error os_error(int number) {
  return common::Error{std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")"};
}

// Reads a whole file that must be UTF-8 text: a regular file of at most
// kMaxConfigFileSize bytes. A device (/dev/zero) would be read without end
// and a FIFO would block the start until someone writes to it, so neither
// is read at all.
common::Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path, kMaxConfigFileSize);
  if (!text) {
    switch (text.error().kind) {
      case platform::IoErrorKind::NotRegularFile: return common::unexpected(common::Error{"not a regular file"});
      case platform::IoErrorKind::FileTooLarge:
        return common::unexpected(common::Error{"file larger than " + std::to_string(kMaxConfigFileSize) + " bytes"});
      default: return common::unexpected(os_error(text.error().os_code.value_or(EIO)));
    }
  }
  if (!config_text::is_valid_utf8(*text)) {
    return common::unexpected(common::Error{"stream did not contain valid UTF-8"});
  }
  return std::move(text).value();
}

template <typename T, typename U>
void apply(T& field, std::optional<U>& value) {
  if (value) field = std::move(*value);
}

}  // namespace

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

bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->native() == b->native();
}

common::Result<Config> Config::load(ConfigOverrides o) {
  Config c;
  if (o.config_file) {
    ZENDRA_TRY_ASSIGN(std::string text, read_text_file(*o.config_file));
    ZENDRA_TRY_ASSIGN(c, read_config_yaml(text));
  } else {
    c = Config::defaults();
  }
  apply(c.tcp.port, o.tcp_port);
  apply(c.tcp.enabled, o.tcp_enabled);
  if (o.watch_directory) {
    c.watcher.directory = std::move(*o.watch_directory);
    c.watcher.enabled = true;
  }
  apply(c.watcher.enabled, o.watcher_enabled);
  apply(c.workers.count, o.worker_count);
  apply(c.workers.max_attempts, o.max_attempts);
  // A header override given at all, even a flag given as false, makes the
  // record exist; values not overridden keep what the file gave them.
  const bool any_header = o.sending_application || o.sending_facility || o.receiving_application ||
                          o.receiving_facility || o.processing_id || o.regenerate_timestamp ||
                          o.regenerate_control_id;
  if (any_header) {
    if (!c.msh_overrides) c.msh_overrides.emplace();
    MshOverrides& m = *c.msh_overrides;
    apply(m.sending_application, o.sending_application);
    apply(m.sending_facility, o.sending_facility);
    apply(m.receiving_application, o.receiving_application);
    apply(m.receiving_facility, o.receiving_facility);
    apply(m.processing_id, o.processing_id);
    apply(m.regenerate_timestamp, o.regenerate_timestamp);
    apply(m.regenerate_control_id, o.regenerate_control_id);
  }
  apply(c.lumo.data_dir, o.data_dir);
  apply(c.lumo.cache_size, o.cache_size);
  apply(c.api.enabled, o.api_enabled);
  apply(c.api.port, o.api_port);
  apply(c.api.host, o.api_host);
  return c;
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
  // Upper bounds: each worker is a task that polls the queue, and a count
  // read from a flag or a file must not be able to exhaust the machine.
  if (workers.count > kMaxWorkerCount) return fail("Worker count must be at most 1024");
  if (sinks.size() > kMaxSinkCount) return fail("At most 256 sinks can be configured");
  if (tcp.frame_memory_budget < kMinFrameMemoryBudget) {
    return fail("TCP frame_memory_budget must be at least 1048576 bytes");
  }
  return common::ok();
}

}  // namespace zendra
