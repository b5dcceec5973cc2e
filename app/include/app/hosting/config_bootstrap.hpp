// Configuration bootstrap and pre-flight checks for the embedded broker.
//
// Before the broker runs inside this process it needs a configuration and
// the folders the configuration names. `load_or_create_config` finds the
// per-user folders, creates what is missing (the config folder, the default
// watch folder and, on first run, a commented default `config.yaml`; none
// of them when the host names its own configuration file), loads
// the file through the broker's loader with the host's overrides and
// validates it. `preflight_checks` is what the embedded start runs before it
// spawns the broker: the enabled ports must be free and the folders that
// already exist must be writable.
//
// Everything created here is private to the user: folders 0700, the
// configuration file 0600 (it may hold webhook secrets).
//
// Log events carry the target "app_lib::embedded_service".
//
// Thread-safety: no state is kept between calls. All functions block (file
// and socket calls); callers on an asynchronous runtime run them where a
// blocking call is allowed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zendra/config.hpp"

namespace app {

inline constexpr std::string_view kEmbeddedServiceTarget = "app_lib::embedded_service";

// The sink of the default configuration: a receiver on this machine.
inline constexpr std::string_view kDefaultSinkUrl = "http://127.0.0.1:7500/hl7-messages";

// The per-user folders of the broker and the files in them.
struct UserFolders {
  std::filesystem::path config_dir;   // holds config.yaml
  std::filesystem::path data_dir;     // holds the watch and queue folders
  std::filesystem::path watch_dir;    // data_dir / "inbox"
  std::filesystem::path config_file;  // config_dir / "config.yaml"
  std::filesystem::path queue_dir;    // data_dir / "queue"; the queue creates it
};

// The folders for the current user, or nothing when the user's folders
// cannot be determined (no home folder and no XDG variables).
std::optional<UserFolders> user_folders();

// The commented default configuration, with the watch folder written as a
// double-quoted YAML scalar that reads back to exactly `watch_folder`. Fails
// when the path is not valid UTF-8, which YAML cannot carry.
common::Result<std::string> default_config_text(const std::filesystem::path& watch_folder,
                                                std::string_view sink_url = kDefaultSinkUrl);

// Prepares the per-user folders and returns the validated configuration.
// The configuration file is the per-user `config.yaml` and the queue's
// database folder is always the per-user queue folder; a field present in
// `host_overrides` (the headless broker's command-line flags) replaces
// either and is laid over the file as well. A configuration file given
// there is read as it is (a missing one is a load error, never a default):
// the per-user config folder, its `config.yaml` and the default watch
// folder are then neither created nor needed. A database folder given
// there as well means the per-user folders are not even looked up, so a
// service account without a home can run the broker. Error texts name the
// failed step and end with a hint for the user.
common::Result<zendra::Config> load_or_create_config(const zendra::ConfigOverrides& host_overrides = {});

// True when a TCP listener could be bound to `host` and `port` right now.
// The probe binds the way the broker's listeners do (SO_REUSEADDR), so
// connections of an earlier run in TIME_WAIT do not count as "in use", and
// closes its socket at once. `host` may be a name, an IPv4 address or an
// IPv6 address (with or without brackets).
bool check_port_available(const std::string& host, std::uint16_t port);

// What the port probe found: bindable, held by another listener, or not
// usable for another reason (an address this machine does not have, a name
// that does not resolve), with the system's text.
struct PortProbe {
  enum class Outcome : std::uint8_t { Available, InUse, Unusable };
  Outcome outcome = Outcome::Available;
  std::string reason;
};
PortProbe probe_port(const std::string& host, std::uint16_t port);

// Success when a file can be created in `dir`. The probe creates a file of a
// fresh random name exclusively (never following a link) and removes it.
common::Result<void> check_directory_writable(const std::filesystem::path& dir);

// The checks the embedded start runs, in order: the TCP port (when TCP is
// enabled), the API port (when the API is enabled), whether the two can
// listen beside each other (both enabled on one port), the database folder
// and the watch folder (each when set and existing). The first failure is
// returned with its text: "... port {host}:{port} is already in use. ..."
// when another listener holds the port, "TCP address {host}:{port} cannot be
// used: {reason}" (or "API address ...") for any other bind failure, and
// "TCP address {tcp_host}:{port} and API address {api_host}:{port} overlap:
// ..." when the API could not bind beside the MLLP intake.
common::Result<void> preflight_checks(const zendra::Config& config);

}  // namespace app
