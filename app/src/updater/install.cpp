/*
 * Replaces the program's two executables by renames in their folder, with a journal that lets an
 * interrupted install be finished or undone later. The caller holds an InstallLock, fills a
 * PackageFile with the download and passes both to install_package, which stages copies, writes
 * the journal, then renames broker and desktop in that order. The second rename commits: while the
 * staged desktop named by the journal exists, recover_install rolls back; once it is gone, it
 * finishes. Hooks are called between steps and can stop the work there. The folder is synced along
 * the way so that the disk keeps the order of the steps.
 */
#include "install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/random.hpp"
#include "minisign.hpp"
#include "platform/files.hpp"

namespace app::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "app_lib::updater";
constexpr std::string_view kPrefix = ".zendra-update.";
constexpr std::string_view kLockName = ".zendra-update.lock";
constexpr std::string_view kJournalName = ".zendra-update.journal";
// The first line of a journal. decode_journal refuses any other, so a journal in a changed format
// needs a different head.
constexpr std::string_view kJournalHead = "zendra-update-journal 1";
// The longest name accepted from a journal. The names made here stay below it: a backup's has 15 +
// 7 + 16 = 38 characters.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kCopyBuffer = 1 << 20;

// The fixed names of the earlier updater.
constexpr std::string_view kLegacyDesktopStaged = ".zendra-desktop.update";
constexpr std::string_view kLegacyBrokerStaged = ".zendra.update";
constexpr std::string_view kLegacyDesktopBackup = ".zendra-desktop.previous";
// None of these begins with kPrefix, so they have to be found by their exact names.
constexpr std::array<std::string_view, 5> kLegacyNames = {
    kLegacyDesktopStaged, kLegacyBrokerStaged, kLegacyDesktopBackup, ".zendra.previous", ".zendra-update-probe"};

common::Error err(std::string text) { return common::Error{std::move(text)}; }
std::string errno_text(int code) { return std::strerror(code); }
common::Error failed(std::string_view what, const fs::path& path, int code) {
  return err(std::string(what) + " " + path.string() + ": " + errno_text(code));
}

// lstat does not follow links, so a dangling symbolic link counts as present.
bool present(const fs::path& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes `path`; one that is already gone counts as removed.
common::Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return common::ok();
  return common::unexpected(failed("cannot remove", path, errno));
}

// A rename or unlink is sure to survive a power loss only once its folder is synced.
common::Result<void> sync_folder(const fs::path& folder) {
  auto synced = platform::sync_directory(folder);
  if (!synced) return common::unexpected(err("cannot sync " + folder.string() + ": " + synced.error().text()));
  return common::ok();
}

// An empty hook lets the work go on. One that returns false becomes an error, so ZENDRA_TRY leaves
// the caller right after the step named.
common::Result<void> go_on(const StepHook& hook, InstallStep step) {
  if (!hook || hook(step)) return common::ok();
  return common::unexpected(err("stopped after the step " + std::string(install_step_name(step))));
}

// Decides which names from a journal may be renamed or removed. A slash is not among the
// characters allowed, so a name cannot point outside the folder, and the lock and the journal
// itself are refused.
bool our_temporary_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() > kMaxName || name.size() == kPrefix.size()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return name != kLockName && name != kJournalName;
}

