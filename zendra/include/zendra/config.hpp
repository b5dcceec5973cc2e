// The broker configuration: one tree of plain records with their defaults,
// and the ways to build it (defaults, the YAML file with overrides, the JSON
// form of the desktop application), check it and write it back out.
//
// Every record owns what it holds; copying one copies everything. Nothing in
// the tree refers to anything outside it, so a `Config` may be copied to and
// read from any thread. The functions here keep no state between calls; the
// only one that touches the outside world is `Config::load`, which reads the
// configuration file.
//
// The field order of each record is also the order in which the writers emit
// the keys and the order of positions when a JSON reader meets a record given
// as an array, so it must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace zendra {

static_assert(sizeof(std::size_t) == 8, "the machine-word settings are 64-bit");

// A new text "0.0.0.0": the address the MLLP listener binds by default.
std::string default_tcp_host();
// A new text "127.0.0.1": the address the HTTP API binds by default.
std::string default_api_host();
// Twice the number of logical processors the system reports, or 8 when it
// reports none. It asks the system on every call.
std::size_t default_worker_count();
// The rule behind default_worker_count, for a given processor count.
std::size_t worker_count_for_processors(std::uint32_t processors);

// Compares two optional paths by their exact bytes. std::filesystem::path's
// own equality compares element-wise ("a//b" equals "a/b"), which would let
// a writer that mangles a path pass a round-trip check.
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

inline constexpr std::size_t kDefaultFrameMemoryBudget = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMinFrameMemoryBudget = std::size_t{1} * 1024 * 1024;

// The MLLP listener.
struct TcpConfig {
  std::uint16_t port = 7700;
  bool enabled = true;
  std::string host = default_tcp_host();
  // The bytes that all frames being read may hold together (256 MiB); when
  // they are used up, connections are not read until memory is released.
  // Written to a document only when it differs from the default.
  std::size_t frame_memory_budget = kDefaultFrameMemoryBudget;

  bool operator==(const TcpConfig&) const = default;
};

// The folder intake.
struct WatcherConfig {
  std::optional<std::filesystem::path> directory;
  bool enabled = false;

  bool operator==(const WatcherConfig& other) const {
    return same_path(directory, other.directory) && enabled == other.enabled;
  }
};

// Header values written into every delivered message. An absent text leaves
// that header field as the message has it.
struct MshOverrides {
  std::optional<std::string> sending_application;    // MSH-3
  std::optional<std::string> sending_facility;       // MSH-4
  std::optional<std::string> receiving_application;  // MSH-5
  std::optional<std::string> receiving_facility;     // MSH-6
  std::optional<std::string> processing_id;          // MSH-11: "P", "T" or "D"
  bool regenerate_timestamp = false;                 // MSH-7 set at delivery
  bool regenerate_control_id = false;                // MSH-10 set anew

  // A deep copy, for handing the overrides to the delivery workers.
  MshOverrides copy() const { return *this; }

  bool operator==(const MshOverrides&) const = default;
};

// One delivery target. In a document it is a record whose key "type" names
// the variant; "webhook" is the only one.
struct SinkConfig {
  struct Webhook {
    std::string url;
    std::optional<std::string> secret;  // bearer token sent with each delivery
    std::uint64_t timeout = 30;         // seconds, whole request

    bool operator==(const Webhook&) const = default;
  };

  std::variant<Webhook> kind;

  // The webhook settings, or nullptr when this sink is another variant.
  const Webhook* webhook() const { return std::get_if<Webhook>(&kind); }

  bool operator==(const SinkConfig&) const = default;
};

// The delivery workers.
struct WorkerConfig {
  std::size_t count = default_worker_count();
  std::uint32_t max_attempts = 10;

  static WorkerConfig defaults() { return WorkerConfig{}; }

  bool operator==(const WorkerConfig&) const = default;
};

// The local HTTP API. Its key order (port, host, enabled) differs from
// TcpConfig's on purpose; the writers keep each record's own order.
struct ApiConfig {
  std::uint16_t port = 7888;
  std::string host = default_api_host();
  bool enabled = true;

  static ApiConfig defaults() { return ApiConfig{}; }

  bool operator==(const ApiConfig&) const = default;
};

// The queue database.
struct LumoConfig {
  // Absent: the queue storage chooses its own folder.
  std::optional<std::filesystem::path> data_dir;
  std::size_t cache_size = std::size_t{1} << 28;  // bytes

  bool operator==(const LumoConfig& other) const {
    return same_path(data_dir, other.data_dir) && cache_size == other.cache_size;
  }
};

