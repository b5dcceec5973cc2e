// Configuration bootstrap and pre-flight checks (see config_bootstrap.hpp).
#include "app/hosting/config_bootstrap.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.hpp"
#include "common/random.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace app {
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

// "Any failure to read its metadata counts as does not exist."
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `path` with `text`, mode 0600, only if nothing is there (not even
// a dangling link). Returns false when something already was; a failure
// leaves no partial file behind.
common::Result<bool> write_new_private_file(const fs::path& path, std::string_view text) {
  auto written = platform::write_new_private_file(path, text);
  if (!written) {
    if (written.error().kind == platform::IoErrorKind::AlreadyExists) return false;
    return fail(std::strerror(written.error().os_code.value_or(EIO)));
  }
  // Make the new name itself durable.
  (void)platform::sync_directory(path.parent_path());
  return true;
}

// Creates a missing folder, saying so before and after, or fails with a hint to check permissions.
common::Result<void> ensure_folder(const fs::path& dir, std::string_view what) {
  if (metadata_readable(dir)) return common::ok();
  const std::string shown = dir.string();
  log::info(kEmbeddedServiceTarget, "Creating " + std::string(what) + " directory: " + shown);
  auto made = platform::create_private_dirs(dir);
  if (!made)
    return fail("Failed to create " + std::string(what) + " directory '" + shown + "': " + made.error().text() +
                ". Please check directory permissions.");
  log::info(kEmbeddedServiceTarget, "✓ Created " + std::string(what) + " directory: " + shown);
  return common::ok();
}

}  // namespace

std::optional<UserFolders> user_folders() {
  auto dirs = platform::user_dirs("zendra");
  if (!dirs) return std::nullopt;
  UserFolders folders;
  folders.config_dir = dirs->config_dir;
  folders.data_dir = dirs->data_dir;
  folders.watch_dir = dirs->data_dir / "inbox";
  folders.config_file = dirs->config_dir / "config.yaml";
  folders.queue_dir = dirs->data_dir / "queue";
  return folders;
}

common::Result<std::string> default_config_text(const fs::path& watch_folder, std::string_view sink_url) {
  // Paths are written as the platform spells them. On Linux a backslash is
  // an ordinary file-name character, never a separator, so nothing is
  // rewritten; the quoting keeps every character as it is.
  auto folder = zendra::yaml_double_quoted(watch_folder.native());
  if (!folder) return fail("the watch folder '" + watch_folder.string() + "' is not valid UTF-8");
  auto url = zendra::yaml_double_quoted(sink_url);
  if (!url) return fail("the sink URL is not valid UTF-8");
  return "# Zendra HL7 Broker Configuration\n"
         "# Auto-generated default configuration\n"
         "\n"
         "# TCP Server for MLLP connections\n"
         "tcp:\n"
         "  port: 7700\n"
         "  host: \"0.0.0.0\"\n"
         "  enabled: true\n"
         "\n"
         "# File Watcher - monitors directory for HL7 files\n"
         "watcher:\n"
         "  enabled: true\n"
         "  directory: " +
         *folder +
         "\n"
         "\n"
         "# Worker Pool\n"
         "workers:\n"
         "  count: 2\n"
         "  max_attempts: 10\n"
         "\n"
         "# REST API\n"
         "api:\n"
         "  port: 7888\n"
         "  host: \"127.0.0.1\"\n"
         "  enabled: true\n"
         "\n"
         "# Message Sinks (at least one required)\n"
         "sinks:\n"
         "  - type: webhook\n"
         "    url: " +
         *url +
         "\n"
         "    timeout: 30\n"
         "    # secret: \"example-sink-credential\"\n"
         "\n"
         "# MSH Header Overrides (optional)\n"
         "# msh_overrides:\n"
         "#   sending_application: \"ZENDRA\"\n"
         "#   sending_facility: \"CLINIC\"\n"
         "#   processing_id: \"P\"\n";
}

namespace {

// Writes the commented default configuration when the per-user file is
// missing. An existing file is never rewritten.
common::Result<void> ensure_default_config_file(const UserFolders& folders) {
  if (metadata_readable(folders.config_file)) return common::ok();
  const std::string config_file = folders.config_file.string();
  log::info(kEmbeddedServiceTarget, "Creating default config file: " + config_file);
  auto text = default_config_text(folders.watch_dir);
  common::Result<bool> written = text ? write_new_private_file(folders.config_file, *text)
                                      : common::Result<bool>(common::unexpected(text.error()));
  if (!written)
    return fail("Failed to write default config file '" + config_file + "': " + written.error().text() +
                ". Please check file permissions.");
  // False: another process created it between our check and our write; it
  // is theirs and is read as it is.
  if (*written) log::info(kEmbeddedServiceTarget, "✓ Created default config file: " + config_file);
  return common::ok();
}

}  // namespace

