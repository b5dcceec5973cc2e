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

// How one override is laid over the configuration: it replaces the value
// of `Member` in the record `Part`.
template <auto From, auto Part, auto Member>
void set(ConfigOverrides& o, Config& c) {
  if (o.*From) (c.*Part).*Member = std::move(*(o.*From));
}

// A header override given at all, even a flag given as false, makes the
// record exist; values not overridden keep what the file gave them.
template <auto From, auto Member>
void set_header(ConfigOverrides& o, Config& c) {
  if (!(o.*From)) return;
  if (!c.msh_overrides) c.msh_overrides.emplace();
  (*c.msh_overrides).*Member = std::move(*(o.*From));
}

// The directory also turns the watcher on; watcher_enabled comes later, so
// an explicit false still wins.
void set_watch_directory(ConfigOverrides& o, Config& c) {
  if (!o.watch_directory) return;
  c.watcher.directory = std::move(*o.watch_directory);
  c.watcher.enabled = true;
}

// A row whose value replaces `Member` of the record `Part`, and one whose
// value goes into the header overrides.
template <auto From, auto Part, auto Member>
constexpr OverrideField row(std::string_view option, std::string_view value_name, std::string_view help) {
  return {From, option, value_name, help, set<From, Part, Member>};
}
template <auto From, auto Member>
constexpr OverrideField header_row(std::string_view option, std::string_view value_name, std::string_view help) {
  return {From, option, value_name, help, set_header<From, Member>};
}

using O = ConfigOverrides;

constexpr OverrideField kOverrideFields[] = {
    {&O::config_file, "--config", "PATH", "read this configuration file instead of the per-user config.yaml", nullptr},
    row<&O::tcp_port, &Config::tcp, &TcpConfig::port>("--tcp-port", "PORT", "MLLP listener port"),
    row<&O::tcp_enabled, &Config::tcp, &TcpConfig::enabled>("--tcp-enabled", "true|false", "run the MLLP listener"),
    {&O::watch_directory, "--watch-dir", "PATH", "watch this folder (turns the folder intake on)", set_watch_directory},
    row<&O::watcher_enabled, &Config::watcher, &WatcherConfig::enabled>("--watcher-enabled", "true|false",
                                                                        "run the folder intake"),
    row<&O::worker_count, &Config::workers, &WorkerConfig::count>("--workers", "N", "number of delivery workers"),
    row<&O::max_attempts, &Config::workers, &WorkerConfig::max_attempts>("--max-attempts", "N",
                                                                         "delivery attempts of a new message"),
    header_row<&O::sending_application, &MshOverrides::sending_application>("--sending-application", "TEXT",
                                                                            "MSH override"),
    header_row<&O::sending_facility, &MshOverrides::sending_facility>("--sending-facility", "TEXT", "MSH override"),
    header_row<&O::receiving_application, &MshOverrides::receiving_application>("--receiving-application", "TEXT",
                                                                                "MSH override"),
    header_row<&O::receiving_facility, &MshOverrides::receiving_facility>("--receiving-facility", "TEXT",
                                                                          "MSH override"),
    header_row<&O::processing_id, &MshOverrides::processing_id>("--processing-id", "P|T|D", "MSH override"),
    header_row<&O::regenerate_timestamp, &MshOverrides::regenerate_timestamp>("--regenerate-timestamp", "true|false",
                                                                              ""),
    header_row<&O::regenerate_control_id, &MshOverrides::regenerate_control_id>("--regenerate-control-id", "true|false",
                                                                                ""),
    row<&O::data_dir, &Config::lumo, &LumoConfig::data_dir>("--data-dir", "PATH", "queue database folder"),
    row<&O::cache_size, &Config::lumo, &LumoConfig::cache_size>("--cache-size", "BYTES", "storage cache size"),
    row<&O::api_enabled, &Config::api, &ApiConfig::enabled>("--api-enabled", "true|false", "run the HTTP API"),
    row<&O::api_port, &Config::api, &ApiConfig::port>("--api-port", "PORT", "HTTP API port"),
    row<&O::api_host, &Config::api, &ApiConfig::host>("--api-host", "HOST", "HTTP API address"),
};

}  // namespace

std::string default_tcp_host() { return "0.0.0.0"; }

std::string default_api_host() { return "127.0.0.1"; }

std::size_t worker_count_for_processors(std::uint32_t processors) {
  // A system that cannot tell its processor count still gets a useful pool.
  if (processors == 0) return 8;
  return static_cast<std::size_t>(std::uint64_t{processors} * 2);
}

std::size_t default_worker_count() { return worker_count_for_processors(std::thread::hardware_concurrency()); }

bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->native() == b->native();
}

std::span<const OverrideField> override_fields() { return kOverrideFields; }

ConfigOverrides lay_over(ConfigOverrides base, const ConfigOverrides& top) {
  for (const OverrideField& row : kOverrideFields) {
    std::visit(
        [&](auto member) {
          if (top.*member) base.*member = top.*member;
        },
        row.member);
  }
  return base;
}

common::Result<Config> Config::load(ConfigOverrides o) {
  Config c;
  if (o.config_file) {
    ZENDRA_TRY_ASSIGN(std::string text, read_text_file(*o.config_file));
    ZENDRA_TRY_ASSIGN(c, read_config_yaml(text));
  } else {
    c = Config::defaults();
  }
  for (const OverrideField& row : kOverrideFields) {
    if (row.apply) row.apply(o, c);
  }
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
