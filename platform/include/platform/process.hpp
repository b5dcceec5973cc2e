// Detached processes, and finding and ending processes by executable path.
//
// `launch_detached` starts a program that outlives us: it runs in a session
// of its own, with an empty signal mask and default signal dispositions,
// stdin from /dev/null, and no descriptor of ours above 2 (so sockets and
// database files opened by this process never leak into it). No shell is
// involved; the arguments reach the program as given. A small reaper thread
// waits for the child, so it never lingers as a zombie of ours.
//
// Executables are checked before they are started, and what starts is the
// file that was checked. `open_trusted_executable` walks the path from the
// root with `openat`, never following a symbolic link (one anywhere on the
// path is refused), and requires every folder on it to be owned by root or
// us and writable by no one else, and the file to be a regular file owned by
// root or us and writable by no one else: whoever could change any of them
// could run code as us. A folder that others may write to but whose sticky
// bit is set (/tmp) is accepted: there nobody but its owner, root and an
// entry's owner can rename or remove that entry, and the entry below it is
// checked in turn, so an entry another user made there is refused. The walk
// ends with the file held open (`O_PATH`), and the launch executes that
// descriptor (`execveat` with `AT_EMPTY_PATH` in a forked child), so the file
// cannot be swapped between the check and the start.
//
// `end_processes_by_exe` ends only processes of our own user whose
// executable (`/proc/PID/exe`) is one of the given paths, and never this
// process: SIGTERM first, SIGKILL to those still alive after the grace
// period, then it waits for them to exit. A process started from a file that
// has since been replaced (an update renames the new file over the old one)
// shows its executable as "{path} (deleted)"; it matches as well, unless a
// real file of that name is what it runs. Each process is held through a
// pidfd while it is signalled, so a recycled process id cannot make us signal
// a stranger.
//
// Thread-safety: all functions may be called from any thread. They block:
// callers on an asynchronous runtime run them on its blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace platform {

// An executable that passed the checks above, held open for its launch.
// Move-only; it closes its descriptor when destroyed.
class TrustedExecutable {
 public:
  TrustedExecutable(TrustedExecutable&& other) noexcept;
  TrustedExecutable& operator=(TrustedExecutable&& other) noexcept;
  TrustedExecutable(const TrustedExecutable&) = delete;
  TrustedExecutable& operator=(const TrustedExecutable&) = delete;
  ~TrustedExecutable();

  // The path as it was given (argv[0] of the launch).
  const std::filesystem::path& path() const { return path_; }
  // An `O_PATH` descriptor of the checked file.
  int fd() const { return fd_; }

 private:
  friend common::Result<TrustedExecutable> open_trusted_executable(const std::filesystem::path& exe);
  TrustedExecutable(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The checked file, or a text saying why `exe` must not be run: missing
// ("'{exe}': No such file or directory"), a symbolic link on the path, a
// folder on it owned by another user or writable by others without the
// sticky bit (the text names that folder), or the file itself not a regular
// file, owned by another user or writable by group or others.
common::Result<TrustedExecutable> open_trusted_executable(const std::filesystem::path& exe);

// The same check, without keeping the file open.
common::Result<void> check_trusted_executable(const std::filesystem::path& exe);

// Starts the checked file with `args` (argv[1] onwards; argv[0] is its path)
// detached. Returns the child's process id, or the system's error text.
common::Result<pid_t> launch_detached(const TrustedExecutable& exe, const std::vector<std::string>& args = {});

// Opens `exe` with open_trusted_executable and starts it. The error text is
// the refusal or the system's error text.
common::Result<pid_t> launch_detached(const std::filesystem::path& exe, const std::vector<std::string>& args = {});

// The process ids of our user's processes, other than this one, whose
// executable is one of `exes`, or was before the file was replaced. Paths
// that do not exist are skipped; the others are compared in their canonical
// form.
std::vector<pid_t> find_processes_by_exe(const std::vector<std::filesystem::path>& exes);

struct EndReport {
  std::vector<pid_t> found;       // matched processes
  std::vector<pid_t> terminated;  // ended after SIGTERM within the grace period
  std::vector<pid_t> killed;      // needed SIGKILL and then ended
  std::vector<pid_t> survivors;   // still alive when we stopped waiting
};

// Ends the processes that find_processes_by_exe reports. After SIGKILL it
// waits at most `kill_wait` more.
EndReport end_processes_by_exe(const std::vector<std::filesystem::path>& exes, std::chrono::milliseconds grace,
                               std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

// The path of this process's own executable.
common::Result<std::filesystem::path> own_executable_path();

}  // namespace platform