// Values laid over a loaded configuration by Config::load; an absent field
// changes nothing. Fields stand in the order they are applied.
struct ConfigOverrides {
  // The file to read; when absent the built-in defaults are the base.
  std::optional<std::filesystem::path> config_file;
  std::optional<std::uint16_t> tcp_port;
  std::optional<bool> tcp_enabled;
  // Sets the watcher's directory and turns the watcher on.
  std::optional<std::filesystem::path> watch_directory;
  // Applied after watch_directory, so an explicit false wins.
  std::optional<bool> watcher_enabled;
  std::optional<std::uint64_t> worker_count;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> sending_application;
  std::optional<std::string> sending_facility;
  std::optional<std::string> receiving_application;
  std::optional<std::string> receiving_facility;
  std::optional<std::string> processing_id;
  std::optional<bool> regenerate_timestamp;
  std::optional<bool> regenerate_control_id;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint64_t> cache_size;
  std::optional<bool> api_enabled;
  std::optional<std::uint16_t> api_port;
  std::optional<std::string> api_host;
};

struct Config;

// One field of ConfigOverrides, as every user of the overrides sees it: the
// member, the option that sets it on the `zendra` command line with the
// placeholder and text of its help line, and how Config::load lays it over
// a configuration. A new overridable setting is one member above and one
// row of override_fields().
struct OverrideField {
  template <typename T>
  using Member = std::optional<T> ConfigOverrides::*;

  std::variant<Member<std::uint16_t>, Member<std::uint32_t>, Member<std::uint64_t>, Member<bool>, Member<std::string>,
               Member<std::filesystem::path>>
      member;
  std::string_view option;      // "--tcp-port"
  std::string_view value_name;  // "PORT"
  std::string_view help;        // may be empty
  // Moves the value, when present, into the configuration; nullptr for the
  // one field that chooses the base instead (config_file).
  void (*apply)(ConfigOverrides&, Config&);
};

// Every field of ConfigOverrides, in its field order, which is the order
// Config::load applies them in.
std::span<const OverrideField> override_fields();

// `base` with every field that is present in `top` replaced by top's value.
ConfigOverrides lay_over(ConfigOverrides base, const ConfigOverrides& top);

// The whole broker configuration.
// The bounds of validate() beyond the five rules of the model, and the
// largest configuration file load() reads.
inline constexpr std::size_t kMaxWorkerCount = 1024;
inline constexpr std::size_t kMaxSinkCount = 256;
inline constexpr std::uint64_t kMaxConfigFileSize = 1024 * 1024;

struct Config {
  TcpConfig tcp;
  WatcherConfig watcher;
  std::optional<MshOverrides> msh_overrides;
  std::vector<SinkConfig> sinks;
  WorkerConfig workers;
  ApiConfig api;
  LumoConfig lumo;

  // The built-in configuration. It has no sink, so it does not pass
  // validate() on its own; it is the base when no file is named.
  static Config defaults() { return Config{}; }

  // Reads the configuration file named by the overrides (or starts from the
  // defaults) and lays the overrides over it. It never validates. The error
  // text is the file system's or the YAML reader's own.
  static common::Result<Config> load(ConfigOverrides overrides);

  // Reports the first rule this configuration breaks, with its fixed text.
  // Beyond the five rules of the model it bounds the worker count
  // (kMaxWorkerCount, "Worker count must be at most 1024"), the number of
  // sinks (kMaxSinkCount, "At most 256 sinks can be configured") and the
  // smallest frame memory budget ("TCP frame_memory_budget must be at least
  // 1048576 bytes").
  common::Result<void> validate() const;

  // Reads the JSON form. The error text is one of the reader's fixed message
  // forms, with neither a key path nor a position.
  static common::Result<Config> from_json_value(nlohmann::json value);

  // The JSON form: an object whose keys (and those of every nested object)
  // are in ascending byte order. Fails only for a path that is not UTF-8.
  common::Result<nlohmann::json> to_json_value() const;

  // The YAML text of one document, keys in field order, that reads back
  // through read_config_yaml to an equal Config. Fails only for a path that
  // is not UTF-8.
  common::Result<std::string> to_yaml() const;

  bool operator==(const Config&) const = default;
};

// Reads the YAML configuration document. Errors name the failing value's key
// path (as in "tcp.port" or "sinks[0]") and its line and column where known.
common::Result<Config> read_config_yaml(std::string_view text);

// `text` as a YAML double-quoted scalar, quotes included, that
// read_config_yaml gives back as exactly `text`; nothing when the text is
// not UTF-8, which YAML cannot carry. For configuration files laid out by
// hand, such as the commented default file.
std::optional<std::string> yaml_double_quoted(std::string_view text);

}  // namespace zendra
