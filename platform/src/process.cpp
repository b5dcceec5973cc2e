// Detached processes, and finding and ending processes by executable path
// (see process.hpp).
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

// Owns a posix_spawn attribute or file-action object for the scope.
struct SpawnSettings {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSettings() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// A small file of /proc, read with plain system calls: a process that ends
// while we read gives a read error (ESRCH), which must end the read quietly.
std::string read_proc_file(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The real and effective user ids from /proc/PID/status.
std::optional<std::pair<uid_t, uid_t>> process_uids(pid_t pid) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return std::pair{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
    return std::nullopt;
  }
  return std::nullopt;
}

// True when `pid` is one of our user's processes running one of `targets`.
bool matches(pid_t pid, const std::vector<std::string>& targets) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;  // gone, a zombie, a kernel thread, or not ours to read
  if (std::find(targets.begin(), targets.end(), exe.string()) == targets.end()) return false;
  auto uids = process_uids(pid);
  return uids && uids->first == ::getuid() && uids->second == ::geteuid();
}

std::vector<std::string> canonical_targets(const std::vector<fs::path>& exes) {
  std::vector<std::string> targets;
  for (const auto& exe : exes) {
    std::error_code ec;
    fs::path real = fs::canonical(exe, ec);
    if (!ec) targets.push_back(real.string());
  }
  return targets;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Waits until `deadline` for the processes behind `fds` to exit. Moves the
// ended ones' pids to `ended` and returns the descriptors still alive.
std::vector<std::pair<pid_t, int>> wait_for_exit(std::vector<std::pair<pid_t, int>> alive, Clock::time_point deadline,
                                                 std::vector<pid_t>& ended) {
  while (!alive.empty()) {
    std::vector<pollfd> polls;
    for (const auto& [pid, fd] : alive) polls.push_back(pollfd{fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int ready = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    std::vector<std::pair<pid_t, int>> still;
    for (std::size_t i = 0; i < alive.size(); ++i) {
      if (ready > 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ended.push_back(alive[i].first);
        ::close(alive[i].second);
      } else {
        still.push_back(alive[i]);
      }
    }
    alive = std::move(still);
    if (ready <= 0 && Clock::now() >= deadline) break;
  }
  return alive;
}

}  // namespace

common::Result<void> check_trusted_executable(const fs::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return fail("'" + exe.string() + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("'" + exe.string() + "' is not a regular file");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("refusing to run '" + exe.string() + "': it is writable by group or others");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("refusing to run '" + exe.string() + "': it is owned by user " + std::to_string(st.st_uid) +
                ", neither us nor root");
  return common::ok();
}

common::Result<pid_t> launch_detached(const fs::path& exe, const std::vector<std::string>& args) {
  ZENDRA_TRY(check_trusted_executable(exe));

  SpawnSettings s;
  if (int err = posix_spawnattr_init(&s.attr); err != 0) return fail(std::strerror(err));
  s.attr_ok = true;
  if (int err = posix_spawn_file_actions_init(&s.actions); err != 0) return fail(std::strerror(err));
  s.actions_ok = true;

  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  int err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnattr_setsigmask(&s.attr, &empty);
  // Signals we ignore (a desktop shell ignores SIGPIPE, say) must not stay
  // ignored in the broker.
  if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (err == 0) err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (err != 0) return fail(std::strerror(err));

  std::vector<std::string> argv_text;
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  err = posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (err != 0) return fail(std::strerror(err));

  // The child is not tracked, but it is ours to reap: without this wait it
  // would stay a zombie until we exit.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

std::vector<pid_t> find_processes_by_exe(const std::vector<fs::path>& exes) {
  std::vector<pid_t> found;
  auto targets = canonical_targets(exes);
  if (targets.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (matches(static_cast<pid_t>(pid), targets)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}

EndReport end_processes_by_exe(const std::vector<fs::path>& exes, std::chrono::milliseconds grace,
                               std::chrono::milliseconds kill_wait) {
  EndReport report;
  auto targets = canonical_targets(exes);
  std::vector<std::pair<pid_t, int>> held;
  for (pid_t pid : find_processes_by_exe(exes)) {
    int fd = pidfd_open(pid);
    if (fd < 0) continue;  // ended before we could hold it
    // The id may have been recycled between the scan and the open; now that
    // the descriptor pins the process, check again that it is the one we want.
    if (!matches(pid, targets)) {
      ::close(fd);
      continue;
    }
    report.found.push_back(pid);
    if (pidfd_send_signal(fd, SIGTERM) != 0 && errno == ESRCH) {
      report.terminated.push_back(pid);
      ::close(fd);
      continue;
    }
    held.emplace_back(pid, fd);
  }

  auto alive = wait_for_exit(std::move(held), Clock::now() + grace, report.terminated);
  for (const auto& [pid, fd] : alive) (void)pidfd_send_signal(fd, SIGKILL);
  alive = wait_for_exit(std::move(alive), Clock::now() + kill_wait, report.killed);
  for (const auto& [pid, fd] : alive) {
    report.survivors.push_back(pid);
    ::close(fd);
  }
  return report;
}

common::Result<fs::path> own_executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot read /proc/self/exe: " + ec.message());
  return self;
}

}  // namespace platform
