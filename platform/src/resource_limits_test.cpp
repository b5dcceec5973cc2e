#include "platform/resource_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// In a child, so the test process keeps its own limits.
TEST(ResourceLimits, RaisesTheSoftDescriptorLimitToTheHard) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low{};
    if (::getrlimit(RLIMIT_NOFILE, &low) != 0 || low.rlim_max < 128) ::_exit(2);
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    auto raised = raise_descriptor_limit();
    rlimit now{};
    if (!raised || ::getrlimit(RLIMIT_NOFILE, &now) != 0) ::_exit(4);
    if (now.rlim_cur != low.rlim_max || *raised != now.rlim_cur) ::_exit(5);
    // Already at the hard limit: nothing to change, the same answer.
    auto again = raise_descriptor_limit();
    ::_exit(again && *again == now.rlim_cur ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform
