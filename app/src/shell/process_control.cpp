#include "process_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.hpp"

namespace app::shell {
namespace {

std::vector<std::string>& command_line() {
  static std::vector<std::string> line;
  return line;
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  auto& line = command_line();
  line.assign(argv, argv + argc);
}

const std::vector<std::string>& remembered_command_line() { return command_line(); }

void mark_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the descriptor table instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(dir);
}

common::Error restart_with(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  mark_descriptors_close_on_exec();
  ::execv(executable.c_str(), argv.data());
  return common::Error{std::string("Failed to restart application: ") + std::strerror(errno)};
}

common::Error restart_process() {
  auto exe = platform::own_executable_path();
  if (!exe) return common::Error{"Failed to restart application: " + exe.error().text()};
  // After an update renamed a new file over ours, the link names the old
  // image as deleted; the new file at the same path is the one to run.
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return restart_with(path, remembered_command_line());
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace app::shell
