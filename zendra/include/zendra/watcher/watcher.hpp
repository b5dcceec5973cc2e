// The folder intake.
//
// `FileWatcher` watches one folder (not its subfolders). Every file there
// whose extension is "hl7" in any letter case is read, parsed, enqueued with
// priority Normal and source File ("file:" and its path), and then moved
// into the subfolder "processed", or into "failed" when reading, parsing or
// enqueueing failed.
//
// Which files are taken in, and when:
// - a file closed after writing (IN_CLOSE_WRITE) or renamed into the folder
//   (IN_MOVED_TO), so a file is read once its writer is done, never half
//   written (a plain create or modify event does not start a read);
// - an entry created in the folder that is not a regular file (a symbolic
//   link, a FIFO), so that it is moved to "failed" rather than left behind;
// - every such file already in the folder when the watch starts, again
//   after the kernel reported that it dropped events, and when the folder is
//   watched again after it went away (see below).
// A path is handled by one task at a time: events for a path already being
// handled make that task look at the path once more when it is done, and a
// path that is gone by then (moved already) is skipped without a log.
//
// Reading is safe against what another local user may put in the folder:
// only regular files are read, opened without following a symbolic link
// and without blocking on a FIFO, and at most `max_file_size` bytes (64 MiB,
// as for an MLLP frame). A move never replaces a file of the same name in
// "processed" or "failed": the moved file gets a suffix ("x-1.hl7", ...).
//
// While the store fails (a full disk, a database being reopened) a file is
// neither moved nor given up: it stays in the watched folder, and the folder
// is looked at again after a pause (doubling from `store_retry` up to 30 s)
// until the store takes it. Only a file that cannot be read or parsed goes
// to "failed". Both subfolders are made 0700: they hold patient data.
//
// The folder may go away while it is watched: removed, moved or renamed,
// replaced by another folder at its path, or gone with its file system. The
// watcher notices (through the notifier's report, and by comparing the
// device and inode that the path names with the watched folder's once every
// `FolderUpkeep::check`, two such looks in a row for a folder replaced
// without a report), logs it once at error ("Stopped watching directory
// {dir}: {cause}") and drops the old watch, so that a folder moved elsewhere
// gives nothing more under the old name. It then looks at the path at the
// same pace: a folder there is watched again; a missing one is made again
// (0700, with "processed" and "failed") once it has been missing for
// `remake_after` and its parent exists. The return is logged at info
// ("Watching directory again: {dir}") and the files already there are taken
// in as at the start, the watch set up first. While it cannot watch, it
// says so at warn at most once per `reminder` ("Still not watching
// directory {dir}: {reason}"). The rest of the broker is not affected.
//
// A file name that is not UTF-8 (Linux allows any bytes) is stored and
// logged in an escaped form that says which bytes it held ("\\xFF"), so the
// record always decodes.
//
// Memory: a file of `kLargeMessage` bytes (1 MiB) or more is a large
// message, under the same budget and gate as the MLLP intake's
// (zendra/memory.hpp). Before it is read it waits, as a coroutine holding no
// thread, until it holds the gate (large messages are taken in one at a
// time, from files and frames alike) and the memory its text and its store
// will hold: the file's size, from fstat of the opened file (the parse
// keeps the lines in the text's own buffer), and the database page of its
// store. The read takes no more than that size; a file that has grown since
// is looked at again and charged anew. Smaller files are read at once and
// never wait behind a large one; a file larger than the whole budget goes
// in once nothing else holds any of it. A stop ends the wait, and the file
// stays in the folder, to be taken in at the next start. So the files
// dispatched at once (the start's scan, a burst of renames) hold at most
// one large file's worth between them, beside what smaller files hold.
//
// File reads, moves and queue calls block, so they run on the runtime's
// blocking pool and are awaited. File tasks are tracked by the watcher's
// `TaskTracker`, so a stop can wait for every holder of the queue.
//
// Log events have the target "zendra::watcher".
//
// Thread-safety: the watcher is shared by reference count between its run
// task and its file tasks; its set of paths in flight and the state of its
// watch are guarded by one lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/notify.hpp"
#include "zendra/config.hpp"
#include "zendra/memory.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/runtime.hpp"

namespace zendra::watcher {

namespace asio = boost::asio;

// The largest file the intake reads.
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{64} * 1024 * 1024;
// The capacity of the channel from the notifier's thread.
inline constexpr std::size_t kEventChannelCapacity = 100;

using EventChannel = runtime::Channel<platform::NotifyEvent>;

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  // `memory` is the memory of large messages, which the host shares with
  // the MLLP intake and the workers; without one the watcher makes its own
  // of the default budget.
  FileWatcher(std::optional<std::filesystem::path> directory, std::shared_ptr<MessageQueue> queue,
              runtime::TaskTracker tracker = runtime::TaskTracker(), std::uint64_t max_file_size = kMaxFileSize,
              std::shared_ptr<MessageMemory> memory = nullptr);

  // Stores one parsed file (the message and its source details); the
  // record's id. The default is the queue's enqueue with priority Normal.
  using StoreFile = std::function<common::Result<common::Uuid>(MessageText, std::string details)>;
  // For tests: another store step and a shorter first pause after a store
  // failure. Call before `run`.
  void set_store_for_test(StoreFile store, std::chrono::nanoseconds first_retry);

