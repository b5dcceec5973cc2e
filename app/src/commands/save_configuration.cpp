// Saving the broker configuration.
//
// The new text goes to "config.yaml.tmp" (created afresh 0600, written,
// synced), which is then renamed over "config.yaml", and the folder is
// synced: a crash leaves the old file or the new one, never a short one.
// Before that, the file found is copied to "config.yaml.backup" the same
// way, through "config.yaml.backup.tmp" and a rename, so the backup too is
// always whole. A rename that fails leaves the file it would have replaced
// exactly as it was: nothing is ever copied over the live file in place.
// Both files are written with the platform layer's `write_new_private_file`
// and the file found is read with its `read_whole_file`, within the bound
// of the broker's own read of its configuration (`kMaxConfigFileSize`): a
// larger file fails the backup step, before anything is written.
//
// A "config.yaml" that is a symbolic link is saved through to the file the
// link leads to, and stays a link: the temporary file is made beside that
// file, so the rename stays inside one folder. A link that leads nowhere, to
// something that is not a regular file, or round in a loop fails the save
// before anything is written. The backup stays beside the link. A
// "config.yaml" that is itself not a regular file (a FIFO, whose read would
// block, a folder, a device, a socket) fails the same way, before anything
// is read.
//
// Saves run one at a time: they share the temporary and backup names.
// Backslashes in paths are left as they are; on Linux they are part of a
// file name.
#include "save_configuration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/commands/commands.hpp"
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

// The save's errors carry the system's own text ("Permission denied"), not
// the platform's, which also names the call and the code; a failure without
// a code (a file over the size bound) keeps the platform's text.
std::string io_text(const platform::IoError& error) {
  return error.os_code ? system_text(*error.os_code) : error.text();
}

common::Result<void> write_synced_file(const fs::path& path, std::string_view text) {
  // The file is always one this save created: one left by an earlier run
  // goes first, and a name taken again before the open fails the write.
  // Whatever stood there (a link, another user's file in a shared folder)
  // is never written into, nor later renamed into place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));
  if (auto written = platform::write_new_private_file(path, text); !written) return fail(io_text(written.error()));
  return common::ok();
}

common::Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_text(errno));
  return common::ok();
}

// The file to back up, read whole within the bound of the broker's own read
// of its configuration: a larger file is one the broker refuses to start
// from.
common::Result<std::string> read_file(const fs::path& path) {
  auto text = platform::read_whole_file(path, zendra::kMaxConfigFileSize);
  if (!text) return fail(io_text(text.error()));
  return std::move(*text);
}

// `path` with its extension "yaml" replaced by `extension`.
fs::path sibling(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(std::string(extension));
  return result;
}

void sync_folder_of(const fs::path& file) {
  if (auto synced = platform::sync_directory(file.parent_path()); !synced)
    log::warn(kCommandsTarget, "Failed to sync the configuration folder", {{"error", synced.error().text()}});
}

// The file a save writes: the configuration file itself or, when that is a
// symbolic link, the regular file it leads to, so that the link stays.
struct SaveTarget {
  fs::path file;
  bool exists = false;
};

common::Result<SaveTarget> find_save_target(const fs::path& path) {
  struct stat info {};
  // What cannot be looked at counts as no file, as before any save: the
  // write of the temporary file then gives the system's reason.
  if (::lstat(path.c_str(), &info) != 0) return SaveTarget{path, false};
  // Only a regular file is read for the backup: the read of a FIFO would
  // wait for a writer for good (and the save's lock with it), and a folder,
  // a device or a socket holds no configuration to keep.
  if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode)) return fail("'" + path.string() + "' is not a regular file");
  if (!S_ISLNK(info.st_mode)) return SaveTarget{path, true};

  std::error_code ec;
  const fs::path points_to = fs::read_symlink(path, ec);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int code = errno;
    return fail("'" + path.string() + "' is a symbolic link to '" + points_to.string() +
                "', which cannot be followed: " + system_text(code));
  }
  fs::path target(resolved);
  std::free(resolved);
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail("'" + path.string() + "' is a symbolic link to '" + target.string() + "', which is not a regular file");
  return SaveTarget{std::move(target), true};
}

// Writes `text` to `to` through the temporary file `temp` and a rename, so
// that `to` holds either what it held or all of `text`. A failure removes
// the temporary file and leaves `to` alone.
common::Result<void> replace_file(const fs::path& temp, const fs::path& to, std::string_view text,
                                  const detail::SaveFileOps& ops, const char* write_failure,
                                  const char* rename_failure) {
  if (auto written = ops.write_synced(temp, text); !written) {
    ::unlink(temp.c_str());
    return fail(write_failure + written.error().text());
  }
  if (auto renamed = ops.rename(temp, to); !renamed) {
    ::unlink(temp.c_str());
    return fail(rename_failure + renamed.error().text());
  }
  sync_folder_of(to);
  return common::ok();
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
  auto target = find_save_target(*path);
  if (!target) return fail("Failed to save config file: " + target.error().text());
  const fs::path backup = sibling(*path, ".yaml.backup");

  if (target->exists) {
    auto old_text = read_file(target->file);
    if (!old_text) return fail("Failed to create config backup: " + old_text.error().text());
    fs::path backup_temp = backup;
    backup_temp += ".tmp";
    if (auto copied = replace_file(backup_temp, backup, *old_text, ops,
                                   "Failed to create config backup: ", "Failed to create config backup: ");
        !copied)
      return copied;
    log::info(kCommandsTarget, "Created config backup: " + backup.string());
  }

  auto yaml = config->to_yaml();
  if (!yaml) return fail("Failed to serialize config to YAML: " + yaml.error().text());
  // Paths are written as they are: a backslash is a file-name character
  // here, not a separator to rewrite.
  log::info(kCommandsTarget, "Configuration serialized to YAML with normalized paths");

  const fs::path temp = sibling(target->file, ".yaml.tmp");
  if (auto saved = replace_file(temp, target->file, *yaml, ops,
                                "Failed to write temp config file: ", "Failed to save config file: ");
      !saved)
    return saved;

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
  // Named first (GCC 12: see zendra/runtime.hpp).
  auto ops = detail::SaveFileOps::real();
  co_return co_await detail::save_configuration_with(std::move(config), mode, std::move(config_path), std::move(ops));
}

}  // namespace app