// A new file with a random name that begins with `stem` (mode 0600,
// created exclusively), open for writing.
struct NewFile {
  int fd = -1;
  fs::path path;
};
common::Result<NewFile> create_temporary(const fs::path& folder, std::string_view stem) {
  // mkostemp fills in the six X in place, giving for example .zendra-update.desktop.Ab12Cd. The
  // prefix lets remove_leftovers find the file after a crash.
  std::string name = (folder / (std::string(kPrefix) + std::string(stem) + ".XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return common::unexpected(failed("cannot create a file in", folder, errno));
  return NewFile{fd, fs::path(name)};
}

common::Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, hence the loop. One that takes none without an
    // error is reported as a full disk rather than tried for ever.
    if (n <= 0) return common::unexpected(failed("cannot write", path, n < 0 ? errno : ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::ok();
}

common::Result<void> read_all_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's own offset alone, so a read does not move the place where
    // append writes next.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::unexpected(err("cannot read the downloaded package: " + errno_text(errno)));
    if (n == 0) return common::unexpected(err("the downloaded package is shorter than it was"));
    done += static_cast<std::size_t>(n);
  }
  return common::ok();
}

// Copies `entry` of the package into `to`, in the kernel where the file
// system can (copy_file_range), else through a buffer of 1 MiB.
common::Result<void> copy_entry(const PackageFile& package, const PackageEntry& entry, int to, const fs::path& path) {
  std::uint64_t done = 0;
  while (done < entry.size) {
    off_t from = static_cast<off_t>(entry.offset + done);
    // The source offset is passed in, so the package's own stays where it is. The target's offset
    // advances with the copy, so the next piece follows the last.
    ssize_t n = ::copy_file_range(package.descriptor(), &from, to, nullptr, entry.size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return common::unexpected(err("the downloaded package is shorter than it was"));
    // The buffered copy is a choice only before the first byte is copied, and only for errors that
    // mean the kernel cannot copy between these files. Another error, such as a full disk, is
    // reported.
    if (done != 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
      return common::unexpected(failed("cannot write", path, errno));
    break;  // no copy in the kernel here
  }
  std::unique_ptr<char[]> buffer;
  while (done < entry.size) {
    if (!buffer) buffer = std::make_unique<char[]>(kCopyBuffer);
    // An entry of 2.5 MiB takes three rounds: 1 MiB, 1 MiB and 0.5 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, entry.size - done));
    ZENDRA_TRY(package.read_at(entry.offset + done, std::span(buffer.get(), n)));
    ZENDRA_TRY(write_all(to, std::string_view(buffer.get(), n), path));
    done += n;
  }
  return common::ok();
}

// Copies `entry` into a new staged executable (0755, synced); its name.
common::Result<std::string> stage(const InstallLock& lock, const PackageFile& package, const PackageEntry& entry,
                                  std::string_view stem) {
  ZENDRA_TRY_ASSIGN(NewFile file, create_temporary(lock.folder(), stem));
  auto written = [&]() -> common::Result<void> {
    ZENDRA_TRY(copy_entry(package, entry, file.fd, file.path));
    // mkostemp made the file 0600; fchmod sets the mode whatever the umask is. The sync puts the
    // contents on disk before a journal or a rename refers to them.
    if (::fchmod(file.fd, 0755) != 0 || ::fsync(file.fd) != 0)
      return common::unexpected(failed("cannot sync", file.path, errno));
    return common::ok();
  }();
  ::close(file.fd);
  if (!written) {
    ::unlink(file.path.c_str());
    return common::unexpected(written.error());
  }
  return file.path.filename().string();
}

// A hard link to `installed` under a random name; its name.
common::Result<std::string> back_up(const fs::path& folder, const fs::path& installed) {
  auto random = common::system_random();
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(random->next_u64()));
    std::string name = std::string(kPrefix) + "backup." + suffix;
    // A hard link needs no copying and keeps the old file alive when a rename later takes over its
    // name; until then the installed name stays in place. link does not replace an existing file,
    // so a taken suffix gives EEXIST and another is drawn.
    if (::link(installed.c_str(), (folder / name).c_str()) == 0) return name;
    if (errno != EEXIST) return common::unexpected(failed("cannot keep a copy of", installed, errno));
  }
  return common::unexpected(err("cannot keep a copy of " + installed.string() + ": no free name"));
}

// The journal is written under a temporary name, synced and then renamed, so a reader finds a
// whole journal or none. If the last folder sync fails, an error is returned although the journal
// is already in place; install_package therefore looks for the file before it cleans up.
common::Result<void> write_journal(const fs::path& folder, const Journal& journal) {
  ZENDRA_TRY_ASSIGN(NewFile file, create_temporary(folder, "journal"));
  auto written = [&]() -> common::Result<void> {
    ZENDRA_TRY(write_all(file.fd, encode_journal(journal), file.path));
    if (::fsync(file.fd) != 0) return common::unexpected(failed("cannot sync", file.path, errno));
    return common::ok();
  }();
  ::close(file.fd);
  if (written && ::rename(file.path.c_str(), (folder / kJournalName).c_str()) != 0)
    written = common::unexpected(failed("cannot write", folder / kJournalName, errno));
  if (!written) {
    ::unlink(file.path.c_str());
    return written;
  }
  return sync_folder(folder);
}

// Removes every temporary of ours but the lock, and those of the earlier
// updater. Whether there was any.
common::Result<bool> remove_leftovers(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return common::unexpected(failed("cannot read", folder, errno));
  // The names are gathered first, so that the folder does not change while readdir walks it.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    bool legacy = std::find(kLegacyNames.begin(), kLegacyNames.end(), name) != kLegacyNames.end();
    // The journal matches too, so finish and roll_back remove it themselves, in their own order,
    // before they come here.
    if ((name.starts_with(kPrefix) && name != kLockName) || legacy) names.emplace_back(name);
  }
  for (const auto& name : names) ZENDRA_TRY(remove_file(folder / name));
  if (!names.empty()) ZENDRA_TRY(sync_folder(folder));
  return !names.empty();
}

