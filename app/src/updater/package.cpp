#include "package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace app::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 512;

common::Error err(std::string text) { return common::Error{std::move(text)}; }
common::Error bad(std::string why) { return err("the update package is not a valid archive: " + why); }

std::string_view field(std::string_view header, std::size_t offset, std::size_t size) {
  std::string_view f = header.substr(offset, size);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

std::optional<std::uint64_t> octal(std::string_view f) {
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  if (f.empty() || f.size() > 11) return std::nullopt;  // 11 digits: below 8 GiB
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool zero_block(std::string_view block) {
  for (char c : block)
    if (c != '\0') return false;
  return true;
}

std::string errno_text(int code) { return std::strerror(code); }

// Writes `bytes` to a new file at `path` (0755, not following links) and
// syncs it.
common::Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());  // a leftover of an interrupted update
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return common::unexpected(err("cannot create " + path.string() + ": " + errno_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      return common::unexpected(err("cannot write " + path.string() + ": " + errno_text(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode; an executable needs its x bits.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return common::unexpected(err("cannot sync " + path.string() + ": " + errno_text(code)));
  }
  ::close(fd);
  return common::ok();
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Whether we may create files in `folder`, tried for real: access() says yes
// to root on a read-only file system, and no for a folder whose ACL allows us.
common::Result<void> check_writable(const fs::path& folder) {
  fs::path probe = folder / ".zendra-update-probe";
  ::unlink(probe.c_str());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    if (code == EACCES || code == EPERM || code == EROFS)
      return common::unexpected(err("the program's folder " + folder.string() + " cannot be written by this user (" +
                                    errno_text(code) + "); a system-wide install is updated by its administrator"));
    return common::unexpected(err("cannot write to the program's folder " + folder.string() + ": " + errno_text(code)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return common::ok();
}

}  // namespace

common::Result<PackageContents> read_package(std::string_view archive) {
  PackageContents out;
  bool have_desktop = false;
  bool have_broker = false;
  std::size_t at = 0;
  for (;;) {
    if (archive.size() - at < kBlock) return common::unexpected(bad("it ends inside a header"));
    std::string_view header = archive.substr(at, kBlock);
    if (zero_block(header)) break;
    // Checksum: every byte unsigned, the checksum field counted as spaces.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    auto stored = octal(header.substr(148, 8));
    if (!stored || *stored != sum) return common::unexpected(bad("a header's checksum is wrong"));
    std::string_view magic = header.substr(257, 6);
    if (magic != std::string_view("ustar\0", 6) && magic != std::string_view("ustar ", 6))
      return common::unexpected(bad("it is not a ustar archive"));
    std::string name(field(header, 0, 100));
    if (!field(header, 345, 155).empty()) return common::unexpected(bad("an entry has a folder in its name"));
    char type = header[156];
    if (type != '0' && type != '\0') return common::unexpected(bad("entry \"" + name + "\" is not a regular file"));
    auto size = octal(header.substr(124, 12));
    if (!size) return common::unexpected(bad("entry \"" + name + "\" has no valid size"));
    at += kBlock;
    std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > archive.size() - at) return common::unexpected(bad("entry \"" + name + "\" is truncated"));
    std::string_view data = archive.substr(at, static_cast<std::size_t>(*size));
    at += static_cast<std::size_t>(padded);
    if (name == kDesktopExecutable && !have_desktop) {
      out.desktop.assign(data);
      have_desktop = true;
    } else if (name == kBrokerExecutable && !have_broker) {
      out.broker.assign(data);
      have_broker = true;
    } else if (name == kDesktopExecutable || name == kBrokerExecutable) {
      return common::unexpected(bad("entry \"" + name + "\" appears twice"));
    } else {
      return common::unexpected(bad("unexpected entry \"" + name + "\" (only zendra-desktop and zendra belong in it)"));
    }
  }
  if (!have_desktop || !have_broker)
    return common::unexpected(bad(std::string("it lacks ") + (have_desktop ? "zendra" : "zendra-desktop")));
  if (out.desktop.empty() || out.broker.empty()) return common::unexpected(bad("an executable in it is empty"));
  return out;
}

common::Result<void> install_package(const fs::path& folder, const PackageContents& contents,
                                     BeforeSecondRename before_second_rename) {
  ZENDRA_TRY(check_writable(folder));
  struct Target {
    fs::path installed, fresh, backup;
    std::string_view bytes;
    bool had_old = false;
  };
  std::array<Target, 2> targets{{
      {folder / kDesktopExecutable, folder / ".zendra-desktop.update", folder / ".zendra-desktop.previous",
       contents.desktop},
      {folder / kBrokerExecutable, folder / ".zendra.update", folder / ".zendra.previous", contents.broker},
  }};
  auto cleanup = [&] {
    for (auto& t : targets) {
      ::unlink(t.fresh.c_str());
      ::unlink(t.backup.c_str());
    }
  };
  for (auto& t : targets) {
    if (auto written = write_new_file(t.fresh, t.bytes); !written) {
      cleanup();
      return written;
    }
  }
  // Hard-link backups keep the old executables reachable for a roll-back
  // without copying them.
  for (auto& t : targets) {
    ::unlink(t.backup.c_str());
    if (::link(t.installed.c_str(), t.backup.c_str()) == 0) {
      t.had_old = true;
    } else if (errno != ENOENT) {
      int code = errno;
      cleanup();
      return common::unexpected(err("cannot keep a copy of " + t.installed.string() + ": " + errno_text(code)));
    }
  }
  if (::rename(targets[0].fresh.c_str(), targets[0].installed.c_str()) != 0) {
    int code = errno;
    cleanup();
    return common::unexpected(err("cannot replace " + targets[0].installed.string() + ": " + errno_text(code)));
  }
  bool second_ok = !before_second_rename || before_second_rename();
  int code = EPERM;
  if (second_ok) {
    second_ok = ::rename(targets[1].fresh.c_str(), targets[1].installed.c_str()) == 0;
    if (!second_ok) code = errno;
  }
  if (!second_ok) {
    // Put the first executable back, so the two stay of one release.
    if (targets[0].had_old)
      (void)::rename(targets[0].backup.c_str(), targets[0].installed.c_str());
    else
      ::unlink(targets[0].installed.c_str());
    cleanup();
    sync_folder(folder);
    return common::unexpected(err("cannot replace " + targets[1].installed.string() + ": " + errno_text(code) +
                                  "; the previous version was kept"));
  }
  cleanup();
  sync_folder(folder);
  return common::ok();
}

}  // namespace app::updater
