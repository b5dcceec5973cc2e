// The install of the two executables into the install folder (the folder of
// the running `zendra-desktop`): one install at a time, and safe against a
// kill or a power cut at any moment.
//
// One at a time: every install, and the recovery, holds `InstallLock`, an
// exclusive `flock` on ".zendra-update.lock" in the install folder. A flock
// belongs to the open file description, so it keeps out a second install
// of this process as well as one of another process. Creating the lock file
// is also where a folder we may not write is said so, before anything else.
//
// Every temporary name of the updater in the install folder begins with
// ".zendra-update." and, but for the lock and the journal, ends in random
// characters (mkostemp, or a random suffix for the backup link), so no
// other user can plant one in advance. The downloaded package is such a
// file (mode 0600), unlinked as soon as it is created: it lives on only
// through its descriptor and disappears with the process, however it ends.
//
// An install, in this order (the step after which the seam is called in
// brackets):
//   1. the new `zendra-desktop` and `zendra` are copied out of the package
//      into staged files (mode 0755, synced) [DesktopStaged, BrokerStaged];
//   2. the installed `zendra` gets a hard-link backup, and the folder is
//      synced [BrokerBackedUp];
//   3. the journal ".zendra-update.journal" names the staged files and the
//      backup; it is written to a temporary name, synced, renamed into place
//      and the folder synced [Journaled];
//   4. the staged `zendra` is renamed over `zendra` [BrokerReplaced];
//   5. the staged `zendra-desktop` is renamed over `zendra-desktop`
//      [DesktopReplaced]. This rename commits the install: from here on the
//      new release is installed, before it the old one;
//   6. the folder is synced, the backup removed [BackupRemoved], the journal
//      removed and the folder synced [JournalRemoved], the other temporaries
//      removed [Cleaned].
// A failure before step 3 removes what the install made; a failure in step
// 4 or 5 rolls back as the recovery does.
//
// The recovery (`recover_install`, at start-up before the broker starts,
// and at the start of every install) reads the journal. While the staged
// `zendra-desktop` still exists the install was not committed, and it
// rolls back: when the staged `zendra` is gone (step 4 was done) the backup
// is renamed over `zendra` (or, when there was no old one, `zendra` is
// removed) [BrokerRestored], the staged `zendra` is removed, the journal
// removed [JournalRemoved] and last the staged `zendra-desktop` with the
// other temporaries [Cleaned]. Once the staged `zendra-desktop` is gone the
// install was committed, and it finishes step 6. Every step can be done
// again after a kill with the same outcome, and the staged `zendra-desktop`,
// the mark of an uncommitted install, goes only after the journal, so the
// next start always ends with `zendra-desktop` and `zendra` of one release:
// the old pair before the commit, the new one after. A running
// `zendra-desktop` is the one whose file the commit put in place, so it
// always runs beside its own `zendra`. Leftovers without a journal (an
// install killed before step 3) are removed, as are those of the earlier
// updater, which used the fixed names ".zendra-desktop.update",
// ".zendra.update", ".zendra-desktop.previous", ".zendra.previous" and
// ".zendra-update-probe" and renamed `zendra-desktop` first: a staged
// ".zendra.update" without ".zendra-desktop.update" beside it is a
// committed half and is renamed over `zendra`.
//
// Thread-safety: blocking file work; callers run it off the asynchronous
// runtime. Calls on one folder exclude each other through `InstallLock`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "package.hpp"

namespace app::updater {

// The exclusive lock of one install folder. Letting go removes the lock
// file (while still holding it; a waiter that opened the old file sees that
// and opens the new one).
class InstallLock {
 public:
  // Fails with "another update is being installed" while another holds it,
  // and with a text that says so when the folder cannot be written.
  static common::Result<InstallLock> acquire(const std::filesystem::path& folder);

  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  ~InstallLock();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  InstallLock(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  std::filesystem::path folder_;
  int fd_ = -1;
};

// The downloaded package: a private file in the install folder without a
// name (see above), written as the download arrives and read back for the
// signature check and the install.
class PackageFile {
 public:
  static common::Result<PackageFile> create(const InstallLock& lock);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  ~PackageFile();

  common::Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  int descriptor() const { return fd_; }
  common::Result<void> read_at(std::uint64_t offset, std::span<char> out) const;
  // The package's BLAKE2b-512, read back from the file.
  common::Result<std::array<std::uint8_t, 64>> prehash() const;

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The points at which an install or a recovery calls its seam, each after
// the step it names (see above).
enum class InstallStep : std::uint8_t {
  DesktopStaged,
  BrokerStaged,
  BrokerBackedUp,
  Journaled,
  BrokerReplaced,
  DesktopReplaced,
  BackupRemoved,
  BrokerRestored,
  JournalRemoved,
  Cleaned,
};
std::string_view install_step_name(InstallStep step);

// Test seam: called after each step; returning false makes the next step
// fail as if the system had refused it.
using StepHook = std::function<bool(InstallStep step)>;

// The journal: four lines, each ended by "\n".
//   LINE  CONTENT
//   1     "zendra-update-journal 1"
//   2     "desktop " and the file name of the staged zendra-desktop
//   3     "broker " and the file name of the staged zendra
//   4     "backup " and the file name of the old zendra's backup, or "-"
//         when there was no old zendra
// Names are file names in the install folder: ".zendra-update." followed
// by letters, digits, '.', '-' and '_', at most 64 characters; a journal
// naming anything else is damaged, and nothing is done with it.
struct Journal {
  std::string desktop_staged;
  std::string broker_staged;
  std::string broker_backup;  // empty: there was no old zendra

  bool operator==(const Journal&) const = default;
};
std::string encode_journal(const Journal& journal);
common::Result<Journal> decode_journal(std::string_view text);

// Installs the entries of `package` into the lock's folder, after
// finishing or undoing an install that was interrupted there.
common::Result<void> install_package(const InstallLock& lock, const PackageFile& package, const PackageEntries& entries,
                                     const StepHook& hook = {});

// The version this process last installed into the lock's folder, or
// nullopt when it installed none there. The record is process-wide, one per
// folder (by its canonical path), and lasts as long as the process; it is
// read and written only while the folder's lock is held, so an install sees
// every one before it. `Updater::download_and_install` consults it before it
// downloads anything and records the version once the install is committed.
std::optional<std::string> installed_in_this_run(const InstallLock& lock);
void record_installed(const InstallLock& lock, std::string version);

enum class Recovery : std::uint8_t {
  NothingToDo,
  LeftoversRemoved,  // an install killed before its journal: its temporaries removed
  Completed,         // a committed install finished
  RolledBack,        // an install that was not committed undone
};

// Whether the folder holds anything of an interrupted install; a quick look
// that writes nothing.
bool has_install_leftovers(const std::filesystem::path& folder);

// Finishes or rolls back an interrupted install in the lock's folder.
common::Result<Recovery> recover_install(const InstallLock& lock, const StepHook& hook = {});

}  // namespace app::updater