// The install was committed: the rest of step 6.
common::Result<void> finish(const fs::path& folder, const Journal& journal, const StepHook& hook) {
  // Not reached by an install of ours, which renames the broker first; it
  // mends a half pair should one ever be found.
  if (present(folder / journal.broker_staged) &&
      ::rename((folder / journal.broker_staged).c_str(), (folder / kBrokerExecutable).c_str()) != 0)
    return common::unexpected(failed("cannot replace", folder / kBrokerExecutable, errno));
  // The renames have to be on disk before the backup goes; otherwise a power loss might bring back
  // the state before them with no old zendra left to restore.
  ZENDRA_TRY(sync_folder(folder));
  if (!journal.broker_backup.empty()) ZENDRA_TRY(remove_file(folder / journal.broker_backup));
  ZENDRA_TRY(go_on(hook, InstallStep::BackupRemoved));
  // Until the journal is gone, a stopped finish is simply run again by the next recover_install.
  // That works because remove_file accepts a file that is already gone.
  ZENDRA_TRY(remove_file(folder / kJournalName));
  ZENDRA_TRY(sync_folder(folder));
  ZENDRA_TRY(go_on(hook, InstallStep::JournalRemoved));
  ZENDRA_TRY(remove_leftovers(folder));
  return go_on(hook, InstallStep::Cleaned);
}

// The install was not committed: puts the old zendra back. The staged
// zendra-desktop, which says so, goes last, after the journal.
common::Result<void> roll_back(const fs::path& folder, const Journal& journal, const StepHook& hook) {
  const fs::path broker = folder / kBrokerExecutable;
  // A missing staged broker shows that the first rename was done. With no backup named there was
  // no zendra before, so the new one is removed. A backup still there is renamed over the new one.
  // A backup named but gone means an earlier rollback got this far, and nothing is left to
  // restore.
  if (!present(folder / journal.broker_staged)) {
    // The new zendra is in place (or the rename back was already done).
    if (journal.broker_backup.empty()) {
      ZENDRA_TRY(remove_file(broker));
    } else if (present(folder / journal.broker_backup) &&
               ::rename((folder / journal.broker_backup).c_str(), broker.c_str()) != 0) {
      return common::unexpected(failed("cannot restore", broker, errno));
    }
  }
  ZENDRA_TRY(sync_folder(folder));
  ZENDRA_TRY(go_on(hook, InstallStep::BrokerRestored));
  // If the work stops after this line, the next rollback takes the branch above although the first
  // rename was not done. The outcome is the same: the backup is a link to the old zendra that is
  // still installed.
  ZENDRA_TRY(remove_file(folder / journal.broker_staged));
  ZENDRA_TRY(remove_file(folder / kJournalName));
  ZENDRA_TRY(sync_folder(folder));
  ZENDRA_TRY(go_on(hook, InstallStep::JournalRemoved));
  // Only now may the staged desktop go: without it, a journal still on disk would be read as a
  // committed install.
  ZENDRA_TRY(remove_leftovers(folder));
  return go_on(hook, InstallStep::Cleaned);
}

// The earlier updater renamed zendra-desktop first and zendra second: its
// staged zendra without its staged zendra-desktop, while the backup of the
// old zendra-desktop is another file than zendra-desktop, is the second
// half of a committed install.
common::Result<bool> finish_legacy_install(const fs::path& folder) {
  struct stat desktop = {};
  struct stat backup = {};
  // Equal device and inode numbers mean that zendra-desktop is still the old file its backup links
  // to, so that install was not committed.
  if (!present(folder / kLegacyBrokerStaged) || present(folder / kLegacyDesktopStaged) ||
      ::stat((folder / kDesktopExecutable).c_str(), &desktop) != 0 ||
      ::lstat((folder / kLegacyDesktopBackup).c_str(), &backup) != 0 ||
      (desktop.st_dev == backup.st_dev && desktop.st_ino == backup.st_ino))
    return false;
  if (::rename((folder / kLegacyBrokerStaged).c_str(), (folder / kBrokerExecutable).c_str()) != 0)
    return common::unexpected(failed("cannot replace", folder / kBrokerExecutable, errno));
  ZENDRA_TRY(sync_folder(folder));
  return true;
}

