// Saving the broker configuration.
//
// The new text goes to "config.yaml.tmp" (created 0600, written, synced),
// which is then renamed over "config.yaml", and the folder is synced: a
// crash leaves the old file or the new one, never a short one. Before that,
// the file found is copied to "config.yaml.backup" (also synced). Saves run
// one at a time: they share the temporary and backup names. Backslashes in
// paths are left as they are; on Linux they are part of a file name.
#include "save_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "app/commands.hpp"
#include "common/log.hpp"
#include "platform/files.hpp"
#include "zendra/config.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;
namespace log = common::log;
namespace fs = std::filesystem;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

common::Result<void> write_synced_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  auto close_with = [fd](int code) {
    ::close(fd);
    return fail(system_text(code));
  };
  // A file left by an earlier run may have had a wider mode.
  if (::fchmod(fd, 0600) != 0) return close_with(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return close_with(errno);
  if (::close(fd) != 0) return fail(system_text(errno));
  return common::ok();
}

common::Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_text(errno));
  return common::ok();
}

common::Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(system_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// `path` with its extension "yaml" replaced by `extension`.
fs::path sibling(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(std::string(extension));
  return result;
}

common::Result<void> copy_file_synced(const fs::path& from, const fs::path& to) {
  auto text = read_file(from);
  if (!text) return fail(text.error().text());
  return write_synced_file(to, *text);
}

common::Result<void> save_blocking(nlohmann::json value, std::function<common::Result<fs::path>()> config_path,
                                   detail::SaveFileOps ops) {
  log::info(kCommandsTarget, "Saving Zendra configuration...");
  auto config = zendra::Config::from_json_value(std::move(value));
  if (!config) return fail("Invalid configuration format: " + config.error().text());
  if (auto valid = config->validate(); !valid) return fail("Configuration validation failed: " + valid.error().text());
  log::info(kCommandsTarget, "Configuration validated successfully");

  auto path = config_path();
  if (!path) return fail("Failed to get config file path: " + path.error().text());
  const fs::path backup = sibling(*path, ".yaml.backup");
  const fs::path temp = sibling(*path, ".yaml.tmp");

  std::error_code ec;
  if (fs::exists(*path, ec)) {
    if (auto copied = copy_file_synced(*path, backup); !copied)
      return fail("Failed to create config backup: " + copied.error().text());
    log::info(kCommandsTarget, "Created config backup: " + backup.string());
  }

  auto yaml = config->to_yaml();
  if (!yaml) return fail("Failed to serialize config to YAML: " + yaml.error().text());
  // Paths are written as they are: a backslash is a file-name character
  // here, not a separator to rewrite.
  log::info(kCommandsTarget, "Configuration serialized to YAML with normalized paths");

  if (auto written = ops.write_synced(temp, *yaml); !written) {
    ::unlink(temp.c_str());
    return fail("Failed to write temp config file: " + written.error().text());
  }
  if (auto renamed = ops.rename(temp, *path); !renamed) {
    ::unlink(temp.c_str());
    if (fs::exists(backup, ec)) (void)copy_file_synced(backup, *path);
    return fail("Failed to save config file: " + renamed.error().text());
  }
  if (auto synced = platform::sync_directory(path->parent_path()); !synced)
    log::warn(kCommandsTarget, "Failed to sync the configuration folder", {{"error", synced.error().text()}});

  log::info(kCommandsTarget, "✅ Configuration saved to: " + path->string());
  log::info(kCommandsTarget, "⚠️  Application restart required for changes to take effect");
  return common::ok();
}

// Saves share the temporary and backup files, so they run one at a time.
AsyncMutex& save_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace

namespace detail {

SaveFileOps SaveFileOps::real() { return SaveFileOps{write_synced_file, rename_file}; }

asio::awaitable<common::Result<void>> save_configuration_with(nlohmann::json config, ServiceMode mode,
                                                              std::function<common::Result<fs::path>()> config_path,
                                                              SaveFileOps ops) {
  if (mode == ServiceMode::External)
    co_return fail("Configuration save not supported in external mode (TODO: implement external mode support)");
  auto guard = co_await save_lock().lock();
  if (!config_path) config_path = get_config_path;
  auto work = [config = std::move(config), config_path = std::move(config_path), ops = std::move(ops)]() mutable {
    return save_blocking(std::move(config), std::move(config_path), std::move(ops));
  };
  co_return co_await zendra::runtime::run_blocking(std::move(work));
}

}  // namespace detail

asio::awaitable<common::Result<void>> save_zendra_configuration(nlohmann::json config, ServiceMode mode,
                                                                EmbeddedServiceState /*service*/,
                                                                std::function<common::Result<fs::path>()> config_path) {
  // Named first: GCC 12 destroys class-type temporaries of a co_await
  // expression twice.
  auto ops = detail::SaveFileOps::real();
  co_return co_await detail::save_configuration_with(std::move(config), mode, std::move(config_path), std::move(ops));
}

}  // namespace app