  // How the watcher looks after its folder: every `check` it compares what
  // the path names with the watched folder, or, while it cannot watch, tries
  // again; a missing folder is made again once it has been missing for
  // `remake_after`, so that whoever removed it may make it first; and the
  // log repeats that it cannot watch at most once per `reminder`.
  struct FolderUpkeep {
    std::chrono::nanoseconds check = std::chrono::seconds(1);
    std::chrono::nanoseconds remake_after = std::chrono::seconds(1);
    std::chrono::nanoseconds reminder = std::chrono::minutes(1);
  };
  // For tests: shorter times. Call before `run`.
  void set_folder_upkeep_for_test(FolderUpkeep upkeep) { upkeep_ = upkeep; }

  static std::shared_ptr<FileWatcher> create(const WatcherConfig& config, std::shared_ptr<MessageQueue> queue,
                                             runtime::TaskTracker tracker = runtime::TaskTracker(),
                                             std::shared_ptr<MessageMemory> memory = nullptr);

  // Watches until `stop` fires, then returns success. Fails with "Watch
  // directory not configured", or with the error of creating "processed"
  // and "failed" or of setting up the notifier. A folder that goes away
  // later does not end the run: it is watched again when it can be.
  static asio::awaitable<common::Result<void>> run(std::shared_ptr<FileWatcher> watcher, runtime::StopSignal stop);

  // Handles one file: read, parse, enqueue, move.
  static asio::awaitable<void> process_file(std::shared_ptr<FileWatcher> watcher, std::filesystem::path path);

  // True when the last component's extension is "hl7" in any letter case.
  // A name without a point, or whose only point is its first character, has
  // no extension.
  static bool is_hl7_file(const std::filesystem::path& path);

  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  const runtime::TaskTracker& tracker() const { return tracker_; }

 private:
  // Starts a file task for `path` unless one is already running for it.
  void dispatch(const asio::any_io_executor& executor, const std::filesystem::path& path);
  static asio::awaitable<void> file_task(std::shared_ptr<FileWatcher> watcher, std::filesystem::path path);
  // Every entry of the folder that the intake takes in.
  std::vector<std::filesystem::path> scan() const;

  // Which folder a path names: two folders made one after the other at one
  // path differ in these.
  struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
  };
  // Which folder `path` names, following links as the watch does.
  static common::Result<FolderIdentity> identity_of(const std::filesystem::path& path);
  struct ActiveWatch {
    platform::WatchId watch = -1;
    FolderIdentity identity;
  };
  // Watches the folder, knowing which folder the watch is on. Blocks.
  common::Result<ActiveWatch> watch_folder(platform::FolderNotifier& notifier) const;
  // Makes a missing folder again (when allowed and its parent exists) and its
  // subfolders, then watches it. Blocks.
  common::Result<ActiveWatch> watch_again(platform::FolderNotifier& notifier, bool may_make) const;
  // Why the path no longer names the watched folder; none while it does.
  std::optional<std::string> departure(const FolderIdentity& watched) const;
  // Marks `watch` lost and logs `cause`, when it is the folder's watch;
  // false when it is not (an older watch, or lost already).
  bool lose(platform::WatchId watch, const std::string& cause);
  // One look after the folder (see `FolderUpkeep`); the files to take in
  // once the folder is watched again. Blocks.
  std::vector<std::filesystem::path> look_after_folder(platform::FolderNotifier& notifier);

  static asio::awaitable<void> read_events(std::shared_ptr<FileWatcher> watcher, EventChannel channel,
                                           runtime::StopSignal stop);
  static asio::awaitable<void> keep_watching(std::shared_ptr<FileWatcher> watcher,
                                             std::shared_ptr<platform::FolderNotifier> notifier,
                                             runtime::StopSignal stop);

  // After a store failure: looks at the folder again once the pause is over
  // (one such task at a time).
  void schedule_store_retry(const asio::any_io_executor& executor);
  static asio::awaitable<void> store_retry_task(std::shared_ptr<FileWatcher> watcher, std::chrono::nanoseconds pause);

  std::optional<std::filesystem::path> directory_;
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<MessageMemory> memory_;
  StoreFile store_;
  runtime::StopSignal stop_;
  bool retry_scheduled_ = false;  // guarded by mutex_
  std::chrono::nanoseconds first_retry_ = std::chrono::seconds(1);
  std::chrono::nanoseconds next_retry_ = std::chrono::seconds(1);  // guarded by mutex_
  runtime::TaskTracker tracker_;
  std::uint64_t max_file_size_;
  FolderUpkeep upkeep_;
  std::mutex mutex_;
  // The folder's watch; none while the folder cannot be watched.
  std::optional<ActiveWatch> watching_;                  // guarded by mutex_
  std::chrono::steady_clock::time_point lost_at_;        // guarded by mutex_
  std::chrono::steady_clock::time_point last_reminder_;  // guarded by mutex_
  // The last look found the path naming another folder. Used by the upkeep
  // task alone, one look after the other.
  bool departed_ = false;
  // Paths with a running task; true when another event arrived meanwhile.
  std::map<std::filesystem::path, bool> in_flight_;
};

// The notifier's callback: sends a notification into the channel, waiting
// while it is full; drops it when the watcher side has gone, and drops the
// notifier's own errors without a log. Runs on the notifier's thread.
void forward_watch_event(const EventChannel& channel,
                         common::Result<platform::NotifyEvent, platform::NotifyError> event);

// Reads a whole file as UTF-8 text: a regular file only, opened without
// following a symbolic link or blocking on a FIFO, of at most `max_size`
// bytes.
common::Result<std::string> read_hl7_file(const std::filesystem::path& path, std::uint64_t max_size);

// Moves `path` into `folder` under its own name, or, when that name is
// taken, under "{stem}-{n}{extension}" with the smallest free n: an
// existing file is never replaced. The new path.
common::Result<std::filesystem::path> move_without_replacing(const std::filesystem::path& path,
                                                             const std::filesystem::path& folder);

}  // namespace zendra::watcher