// The versions this process installed, by the canonical path of their
// folder. The mutex guards the map across folders; a folder's own entry is
// also only touched under that folder's install lock.
struct InstalledVersions {
  std::mutex mutex;
  std::map<fs::path, std::string> by_folder;
};
InstalledVersions& installed_versions() {
  // Made on first use and kept in memory only, so a restart of the program forgets the record.
  static InstalledVersions versions;
  return versions;
}

// The record's key for the lock's folder: its canonical path, or its
// absolute form should that fail.
fs::path record_key(const InstallLock& lock) {
  std::error_code ec;
  fs::path key = fs::canonical(lock.folder(), ec);
  if (ec) key = fs::absolute(lock.folder(), ec).lexically_normal();
  return key;
}

}  // namespace

std::string_view install_step_name(InstallStep step) {
  // There is no default case, so a compiler can warn when a new step has no text.
  switch (step) {
    case InstallStep::DesktopStaged: return "desktop staged";
    case InstallStep::BrokerStaged: return "broker staged";
    case InstallStep::BrokerBackedUp: return "broker backed up";
    case InstallStep::Journaled: return "journaled";
    case InstallStep::BrokerReplaced: return "broker replaced";
    case InstallStep::DesktopReplaced: return "desktop replaced";
    case InstallStep::BackupRemoved: return "backup removed";
    case InstallStep::BrokerRestored: return "broker restored";
    case InstallStep::JournalRemoved: return "journal removed";
    case InstallStep::Cleaned: return "cleaned";
  }
  return "unknown";
}

common::Result<InstallLock> InstallLock::acquire(const fs::path& folder) {
  const fs::path path = folder / kLockName;
  // A round is lost when the holder before removes the file in between; after 100 of them the call
  // gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int code = errno;
      // The first thing an install writes, so a folder we may not write
      // (a system-wide install) is said so before anything is touched.
      if (code == EACCES || code == EPERM || code == EROFS)
        return common::unexpected(err("the program's folder " + folder.string() + " cannot be written by this user (" +
                                      errno_text(code) + "); a system-wide install is updated by its administrator"));
      return common::unexpected(
          err("cannot write to the program's folder " + folder.string() + ": " + errno_text(code)));
    }
    // LOCK_NB makes a lock held elsewhere an error at once instead of a wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return common::unexpected(err("another update is being installed"));
      return common::unexpected(failed("cannot lock", path, code));
    }
    // The holder before us removes the file as it lets go; a lock on a
    // file that no longer has the name is no lock.
    struct stat held = {};
    // An example of what the comparison catches: this call opens the file, the holder unlinks and
    // closes it, and flock then succeeds on a file without a name, while another process can
    // create and lock a new one. Different inodes, or no file of that name, send the loop round
    // again.
    struct stat named = {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return InstallLock(folder, fd);
    ::close(fd);
  }
  return common::unexpected(err("cannot lock " + path.string()));
}

// The moved-from lock gets -1, so its destructor neither removes the file nor closes the
// descriptor.
InstallLock::InstallLock(InstallLock&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)) {}

// The name is removed while the lock is still held. In the other order a new holder could lock the
// file between the two calls and then lose its name.
InstallLock::~InstallLock() {
  if (fd_ < 0) return;
  ::unlink((folder_ / kLockName).c_str());
  ::close(fd_);
}

common::Result<PackageFile> PackageFile::create(const InstallLock& lock) {
  ZENDRA_TRY_ASSIGN(NewFile file, create_temporary(lock.folder(), "package"));
  // Nameless from here on: nothing to find, to change or to leave behind.
  ::unlink(file.path.c_str());
  return PackageFile(file.fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<void> PackageFile::append(std::string_view bytes) {
  ZENDRA_TRY(write_all(fd_, bytes, "the downloaded package"));
  // size_ grows only once the whole piece is written; prehash reads that many bytes.
  size_ += bytes.size();
  return common::ok();
}

common::Result<void> PackageFile::read_at(std::uint64_t offset, std::span<char> out) const {
  return read_all_at(fd_, offset, out);
}

// Reads the package back from the file in pieces of at most 1 MiB, so memory use does not grow
// with the download. The hash thus covers the bytes of the same file that install_package copies
// from.
common::Result<std::array<std::uint8_t, 64>> PackageFile::prehash() const {
  Blake2b512 hash;
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (std::uint64_t at = 0; at < size_;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, size_ - at));
    ZENDRA_TRY(read_at(at, std::span(buffer.get(), n)));
    hash.update(std::string_view(buffer.get(), n));
    at += n;
  }
  return hash.final();
}

