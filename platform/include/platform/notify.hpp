// Folder-change notification: inotify on a thread of its own.
//
// A `FolderNotifier` watches folders non-recursively (changes inside their
// subfolders are not reported) for these changes of their entries: created
// (IN_CREATE), renamed in (IN_MOVED_TO), written (IN_MODIFY), closed after
// writing (IN_CLOSE_WRITE), deleted (IN_DELETE) and renamed out
// (IN_MOVED_FROM); and for the kernel's queue overflow, after which changes
// were lost and a consumer should look at the folder afresh.
//
// A watch follows the folder's inode, not its path. So when the watched
// folder itself is deleted (IN_DELETE_SELF), moved or renamed (IN_MOVE_SELF)
// or its file system is unmounted (IN_UNMOUNT), the notifier reports that
// loss once, as a change of the folder, and then ends the watch: changes of
// entries that the kernel still reports for it (from the folder's new path,
// after a move) are dropped, since they would be named under the old path.
// The end of a watch that its owner did not ask for then follows as an
// error value. A folder at the same path again is watched by a new `watch`.
//
// Each change is handed to the callback, one call per change, on the
// notifier's own thread and in the kernel's order. The callback may block
// (the folder intake blocks while its bounded channel of 100 notifications is
// full), which holds back later changes; so whoever stops the notifier first
// unblocks its callback (closes that channel), then destroys the notifier.
// An error of the notifier itself (a failed read, a watched folder that went
// away) reaches the callback as an error value.
//
// Thread-safety: `watch` and `unwatch` may be called from any thread; the
// notifier is destroyed by its owner, never from inside its callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace platform {

// What happened, as precisely as inotify says it. The last three are
// changes of the watched folder itself, after which its watch has ended.
enum class NotifyChange : std::uint8_t {
  Created,
  MovedIn,
  Modified,
  ClosedWrite,
  Deleted,
  MovedOut,
  Overflow,
  FolderDeleted,
  FolderMoved,
  FolderUnmounted,
};

// The coarse kind of a change: create, modify, remove, access or other.
enum class NotifyKind : std::uint8_t { Create, Modify, Remove, Access, Other };

NotifyKind notify_kind(NotifyChange change);
std::string_view notify_change_name(NotifyChange change);

// The notifier's number for one watch (inotify's watch descriptor). Watching
// a folder that is watched already gives its watch again; a watch begun
// after the old one ended has another number.
using WatchId = int;

struct NotifyEvent {
  NotifyChange change;
  NotifyKind kind;
  // The entry's full path (watched folder joined with its name), the
  // folder's own path for a change of the folder itself; empty for an
  // overflow.
  std::vector<std::filesystem::path> paths;
  bool is_directory = false;
  // The watch that saw the change; -1 for an overflow, which concerns all.
  WatchId watch = -1;
};

struct NotifyError {
  std::string message;
  const std::string& text() const { return message; }
};

using NotifyCallback = std::function<void(common::Result<NotifyEvent, NotifyError>)>;

class FolderNotifier {
 public:
  // Starts the notifier's thread. Fails when inotify cannot be set up (the
  // per-user limit of instances, for example).
  static common::Result<std::unique_ptr<FolderNotifier>, NotifyError> create(NotifyCallback callback);

  ~FolderNotifier();
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // Watches `directory` (not its subfolders). Fails when it is not a folder
  // or cannot be watched.
  common::Result<WatchId, NotifyError> watch(const std::filesystem::path& directory);

  // Ends a watch: nothing more is reported of it, not even its end. An
  // ended or unknown watch is ignored.
  void unwatch(WatchId watch);

  // Ends the thread; the callback is not called again. Idempotent.
  void stop();

 private:
  FolderNotifier(int inotify_fd, int wake_fd, NotifyCallback callback);
  void run();
  void dispatch(const char* buffer, std::size_t length);

  int inotify_fd_;
  int wake_fd_;
  NotifyCallback callback_;
  std::atomic<bool> stopping_{false};
  struct Watched {
    std::filesystem::path folder;
    // False once the folder's loss was reported; the kernel's last events of
    // the watch are dropped then.
    bool live = true;
  };

  std::mutex mutex_;  // guards watched_
  std::map<WatchId, Watched> watched_;
  std::thread thread_;
};

}  // namespace platform
