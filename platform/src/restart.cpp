// Restarting this process in place (see restart.hpp).
#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "close_on_exec.hpp"
#include "common/log.hpp"

namespace platform {

std::vector<std::string> own_arguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL, the last one included.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

common::Error exec_in_place(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  common::log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The restart does not hang on the marking: where even the walk cannot
  // run (no /proc), the exec goes ahead, as it always has.
  (void)mark_descriptors_close_on_exec();
  ::execv(executable.c_str(), argv.data());
  return common::Error{std::strerror(errno)};
}

common::Error restart_as(const std::filesystem::path& executable) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(executable.string());
  args[0] = executable.string();
  return exec_in_place(executable, args);
}

}  // namespace platform
