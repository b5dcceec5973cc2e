// Folder-change notification: inotify on a thread of its own.
//
// A `FolderNotifier` watches folders non-recursively (changes inside their
// subfolders are not reported) for these changes of their entries: created
// (IN_CREATE), renamed in (IN_MOVED_TO), written (IN_MODIFY), closed after
// writing (IN_CLOSE_WRITE), deleted (IN_DELETE) and renamed out
// (IN_MOVED_FROM); and for the kernel's queue overflow, after which changes
// were lost and a consumer should look at the folder afresh.
//
// Each change is handed to the callback, one call per change, on the
// notifier's own thread and in the kernel's order. The callback may block
// (the folder intake blocks while its bounded channel of 100 notifications is
// full), which holds back later changes; so whoever stops the notifier first
// unblocks its callback (closes that channel), then destroys the notifier.
// An error of the notifier itself (a failed read, a watched folder that went
// away) reaches the callback as an error value.
//
// Thread-safety: `watch` may be called from any thread; the notifier is
// destroyed by its owner, never from inside its callback.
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

// What happened, as precisely as inotify says it.
enum class NotifyChange : std::uint8_t { Created, MovedIn, Modified, ClosedWrite, Deleted, MovedOut, Overflow };

// The coarse kind of a change: create, modify, remove, access or other.
enum class NotifyKind : std::uint8_t { Create, Modify, Remove, Access, Other };

NotifyKind notify_kind(NotifyChange change);
std::string_view notify_change_name(NotifyChange change);

struct NotifyEvent {
  NotifyChange change;
  NotifyKind kind;
  // The entry's full path (watched folder joined with its name); empty for
  // an overflow.
  std::vector<std::filesystem::path> paths;
  bool is_directory = false;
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
  common::Result<void, NotifyError> watch(const std::filesystem::path& directory);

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
  std::mutex mutex_;  // guards watched_
  std::map<int, std::filesystem::path> watched_;
  std::thread thread_;
};

}  // namespace platform
