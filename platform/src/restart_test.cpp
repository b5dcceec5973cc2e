#include "platform/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "platform/testing/forbid_close_range.hpp"
#include "platform/testing/test_support.hpp"

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr const char* kProbeEnv = "ZENDRA_RESTART_PROBE";
constexpr const char* kProbeFdEnv = "ZENDRA_RESTART_PROBE_FD";

// When this binary is the re-executed image of a restart test below, it
// only reports whether the descriptor the restarting process held is still
// open, and the arguments it was given, before any test (or anything else
// that might reuse the number) runs.
const bool kReexecProbe = [] {
  const char* probe = std::getenv(kProbeEnv);
  if (!probe) return false;
  int fd = std::atoi(std::getenv(kProbeFdEnv));
  // Asked before the report is opened, which may take the same number.
  const bool open = ::fcntl(fd, F_GETFD) != -1;
  {
    std::ofstream out(probe);
    out << (open ? "open" : "closed") << "\n";
    for (const auto& arg : own_arguments()) out << arg << "\n";
  }
  std::_Exit(0);
}();

// The restart runs the given executable with this run's arguments (argv[0]
// replaced by its path), and nothing of the old run (here a descriptor
// opened without close-on-exec, as a listening socket might be) stays open
// in the new one, with close_range and without it.
TEST(Restart, RunsTheExecutableWithOurArgumentsAndClosesEveryDescriptor) {
  auto self = own_executable_path();
  ASSERT_TRUE(self);
  std::vector<std::string> expected = own_arguments();
  ASSERT_FALSE(expected.empty());
  expected[0] = self->string();
  for (bool without_close_range : {false, true}) {
    SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
    testing::TempDir dir;
    fs::path report = dir.path() / "probe";
    pid_t pid = ::fork();
    if (pid == 0) {
      if (without_close_range && (!testing::forbid_close_range() || ::syscall(SYS_close_range, 3U, 3U, 0U) == 0))
        ::_exit(3);
      int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
      ::setenv(kProbeEnv, report.c_str(), 1);
      ::setenv(kProbeFdEnv, std::to_string(inherited).c_str(), 1);
      common::Error failure = restart_as(*self);
      std::fprintf(stderr, "%s\n", failure.text().c_str());
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(report);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "closed");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
  }
}

TEST(Restart, AnExecutableThatCannotRunIsTheSystemsReason) {
  EXPECT_EQ(exec_in_place("/nonexistent/zendra-desktop", {"zendra-desktop"}).text(), "No such file or directory");
  testing::TempDir dir;
  fs::path text = dir.path() / "notes";
  std::ofstream(text) << "not a program\n";
  EXPECT_EQ(restart_as(text).text(), "Permission denied");
}

}  // namespace
}  // namespace platform