common::Result<zendra::Config> load_or_create_config(const zendra::ConfigOverrides& host_overrides) {
  // A configuration file named by the host replaces the per-user one, and a
  // database folder named by the host replaces the per-user queue folder.
  // Whatever is replaced is neither looked up nor created, so the headless
  // broker given both runs as a service account without a usable home.
  const bool per_user_config = !host_overrides.config_file;
  const bool per_user_queue = !host_overrides.data_dir;

  zendra::ConfigOverrides overrides;
  if (per_user_config || per_user_queue) {
    auto folders = user_folders();
    if (!folders)
      return fail("Failed to determine project directories. Platform-specific user directories may not be available.");

    log::info(kEmbeddedServiceTarget, "Platform directories detected:");
    if (per_user_config) log::info(kEmbeddedServiceTarget, "  Config dir: " + folders->config_dir.string());
    log::info(kEmbeddedServiceTarget, "  Data dir: " + folders->data_dir.string());
    if (per_user_config) log::info(kEmbeddedServiceTarget, "  Watch dir: " + folders->watch_dir.string());

    // The default watch folder belongs to the per-user configuration: its
    // default text points the folder intake there.
    if (per_user_config) {
      ZENDRA_TRY(ensure_folder(folders->config_dir, "config"));
      ZENDRA_TRY(ensure_folder(folders->watch_dir, "watch"));
      ZENDRA_TRY(ensure_default_config_file(*folders));
      overrides.config_file = folders->config_file;
    }
    if (per_user_queue) overrides.data_dir = folders->queue_dir;
  }
  overrides = zendra::lay_over(std::move(overrides), host_overrides);
  const std::string file_read = overrides.config_file->string();

  log::info(kEmbeddedServiceTarget, "Loading Zendra config from: " + file_read);
  auto config = zendra::Config::load(overrides);
  if (!config)
    return fail("Failed to load configuration from '" + file_read + "': " + config.error().text() +
                ". Please check the config file syntax.");
  if (auto valid = config->validate(); !valid)
    return fail("Configuration validation failed: " + valid.error().text() + ". Please check your config settings.");
  log::info(kEmbeddedServiceTarget, "✓ Zendra configuration loaded and validated successfully");
  return std::move(config).value();
}

namespace {

// Binds and listens on the first address of `host` that accepts, as the
// broker's listeners do: the socket, which the caller closes, or -1 with
// why none could be (in `probe`).
int listen_first(const std::string& host, std::uint16_t port, PortProbe& probe) {
  // The host and the port are resolved apart, so an IPv6 literal needs no
  // "[...]:port" form; brackets are accepted all the same.
  std::string node = host;
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']') node = node.substr(1, node.size() - 2);
  const std::string service = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  probe = PortProbe{PortProbe::Outcome::Unusable, {}};
  if (int rc = ::getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &found); rc != 0) {
    probe.reason = ::gai_strerror(rc);
    return -1;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      probe.reason = std::strerror(errno);
      continue;
    }
    // The broker's listeners set SO_REUSEADDR; so must the probe, or a
    // restart would be refused while old connections sit in TIME_WAIT.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // listen as well as bind: on Linux a bind with SO_REUSEADDR can
    // succeed beside a socket that is bound but not listening.
    bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    const int error = bound ? 0 : errno;
    if (bound) {
      ::freeaddrinfo(found);
      probe = PortProbe{PortProbe::Outcome::Available, {}};
      return fd;
    }
    ::close(fd);
    // One address held by another listener makes the port "in use", even
    // when another address of the name failed for some other reason.
    if (error == EADDRINUSE || probe.outcome == PortProbe::Outcome::InUse) {
      probe.outcome = PortProbe::Outcome::InUse;
      if (error == EADDRINUSE) probe.reason = std::strerror(error);
    } else {
      probe.reason = std::strerror(error);
    }
  }
  ::freeaddrinfo(found);
  return -1;
}

}  // namespace

PortProbe probe_port(const std::string& host, std::uint16_t port) {
  PortProbe probe;
  const int fd = listen_first(host, port, probe);
  if (fd >= 0) ::close(fd);
  return probe;
}

