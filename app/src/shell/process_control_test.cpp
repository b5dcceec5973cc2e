#include "process_control.hpp"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

// The restart itself (arguments, descriptors, kernels without close_range)
// is platform's and tested there; the shell words its failure.
TEST(ProcessControl, RestartOfAMissingExecutableFails) {
  common::Error failure = restart_into("/nonexistent/zendra-desktop");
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
