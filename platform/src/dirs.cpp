// Per-user folders and private temporary folders (see dirs.hpp).
#include "platform/dirs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// An environment variable that holds an absolute path, or nothing.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// `$VAR`, else the home folder joined with `fallback`.
std::optional<fs::path> base_dir(const char* var, const char* fallback) {
  if (auto from_env = absolute_env(var)) return from_env;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// Opens `dir` itself, refusing to follow a link at its name, so the entry
// cannot be swapped between a check and what follows it. The error says
// why, naming a symbolic link as such.
common::Result<int> open_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return common::unexpected(common::Error{"it is a symbolic link"});
  return common::unexpected(common::Error{errno_text(err)});
}

// Why the folder open as `fd` is not private to us, or nothing when it is.
// With `tighten`, our own folder with a looser mode is made 0700 instead.
std::optional<std::string> private_refusal(int fd, bool tighten) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
  mode_t mode = st.st_mode & 07777;
  if (mode == 0700) return std::nullopt;
  if (!tighten) {
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
    return std::string("its mode is ") + octal + ", not 0700";
  }
  if (::fchmod(fd, 0700) != 0) return "cannot make it private: " + errno_text(errno);
  return std::nullopt;
}

// `dir` without its "." components, repeated separators and trailing
// separators, or nothing when it has a ".." component. O_NOFOLLOW refuses a
// link only as the last component, and "link/" or "link/." makes the kernel
// follow "link" as a component on the way; in the normal form the folder's
// own name is the last component, so a link there is refused, and the name
// that was checked is the one its user goes on to use. A ".." would make the
// checked name differ from the folder reached (after a link, ".." leaves
// the link's target, not the folder that holds the link).
std::optional<fs::path> normal_folder_path(const fs::path& dir) {
  fs::path normal;
  for (const auto& part : dir) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  // "." and "./" name the current folder, which has no link at its name.
  if (normal.empty() && !dir.empty()) normal = ".";
  return normal;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<UserDirs> user_dirs(std::string_view app) {
  auto config_home = base_dir("XDG_CONFIG_HOME", ".config");
  auto data_home = base_dir("XDG_DATA_HOME", ".local/share");
  if (!config_home || !data_home) return std::nullopt;
  return UserDirs{*config_home / app / "config", *data_home / app / "data"};
}

common::Result<void> create_private_dirs(const fs::path& dir) {
  // Walk down from the root so that each missing component is made by us,
  // with our mode, rather than by create_directories with the umask's.
  fs::path so_far;
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    so_far /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    std::string text = errno_text(err);
    if (so_far != dir.lexically_normal()) text += " ('" + so_far.string() + "')";
    return common::unexpected(common::Error{text});
  }
  return common::ok();
}

common::Result<fs::path> private_temp_dir(std::string_view name) {
  fs::path leaf(name);
  if (name.empty() || leaf.has_parent_path() || name == "." || name == "..")
    return common::unexpected(common::Error{"invalid temporary folder name '" + std::string(name) + "'"});
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) return common::unexpected(common::Error{"no temporary folder: " + ec.message()});
  fs::path dir = root / leaf;

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::unexpected(common::Error{"cannot create '" + dir.string() + "': " + errno_text(errno)});

  auto fd = open_folder(dir);
  if (!fd)
    return common::unexpected(common::Error{"refusing temporary folder '" + dir.string() + "': " + fd.error().text()});
  auto refusal = private_refusal(*fd, /*tighten=*/true);
  ::close(*fd);
  if (refusal)
    return common::unexpected(common::Error{"refusing temporary folder '" + dir.string() + "': " + *refusal});
  return dir;
}

common::Result<fs::path> check_private_dir(const fs::path& given) {
  auto dir = normal_folder_path(given);
  if (!dir)
    return common::unexpected(common::Error{"refusing folder '" + given.string() + "': its path has a '..' component"});
  auto fd = open_folder(*dir);
  if (!fd) return common::unexpected(common::Error{"refusing folder '" + dir->string() + "': " + fd.error().text()});
  auto refusal = private_refusal(*fd, /*tighten=*/false);
  ::close(*fd);
  if (refusal) return common::unexpected(common::Error{"refusing folder '" + dir->string() + "': " + *refusal});
  return *std::move(dir);
}

common::Result<fs::path> user_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return common::unexpected(common::Error{"XDG_RUNTIME_DIR is not set"});
  fs::path dir(value);
  if (!dir.is_absolute())
    return common::unexpected(common::Error{"XDG_RUNTIME_DIR is not an absolute path: '" + dir.string() + "'"});
  return check_private_dir(dir);
}

common::Result<fs::path> make_unique_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) return common::unexpected(common::Error{"no temporary folder: " + ec.message()});
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    return common::unexpected(
        common::Error{"cannot create a temporary folder in '" + root.string() + "': " + errno_text(errno)});
  return fs::path(pattern);
}

}  // namespace platform