// Writes four lines, each ended by a newline: the head, then "desktop ", "broker " and "backup "
// with a name after each. An empty backup is written as "-", which decode_journal turns back into
// an empty name.
std::string encode_journal(const Journal& journal) {
  return std::string(kJournalHead) + "\ndesktop " + journal.desktop_staged + "\nbroker " + journal.broker_staged +
         "\nbackup " + (journal.broker_backup.empty() ? std::string("-") : journal.broker_backup) + "\n";
}

common::Result<Journal> decode_journal(std::string_view text) {
  auto damaged = [] { return common::unexpected(err("the update journal is damaged")); };
  std::array<std::string_view, 4> lines;
  // Four complete lines are required: a text cut short lacks a newline, one with more leaves a
  // rest, and both count as damaged.
  for (auto& line : lines) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return damaged();
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty() || lines[0] != kJournalHead) return damaged();
  constexpr std::array<std::string_view, 3> kKeys = {"desktop ", "broker ", "backup "};
  std::array<std::string, 3> names;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!lines[i + 1].starts_with(kKeys[i])) return damaged();
    names[i] = std::string(lines[i + 1].substr(kKeys[i].size()));
  }
  if (names[2] == "-") names[2].clear();
  // The names must differ, since recovery tells how far an install came by which of these files
  // exist.
  if (!our_temporary_name(names[0]) || !our_temporary_name(names[1]) || names[0] == names[1] ||
      (!names[2].empty() && (!our_temporary_name(names[2]) || names[2] == names[0] || names[2] == names[1])))
    return damaged();
  return Journal{names[0], names[1], names[2]};
}

common::Result<void> install_package(const InstallLock& lock, const PackageFile& package, const PackageEntries& entries,
                                     const StepHook& hook) {
  const fs::path& folder = lock.folder();
  const fs::path desktop = folder / kDesktopExecutable;
  const fs::path broker = folder / kBrokerExecutable;
  // An install that was interrupted is finished or undone first, so the
  // pair this one backs up and the journal it writes are its own.
  ZENDRA_TRY(recover_install(lock));
  Journal journal;
  // Steps 1 to 3: nothing installed is touched yet, so a failure only
  // removes what was made.
  auto prepared = [&]() -> common::Result<void> {
    ZENDRA_TRY_ASSIGN(journal.desktop_staged, stage(lock, package, entries.desktop, "desktop"));
    ZENDRA_TRY(go_on(hook, InstallStep::DesktopStaged));
    ZENDRA_TRY_ASSIGN(journal.broker_staged, stage(lock, package, entries.broker, "broker"));
    ZENDRA_TRY(go_on(hook, InstallStep::BrokerStaged));
    // With no zendra installed yet, broker_backup stays empty, which later tells roll_back to
    // remove the new one.
    if (present(broker)) {
      ZENDRA_TRY_ASSIGN(journal.broker_backup, back_up(folder, broker));
    }
    // The staged files and the backup need lasting names before a journal refers to them.
    ZENDRA_TRY(sync_folder(folder));
    ZENDRA_TRY(go_on(hook, InstallStep::BrokerBackedUp));
    ZENDRA_TRY(write_journal(folder, journal));
    return go_on(hook, InstallStep::Journaled);
  }();
  if (!prepared) {
    // Without a journal the files made so far are simply removed; stage removes its own file when
    // it fails, so an empty field has nothing to remove. With the journal in place roll_back does
    // the work, in the order that a crash may interrupt.
    if (!present(folder / kJournalName)) {
      for (const auto& name : {journal.desktop_staged, journal.broker_staged, journal.broker_backup})
        if (!name.empty()) ::unlink((folder / name).c_str());
    } else if (auto undone = roll_back(folder, journal, {}); !undone) {
      common::log::error(kTarget, "The update could not be undone; the next start undoes it",
                         {{"error", undone.error().text()}});
    }
    return common::unexpected(prepared.error());
  }
  // Steps 4 and 5; the second rename commits.
  auto replaced = [&]() -> common::Result<void> {
    // From here to the next rename the folder holds the new zendra beside the old zendra-desktop;
    // the journal is what allows that to be undone after a crash.
    if (::rename((folder / journal.broker_staged).c_str(), broker.c_str()) != 0)
      return common::unexpected(failed("cannot replace", broker, errno));
    // A hook that stops here stands for a failed second rename, so the rollback below is taken;
    // EPERM only supplies the error text.
    if (hook && !hook(InstallStep::BrokerReplaced)) return common::unexpected(failed("cannot replace", desktop, EPERM));
    if (::rename((folder / journal.desktop_staged).c_str(), desktop.c_str()) != 0)
      return common::unexpected(failed("cannot replace", desktop, errno));
    return common::ok();
  }();
  if (!replaced) {
    if (auto undone = roll_back(folder, journal, {}); !undone) {
      common::log::error(kTarget, "The update could not be undone; the next start undoes it",
                         {{"error", undone.error().text()}});
      return common::unexpected(err(replaced.error().text() + "; the previous version is restored at the next start"));
    }
    return common::unexpected(err(replaced.error().text() + "; the previous version was kept"));
  }
  // The commit is done, so even a stop here is a success. The journal stays, and the next
  // recover_install finishes the work.
  if (hook && !hook(InstallStep::DesktopReplaced)) return common::ok();
  // Installed; what is left over is finished at the next start.
  if (auto finished = finish(folder, journal, hook); !finished)
    common::log::warn(kTarget, "The update is installed, but its temporary files stay until the next start",
                      {{"error", finished.error().text()}});
  return common::ok();
}

