// Detached processes, and finding and ending processes by executable path
// (see process.hpp).
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "close_on_exec.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

// Why an entry of this owner and mode on an executable's path lets someone
// other than us or root change what runs, or empty. A folder that others may
// write to is accepted with the sticky bit: then only the owner of an entry
// (or of the folder, or root) can rename or remove it, and the entry below
// is checked in turn.
std::string unsafe_owner_or_mode(const struct stat& st, bool folder) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "is owned by user " + std::to_string(st.st_uid) + ", neither us nor root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && (st.st_mode & S_ISVTX) != 0))
    return "is writable by group or others";
  return {};
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The forked child of a launch: it becomes a session leader, resets every
// signal to its default and the mask to empty, takes stdin from /dev/null,
// marks every descriptor above 2 close-on-exec and executes the checked
// file. The parent has other threads, so only async-signal-safe calls are
// made here; a failure is written to `report` as an errno.
[[noreturn]] void start_child(int exe, char* const* argv, int report) {
  // Descriptors 0 to 2 are about to be replaced or kept as they are.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (exe < 3) exe = ::fcntl(exe, F_DUPFD_CLOEXEC, 3);
  auto give_up = [report](int code) {
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  if (report < 0 || exe < 0) ::_exit(127);
  if (::setsid() < 0) give_up(errno);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  // SIGKILL, SIGSTOP and glibc's internal signals refuse; they need nothing.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &defaults, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) give_up(errno);
  if (null != 0) {
    if (::dup2(null, 0) < 0) give_up(errno);
    ::close(null);
  }
  if (int error = mark_descriptors_close_on_exec(); error != 0) give_up(error);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execveat(exe, "", argv, environ, AT_EMPTY_PATH);
  give_up(errno);
  ::_exit(127);  // not reached: give_up does not return
}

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

// What `/proc/PID/exe` shows for an executable whose file was unlinked or
// replaced since the process started.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool is_target(const std::vector<std::string>& targets, std::string_view path) {
  return std::find(targets.begin(), targets.end(), path) != targets.end();
}

// True when `pid` runs one of `targets`, or ran it from a file that has
// since been replaced or removed.
bool runs_target(pid_t pid, const std::vector<std::string>& targets) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  fs::path exe = fs::read_symlink(link, ec);
  if (ec) return false;  // gone, a zombie, a kernel thread, or not ours to read
  std::string_view shown = exe.native();
  if (is_target(targets, shown)) return true;
  if (!shown.ends_with(kDeletedSuffix)) return false;
  if (!is_target(targets, shown.substr(0, shown.size() - kDeletedSuffix.size()))) return false;
  // A file really named "{path} (deleted)" reads the same: it is not the
  // replaced executable, so the process runs it only if it is that file.
  struct stat running {};
  struct stat named {};
  if (::stat(link.c_str(), &running) != 0) return false;
  return ::lstat(exe.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino;
}

// True when `pid` is one of our user's processes running one of `targets`.
bool matches(pid_t pid, const std::vector<std::string>& targets) {
  if (!runs_target(pid, targets)) return false;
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

TrustedExecutable::TrustedExecutable(TrustedExecutable&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TrustedExecutable& TrustedExecutable::operator=(TrustedExecutable&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TrustedExecutable::~TrustedExecutable() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<TrustedExecutable> open_trusted_executable(const fs::path& exe) {
  auto refuse = [&exe](const std::string& why) { return fail("refusing to run '" + exe.string() + "': " + why); };
  auto system_error = [&exe](int code) { return fail("'" + exe.string() + "': " + std::strerror(code)); };
  std::error_code ec;
  fs::path absolute = exe.is_absolute() ? exe : fs::absolute(exe, ec);
  if (ec) return system_error(ec.value());
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path())
    if (!part.empty() && part != ".") names.push_back(part.string());
  if (names.empty()) return fail("'" + exe.string() + "' is not a regular file");

  // Each step opens one name below the folder checked before it, without
  // following a link, so no step can be redirected once it is checked.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return system_error(errno);
  fs::path walked = "/";  // the folder `folder` is, with no link on the way
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return system_error(errno);
    if (auto fault = unsafe_owner_or_mode(st, /*folder=*/true); !fault.empty())
      return refuse("the folder '" + walked.string() + "' " + fault);
    const std::string& name = names[i];
    UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return system_error(errno);
    if (::fstat(next.get(), &st) != 0) return system_error(errno);
    fs::path entry = name == ".." ? walked.parent_path() : walked / name;
    if (S_ISLNK(st.st_mode))
      return refuse(i + 1 == names.size() ? "it is a symbolic link" : "'" + entry.string() + "' is a symbolic link");
    if (i + 1 == names.size()) {
      if (!S_ISREG(st.st_mode)) return fail("'" + exe.string() + "' is not a regular file");
      if (auto fault = unsafe_owner_or_mode(st, /*folder=*/false); !fault.empty()) return refuse("it " + fault);
      return TrustedExecutable(next.release(), exe);
    }
    if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
    folder = std::move(next);
    walked = std::move(entry);
  }
}

common::Result<void> check_trusted_executable(const fs::path& exe) {
  ZENDRA_TRY(open_trusted_executable(exe));
  return common::ok();
}

common::Result<pid_t> launch_detached(const TrustedExecutable& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(exe.path().string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child writes its errno here when it cannot execute the file; the
  // pipe closes on a successful exec, so an empty read means it started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // Our signal handlers must not run in the child before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) start_child(exe.fd(), argv.data(), report_write.get());
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(std::strerror(fork_error));
  report_write = UniqueFd();

  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap(pid);
    return fail(std::strerror(child_error));
  }

  // The child is not tracked, but it is ours to reap: without this wait it
  // would stay a zombie until we exit.
  std::thread([pid] { reap(pid); }).detach();
  return pid;
}

common::Result<pid_t> launch_detached(const fs::path& exe, const std::vector<std::string>& args) {
  auto checked = open_trusted_executable(exe);
  if (!checked) return common::unexpected(std::move(checked).error());
  return launch_detached(*checked, args);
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
