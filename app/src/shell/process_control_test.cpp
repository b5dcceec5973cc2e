#include "process_control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "test_child.hpp"

namespace app::shell {
namespace {

constexpr const char* kProbeEnv = "ZENDRA_SHELL_REEXEC_PROBE";

// When this binary is the re-executed image of the restart test below, it
// only reports whether the descriptor the restarting process held is still
// open, before any test (or anything else that might reuse the number) runs.
const bool kReexecProbe = [] {
  const char* probe = std::getenv(kProbeEnv);
  if (!probe) return false;
  int fd = std::atoi(std::getenv("ZENDRA_SHELL_REEXEC_FD"));
  bool open = ::fcntl(fd, F_GETFD) != -1;
  std::ofstream(probe) << (open ? "open" : "closed") << "\n";
  std::_Exit(0);
}();

// The restart runs our own executable again with the given arguments, and
// nothing of the old run (here a listening-socket stand-in without
// close-on-exec) stays open in the new one.
TEST(ProcessControl, RestartReexecutesWithArgumentsAndClosesDescriptors) {
  auto dir = std::filesystem::temp_directory_path() / ("zendra-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "probe";
  auto self = platform::own_executable_path();
  ASSERT_TRUE(self);
  auto outcome = testing::run_in_child([&] {
    int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ::setenv(kProbeEnv, marker.c_str(), 1);
    ::setenv("ZENDRA_SHELL_REEXEC_FD", std::to_string(inherited).c_str(), 1);
    common::Error failure = restart_with(self->string(), {self->string(), "--gtest_list_tests"});
    std::fprintf(stderr, "%s\n", failure.text().c_str());
  });
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  std::ifstream in(marker);
  std::string state;
  in >> state;
  EXPECT_EQ(state, "closed");
  std::filesystem::remove_all(dir);
}

TEST(ProcessControl, RestartOfAMissingExecutableFails) {
  common::Error failure = restart_with("/nonexistent/zendra-desktop", {"zendra-desktop"});
  EXPECT_EQ(failure.text(), "Failed to restart application: No such file or directory");
}

TEST(ProcessControl, RemembersTheCommandLine) {
  char a[] = "zendra-desktop";
  char b[] = "--automation";
  char* argv[] = {a, b, nullptr};
  remember_command_line(2, argv);
  EXPECT_EQ(remembered_command_line(), (std::vector<std::string>{"zendra-desktop", "--automation"}));
}

}  // namespace
}  // namespace app::shell
