// The lines on standard error: their format, that every end of the process
// gets the last ones out, and that many threads and a stalled reader lose
// none. Each case runs in a forked child whose standard error is a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/invariant.hpp"
#include "common/log.hpp"

namespace common::log {
namespace {

struct Child {
  std::string output;
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// What a child runs, by name. A child is this test program run again with
// ZENDRA_LOG_CHILD naming its body, which runs before the tests would: a
// fresh process, as the programs are (a forked child writes its lines
// without the writer thread).
std::map<std::string, void (*)()>& child_bodies() {
  static std::map<std::string, void (*)()> bodies;
  return bodies;
}

struct ChildBody {
  ChildBody(const char* name, void (*body)()) { child_bodies()[name] = body; }
};

// Reads the child's standard error until it ends and waits for it.
// `on_output` sees the output read so far and may act on the child.
Child collect(pid_t pid, int read_end, const std::function<void(pid_t, const std::string&)>& on_output) {
  Child child;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(read_end, buffer, sizeof buffer);
    if (got <= 0) break;
    child.output.append(buffer, static_cast<std::size_t>(got));
    if (on_output) on_output(pid, child.output);
  }
  ::close(read_end);
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.exited = WIFEXITED(status);
  child.code = child.exited ? WEXITSTATUS(status) : -1;
  child.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return child;
}

// Runs the body `name` in a new process whose standard error is a pipe of
// `pipe_size` bytes (0: the default).
Child run_child(const std::string& name, int pipe_size = 0,
                const std::function<void(pid_t, const std::string&)>& on_output = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("ZENDRA_LOG_CHILD=" + name);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (pipe_size > 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return collect(pid, fds[0], on_output);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (trace|debug|info|warning|error) (.*)$)");

const ChildBody kEveryLevel("every level", [] {
  set_level(Level::Trace);
  trace("zendra::queue", "a trace");
  debug("zendra::queue", "a debug", {{"n", 1}});
  info("zendra::server::mllp", "Message received", {{"peer", "127.0.0.1:5000"}, {"bytes", 200}});
  warn("app_lib", "a warning", {{"text", "two words"}, {"empty", ""}});
  error("zendra::worker", "an error", {{"error", "line\nbreak \"quoted\""}, {"ok", false}});
  std::exit(0);
});

TEST(LogOutput, LinesKeepTheirFormatAtEveryLevel) {
  Child child = run_child("every level");
  ASSERT_TRUE(child.exited) << child.output;
  struct Expected {
    const char* level;
    const char* rest;
  };
  const std::vector<Expected> expected = {
      {"trace", "zendra::queue: a trace"},
      {"debug", "zendra::queue: a debug n=1"},
      {"info", "zendra::server::mllp: Message received peer=127.0.0.1:5000 bytes=200"},
      {"warning", "app_lib: a warning text=\"two words\" empty=\"\""},
      {"error", "zendra::worker: an error error=\"line\\nbreak \\\"quoted\\\"\" ok=false"},
  };
  auto lines = lines_of(child.output);
  ASSERT_EQ(lines.size(), expected.size()) << child.output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], expected[i].level);
    EXPECT_EQ(m[2], expected[i].rest);
  }
}

const ChildBody kEndByExit("exit", [] {
  info("test", "last line", {{"case", "exit"}});
  std::exit(3);
});
const ChildBody kEndByFlushAndExit("flush_then__exit", [] {
  info("test", "last line", {{"case", "flush_then__exit"}});
  flush();
  ::_exit(4);
});
const ChildBody kEndByTerminate("terminate", [] {
  info("test", "last line", {{"case", "terminate"}});
  std::terminate();
});
const ChildBody kEndByInvariant("invariant", [] {
  info("test", "last line", {{"case", "invariant"}});
  std::exit(run_main_guarded([]() -> int {
    ZENDRA_INVARIANT(false, "a broken rule");
    return 0;
  }));
});

TEST(LogOutput, TheLastLinesGetOutOnEveryEnd) {
  struct Case {
    const char* name;
    int code;    // the exit code, or -1
    int signal;  // the ending signal, or 0
  };
  const Case cases[] = {
      {"exit", 3, 0},
      {"flush_then__exit", 4, 0},
      {"terminate", -1, SIGABRT},
      {"invariant", kInvariantExitCode, 0},
  };
  for (const auto& c : cases) {
    Child child = run_child(c.name);
    EXPECT_EQ(child.code, c.code) << c.name;
    EXPECT_EQ(child.signal, c.signal) << c.name;
    EXPECT_NE(child.output.find(std::string("test: last line case=") + c.name + "\n"), std::string::npos)
        << c.name << ": " << child.output;
  }
}

