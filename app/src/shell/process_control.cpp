#include "process_control.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/log.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"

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

common::Error restart_into(const std::filesystem::path& executable) {
  return common::Error{"Failed to restart application: " + platform::restart_as(executable).text()};
}

common::Error restart_process() {
  auto exe = platform::own_executable_path();
  if (!exe) return common::Error{"Failed to restart application: " + exe.error().text()};
  // After an update renamed a new file over ours, the link names the old
  // image as deleted; the new file at the same path is the one to run.
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return restart_into(path);
}

void exit_process(int code) {
  common::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace app::shell
