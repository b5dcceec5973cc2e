// A small program that the process tests launch. It reports how it was
// started on one line of standard output and then waits to be ended:
//
//   report    pid=<pid> sid=<session> fds=<open descriptors> stdin=<target of fd 0>
//             blocked=<SigBlk> ignored=<SigIgn>
//   stubborn  the same, but it ignores SIGTERM first, so only SIGKILL ends it
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "report" && mode != "stubborn") return 2;
  std::string ignored = status_field("SigIgn");
  if (mode == "stubborn") signal(SIGTERM, SIG_IGN);

  char stdin_target[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
  if (n < 0) stdin_target[0] = '\0';
  std::printf("pid=%d sid=%d fds=%s stdin=%s blocked=%s ignored=%s\n", getpid(), getsid(0), open_fds().c_str(),
              stdin_target, status_field("SigBlk").c_str(), ignored.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
