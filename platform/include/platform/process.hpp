// Detached processes, and finding and ending processes by executable path.
//
// `launch_detached` starts a program that outlives us: it runs in a session
// of its own, with an empty signal mask and default signal dispositions,
// stdin from /dev/null, and no descriptor of ours above 2 (so sockets and
// database files opened by this process never leak into it). No shell is
// involved; the arguments reach the program as given. A small reaper thread
// waits for the child, so it never lingers as a zombie of ours.
//
// `end_processes_by_exe` ends only processes of our own user whose
// executable (`/proc/PID/exe`) is exactly one of the given paths, and never
// this process: SIGTERM first, SIGKILL to those still alive after the grace
// period, then it waits for them to exit. Each process is held through a
// pidfd while it is signalled, so a recycled process id cannot make us signal
// a stranger.
//
// Executables are checked before they are started: one that is writable by
// group or others, or owned by a user other than us or root, is refused,
// because whoever can change it could run code as us.
//
// Thread-safety: all functions may be called from any thread. They block:
// callers on an asynchronous runtime run them on its blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

// Success, or a text saying why `exe` must not be run (missing, not a
// regular file, not executable, writable by group or others, owned by
// another user).
common::Result<void> check_trusted_executable(const std::filesystem::path& exe);

// Starts `exe` with `args` (argv[1] onwards; argv[0] is the path) detached,
// after check_trusted_executable. Returns the child's process id. The error
// text is the refusal or the system's error text.
common::Result<pid_t> launch_detached(const std::filesystem::path& exe, const std::vector<std::string>& args = {});

// The process ids of our user's processes, other than this one, whose
// executable is exactly one of `exes`. Paths that do not exist are skipped;
// the others are compared in their canonical form.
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
