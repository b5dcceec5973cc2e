#include "platform/notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events that say the watched folder itself is gone from its path (the
// kernel reports IN_UNMOUNT whatever the mask).
constexpr std::uint32_t kFolderLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string errno_text(int error) { return std::strerror(error); }

// The changes one event's mask reports, in the order they happened. A
// single event normally carries one of them.
std::vector<NotifyChange> changes_of(std::uint32_t mask) {
  std::vector<NotifyChange> out;
  if (mask & IN_CREATE) out.push_back(NotifyChange::Created);
  if (mask & IN_MOVED_TO) out.push_back(NotifyChange::MovedIn);
  if (mask & IN_MODIFY) out.push_back(NotifyChange::Modified);
  if (mask & IN_CLOSE_WRITE) out.push_back(NotifyChange::ClosedWrite);
  if (mask & IN_MOVED_FROM) out.push_back(NotifyChange::MovedOut);
  if (mask & IN_DELETE) out.push_back(NotifyChange::Deleted);
  return out;
}

NotifyChange folder_change_of(std::uint32_t mask) {
  if (mask & IN_UNMOUNT) return NotifyChange::FolderUnmounted;
  if (mask & IN_MOVE_SELF) return NotifyChange::FolderMoved;
  return NotifyChange::FolderDeleted;
}

}  // namespace

NotifyKind notify_kind(NotifyChange change) {
  switch (change) {
    case NotifyChange::Created:
    case NotifyChange::MovedIn: return NotifyKind::Create;
    case NotifyChange::Modified: return NotifyKind::Modify;
    case NotifyChange::ClosedWrite: return NotifyKind::Access;
    case NotifyChange::Deleted:
    case NotifyChange::MovedOut: return NotifyKind::Remove;
    case NotifyChange::Overflow:
    case NotifyChange::FolderDeleted:
    case NotifyChange::FolderMoved:
    case NotifyChange::FolderUnmounted: return NotifyKind::Other;
  }
  return NotifyKind::Other;
}

std::string_view notify_change_name(NotifyChange change) {
  switch (change) {
    case NotifyChange::Created: return "created";
    case NotifyChange::MovedIn: return "moved in";
    case NotifyChange::Modified: return "modified";
    case NotifyChange::ClosedWrite: return "closed after writing";
    case NotifyChange::Deleted: return "deleted";
    case NotifyChange::MovedOut: return "moved out";
    case NotifyChange::Overflow: return "overflow";
    case NotifyChange::FolderDeleted: return "folder deleted";
    case NotifyChange::FolderMoved: return "folder moved";
    case NotifyChange::FolderUnmounted: return "folder unmounted";
  }
  return "unknown";
}

common::Result<std::unique_ptr<FolderNotifier>, NotifyError> FolderNotifier::create(NotifyCallback callback) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return common::unexpected(NotifyError{"Failed to start folder notification: " + errno_text(errno)});
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int error = errno;
    ::close(inotify_fd);
    return common::unexpected(NotifyError{"Failed to start folder notification: " + errno_text(error)});
  }
  std::unique_ptr<FolderNotifier> notifier(new FolderNotifier(inotify_fd, wake_fd, std::move(callback)));
  notifier->thread_ = std::thread([raw = notifier.get()] { raw->run(); });
  return notifier;
}

FolderNotifier::FolderNotifier(int inotify_fd, int wake_fd, NotifyCallback callback)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

FolderNotifier::~FolderNotifier() {
  stop();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void FolderNotifier::stop() {
  if (!stopping_.exchange(true)) {
    std::uint64_t one = 1;
    // A failed write leaves the counter already non-zero, which wakes the thread just as well.
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

common::Result<WatchId, NotifyError> FolderNotifier::watch(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  // Added under the lock, so that the thread finds the folder of the
  // watch's first event.
  int wd = ::inotify_add_watch(inotify_fd_, directory.c_str(), kWatchMask);
  if (wd < 0) {
    return common::unexpected(NotifyError{"Failed to watch " + directory.string() + ": " + errno_text(errno)});
  }
  watched_[wd] = Watched{directory};
  return wd;
}

void FolderNotifier::unwatch(WatchId watch) {
  std::lock_guard lock(mutex_);
  auto found = watched_.find(watch);
  if (found == watched_.end()) return;
  // Removing the mark ends the watch at once; the kernel's IN_IGNORED for it
  // then finds no entry and is dropped.
  if (found->second.live) (void)::inotify_rm_watch(inotify_fd_, watch);
  watched_.erase(found);
}

void FolderNotifier::run() {
  // Aligned for inotify_event; large enough for many events per read.
  alignas(inotify_event) char buffer[64 * 1024];
  while (!stopping_.load()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      callback_(common::unexpected(NotifyError{"Folder notification failed: " + errno_text(errno)}));
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      callback_(common::unexpected(NotifyError{"Folder notification failed: " + errno_text(errno)}));
      return;
    }
    dispatch(buffer, static_cast<std::size_t>(length));
  }
}

void FolderNotifier::dispatch(const char* buffer, std::size_t length) {
  std::size_t offset = 0;
  // The kernel hands whole events only; the length checks still keep a
  // short read from being taken for one.
  while (offset + sizeof(inotify_event) <= length && !stopping_.load()) {
    inotify_event header;
    std::memcpy(&header, buffer + offset, sizeof header);
    std::size_t size = sizeof(inotify_event) + header.len;
    if (offset + size > length) break;
    const char* name = buffer + offset + sizeof(inotify_event);
    offset += size;

    if (header.mask & IN_Q_OVERFLOW) {
      callback_(NotifyEvent{NotifyChange::Overflow, NotifyKind::Other, {}, false});
      continue;
    }
    std::filesystem::path folder;
    bool live = false;
    {
      std::lock_guard lock(mutex_);
      auto found = watched_.find(header.wd);
      if (found == watched_.end()) continue;
      folder = found->second.folder;
      live = found->second.live;
      if (header.mask & IN_IGNORED) {
        watched_.erase(found);
      } else if (live && (header.mask & kFolderLost)) {
        // A folder moved elsewhere is still watched by the kernel, and its
        // entries would be reported under the old path: the watch ends here.
        found->second.live = false;
        (void)::inotify_rm_watch(inotify_fd_, header.wd);
      }
    }
    if (header.mask & IN_IGNORED) {
      callback_(common::unexpected(NotifyError{"Watched folder " + folder.string() + " went away"}));
      continue;
    }
    if (!live) continue;
    if (header.mask & kFolderLost) {
      const auto change = folder_change_of(header.mask);
      callback_(NotifyEvent{change, notify_kind(change), {folder}, true, header.wd});
      continue;
    }
    std::string entry(name, ::strnlen(name, header.len));
    auto path = entry.empty() ? folder : folder / entry;
    for (auto change : changes_of(header.mask)) {
      callback_(NotifyEvent{change, notify_kind(change), {path}, (header.mask & IN_ISDIR) != 0, header.wd});
    }
  }
}

}  // namespace platform