namespace {

// Logs the probe's outcome as the port check does; true when available.
bool log_probe(const PortProbe& probe, const std::string& host, std::uint16_t port) {
  const std::string service = std::to_string(port);
  if (probe.outcome == PortProbe::Outcome::Available) {
    log::info(kEmbeddedServiceTarget, "✓ Port " + service + " is available", {{"host", host}, {"port", port}});
    return true;
  }
  log::warn(kEmbeddedServiceTarget, "✗ Port " + service + " is not available: " + probe.reason,
            {{"host", host}, {"port", port}});
  return false;
}

}  // namespace

bool check_port_available(const std::string& host, std::uint16_t port) {
  return log_probe(probe_port(host, port), host, port);
}

common::Result<void> check_directory_writable(const fs::path& dir) {
  const std::string shown = dir.string();
  if (!metadata_readable(dir)) return fail("Directory does not exist: " + shown);

  // A fresh name, created exclusively and never through a link: a fixed name
  // could be a planted symbolic link that makes us create or truncate a file
  // elsewhere.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(common::system_random()->next_u64()));
  const fs::path probe = dir / (std::string(".zendra_access_test-") + suffix);
  auto written = platform::write_new_private_file(probe, "test");
  if (!written)
    return fail("Directory '" + shown + "' is not writable: " + std::strerror(written.error().os_code.value_or(EIO)));
  // A probe that cannot be deleted is left behind; that is not a failure.
  (void)::unlink(probe.c_str());
  log::info(kEmbeddedServiceTarget, "✓ Directory is writable: " + shown);
  return common::ok();
}

common::Result<void> preflight_checks(const zendra::Config& config) {
  log::info(kEmbeddedServiceTarget, "Running pre-flight validation checks...");
  auto in_use = [](std::string_view which, const std::string& host, std::uint16_t port) {
    return fail(std::string(which) + " port " + host + ":" + std::to_string(port) +
                " is already in use. Please close the application using this port or change the port in settings.");
  };
  // A port held by another program and an address that cannot be bound at
  // all (999.1.1.1, an address of another machine) need different remedies,
  // so they are told apart.
  auto check = [&](std::string_view which, const std::string& host, std::uint16_t port) -> common::Result<void> {
    const auto probe = probe_port(host, port);
    if (log_probe(probe, host, port)) return common::ok();
    if (probe.outcome == PortProbe::Outcome::InUse) return in_use(which, host, port);
    return fail(std::string(which) + " address " + host + ":" + std::to_string(port) +
                " cannot be used: " + probe.reason);
  };
  if (config.tcp.enabled) ZENDRA_TRY(check("TCP", config.tcp.host, config.tcp.port));
  if (config.api.enabled) ZENDRA_TRY(check("API", config.api.host, config.api.port));
  // Each port alone may be free while the two listeners cannot both have it:
  // the same port of overlapping addresses (the same one, or a wildcard
  // beside any other: 0.0.0.0 covers every IPv4 address and "::" every
  // address). The MLLP intake binds first, so a listener is held where it
  // would be and the API's address is tried beside it; the system decides
  // what overlaps. Port 0 is the system's choice, a different one each time.
  if (config.tcp.enabled && config.api.enabled && config.tcp.port == config.api.port && config.tcp.port != 0) {
    PortProbe held;
    const int intake = listen_first(config.tcp.host, config.tcp.port, held);
    if (intake >= 0) {
      const auto beside = probe_port(config.api.host, config.api.port);
      ::close(intake);
      if (beside.outcome != PortProbe::Outcome::Available) {
        const std::string port = std::to_string(config.tcp.port);
        return fail("TCP address " + config.tcp.host + ":" + port + " and API address " + config.api.host + ":" + port +
                    " overlap: the MLLP intake and the HTTP API cannot both listen there. Please give them "
                    "different ports in settings.");
      }
    }
  }
  // Folders that do not exist yet are skipped: the queue and the run task
  // create them.
  if (config.lumo.data_dir && metadata_readable(*config.lumo.data_dir))
    ZENDRA_TRY(check_directory_writable(*config.lumo.data_dir));
  if (config.watcher.enabled && config.watcher.directory && metadata_readable(*config.watcher.directory))
    ZENDRA_TRY(check_directory_writable(*config.watcher.directory));
  log::info(kEmbeddedServiceTarget, "✓ All pre-flight checks passed");
  return common::ok();
}

}  // namespace app