TEST(LogOutput, ABrokenInvariantIsLoggedBeforeTheTextWrittenAfterIt) {
  Child child = run_child("invariant");
  auto logged = child.output.find("broken invariant on the main thread");
  auto fatal = child.output.find("fatal: a broken rule");
  ASSERT_NE(logged, std::string::npos) << child.output;
  ASSERT_NE(fatal, std::string::npos) << child.output;
  EXPECT_LT(logged, fatal) << child.output;
}

// A forked child that does not exec: the lines pending in the parent are
// the parent's to write, and the child's own lines get out.
TEST(LogOutput, AForkedChildWritesItsOwnLinesOnly) {
  // The writer takes the first at once and the rest after its pause: most
  // are still pending at the fork.
  for (int i = 0; i < 100; ++i) info("test", "pending in the parent", {{"i", i}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    info("test", "in the child");
    ::_exit(0);
  }
  ::close(fds[1]);
  Child child = collect(pid, fds[0], {});
  EXPECT_TRUE(child.exited);
  EXPECT_NE(child.output.find("test: in the child\n"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("pending in the parent"), std::string::npos) << child.output;
}

// The broker's stop: SIGTERM is blocked and waited for, and the stop's own
// lines are logged just before the process exits. The first line must
// reach the reader without any further line or flush.
const ChildBody kStopOnSigterm("stop on SIGTERM", [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  info("test", "ready");
  int signal_number = 0;
  ::sigwait(&set, &signal_number);
  info("test", "stopping", {{"signal", signal_number}});
  std::exit(0);
});

TEST(LogOutput, AStopOnSigtermWritesItsLastLines) {
  bool signalled = false;
  Child child = run_child("stop on SIGTERM", 0, [&signalled](pid_t pid, const std::string& output) {
    if (!signalled && output.find("ready") != std::string::npos) {
      signalled = true;
      ::kill(pid, SIGTERM);
    }
  });
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(child.exited);
  EXPECT_NE(child.output.find("test: stopping signal=" + std::to_string(SIGTERM)), std::string::npos) << child.output;
}

constexpr int kThreads = 8;
constexpr int kLines = 3000;
const std::string kLongValue(40000, 'x');

const ChildBody kManyThreads("many threads", [] {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (t == 0 && i == kLines / 2) info("test", "long", {{"t", t}, {"value", kLongValue}});
        info("zendra::server::mllp", "line", {{"t", t}, {"i", i}, {"pad", "some text of a usual length"}});
      }
    });
  for (auto& thread : threads) thread.join();
  std::exit(0);
});

// Eight threads write far more than their buffers and the pipe hold while
// the reader is slower than they are: every line arrives whole, once, and
// in its thread's order, including one longer than a thread's buffer.
TEST(LogOutput, ManyThreadsLoseNoLineAndKeepTheirOrder) {
  Child child = run_child("many threads", 4096);
  ASSERT_TRUE(child.exited);
  std::vector<int> next(kThreads, 0);
  int longs = 0;
  const std::regex numbered(R"(zendra::server::mllp: line t=(\d+) i=(\d+) pad="some text of a usual length")");
  for (const auto& line : lines_of(child.output)) {
    if (line.size() > 1000) {
      // Checked without the regex, whose matcher recurses per character.
      EXPECT_TRUE(line.ends_with("Z info test: long t=0 value=" + kLongValue)) << line.substr(0, 200);
      EXPECT_EQ(next[0], kLines / 2);
      ++longs;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::string rest = m[2];
    ASSERT_TRUE(std::regex_match(rest, m, numbered)) << rest;
    int t = std::stoi(m[1]);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(longs, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// In a child, its body runs here, before the tests would; it ends the
// process itself.
const int kChild = [] {
  if (const char* name = std::getenv("ZENDRA_LOG_CHILD")) {
    auto found = child_bodies().find(name);
    if (found != child_bodies().end()) found->second();
    ::_exit(78);
  }
  return 0;
}();

}  // namespace
}  // namespace common::log
