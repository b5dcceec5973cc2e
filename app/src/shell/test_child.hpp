// Test helper: runs a function in a forked child with its standard output
// and standard error on a pipe (so stdout is fully buffered, as it is when
// the program's output is redirected), and reports how the child ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace app::shell::testing {

struct ChildOutcome {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string output;  // stdout and stderr, interleaved as written
};

inline ChildOutcome run_in_child(const std::function<void()>& body, const std::function<void(pid_t)>& parent = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    body();
    // The body was expected to end the process; returning is a failure.
    std::fflush(stdout);
    ::_exit(77);
  }
  ::close(fds[1]);
  if (parent) parent(pid);
  ChildOutcome outcome;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

}  // namespace app::shell::testing