// Answers from this process's memory and does not look at the executables; nullopt when no install
// was recorded for the folder.
std::optional<std::string> installed_in_this_run(const InstallLock& lock) {
  const fs::path key = record_key(lock);
  auto& versions = installed_versions();
  std::lock_guard guard(versions.mutex);
  auto it = versions.by_folder.find(key);
  if (it == versions.by_folder.end()) return std::nullopt;
  return it->second;
}

void record_installed(const InstallLock& lock, std::string version) {
  const fs::path key = record_key(lock);
  auto& versions = installed_versions();
  std::lock_guard guard(versions.mutex);
  // A later install in the same folder replaces the version recorded before.
  versions.by_folder[key] = std::move(version);
}

// Takes no lock and changes nothing. A folder that cannot be read gives false. The lock file
// counts as well, so true may also mean that an install is running.
bool has_install_leftovers(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kPrefix) || std::find(kLegacyNames.begin(), kLegacyNames.end(), name) != kLegacyNames.end())
      return true;
  }
  return false;
}

common::Result<Recovery> recover_install(const InstallLock& lock, const StepHook& hook) {
  const fs::path& folder = lock.folder();
  // With names of 64 characters a journal has 24 + 73 + 72 + 72 = 241 bytes, well below the limit
  // of 4096.
  auto text = platform::read_whole_file(folder / kJournalName, 4096, platform::Links::DoNotFollow);
  if (!text) {
    if (text.error().kind != platform::IoErrorKind::NotFound)
      return common::unexpected(
          err("cannot read the update journal " + (folder / kJournalName).string() + ": " + text.error().text()));
    // This has to come before remove_leftovers, which would delete the staged zendra that it still
    // needs.
    ZENDRA_TRY_ASSIGN(bool finished_legacy, finish_legacy_install(folder));
    ZENDRA_TRY_ASSIGN(bool removed, remove_leftovers(folder));
    if (finished_legacy) return Recovery::Completed;
    return removed ? Recovery::LeftoversRemoved : Recovery::NothingToDo;
  }
  auto journal = decode_journal(*text);
  // A damaged journal cannot tell whether to finish or to undo, so nothing is changed.
  // install_package calls this function first and therefore fails as well.
  if (!journal)
    return common::unexpected(err("the update journal " + (folder / kJournalName).string() +
                                  " is damaged; the program's folder is left as it is"));
  // The committing rename takes this name away, so its presence alone decides. If zendra was
  // replaced and zendra-desktop not yet, the staged file is still there and the old zendra comes
  // back.
  if (present(folder / journal->desktop_staged)) {
    ZENDRA_TRY(roll_back(folder, *journal, hook));
    return Recovery::RolledBack;
  }
  ZENDRA_TRY(finish(folder, *journal, hook));
  return Recovery::Completed;
}

}  // namespace app::updater
