// Process launch and ending, run as the first process of a private PID
// namespace (process_test.cpp starts this program under
// `unshare --pid --fork --mount-proc`). There, every process these tests see
// is one they started, so "nothing else was ended" can be checked exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/dirs.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Report = std::map<std::string, std::string>;

// Reads one line from `fd`, waiting at most ten seconds.
std::string read_line(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  ADD_FAILURE() << "no report line from the child (got '" << line << "')";
  return line;
}

Report parse(const std::string& line) {
  Report report;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) report[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return report;
}

// Runs `launch` and returns the child's id and report. Our standard output is
// a pipe while the child starts, so the child's inherited stdout reaches us.
template <typename Launch>
std::pair<pid_t, Report> start_and_read(Launch launch) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  common::Result<pid_t> pid = launch();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error().text());
  Report report = pid ? parse(read_line(pipe_fds[0])) : Report{};
  ::close(pipe_fds[0]);
  return {pid ? *pid : -1, report};
}

// Launches `exe mode` detached and returns its report.
std::pair<pid_t, Report> launch_and_read(const fs::path& exe, const std::string& mode) {
  return start_and_read([&] { return launch_detached(exe, {mode}); });
}

// Puts a copy of `with` at `path` by rename, as an update installs a new
// version: the old file lives on only in the processes that run it.
void replace_by_rename(const fs::path& path, const fs::path& with) {
  fs::path fresh = path.parent_path() / ".zendra.update";
  fs::copy_file(with, fresh);
  fs::permissions(fresh, fs::perms(0755));
  fs::rename(fresh, path);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Starts `exe report` as the user nobody (through setpriv, not detached).
std::pair<pid_t, Report> launch_as_nobody(const fs::path& exe) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> args = {"setpriv",        "--reuid=65534", "--regid=65534",
                                   "--clear-groups", exe.string(),    "report"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Report report = parse(read_line(pipe_fds[0]));
  ::close(pipe_fds[0]);
  return {pid, report};
}

// Alive and not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);  // a read error of a vanished process leaves it empty
  auto close_paren = content.rfind(')');
  return close_paren != std::string::npos && content.size() > close_paren + 2 && content[close_paren + 2] != 'Z';
}

// Waits at most five seconds for /proc/PID to disappear, that is for the
// process to have exited and been reaped.
bool reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class PidNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getpid(), 1) << "run this program through process_test (a private PID namespace)";
    const char* helper = std::getenv("ZENDRA_PROCESS_HELPER");
    ASSERT_NE(helper, nullptr);
    root_ = make_unique_temp_dir("zendra-pidns-").value();
    // Readable by nobody, so that it can run the same executable.
    fs::permissions(root_, fs::perms(0755));
    for (const char* sub : {"install", "elsewhere"}) {
      fs::create_directory(root_ / sub);
      fs::permissions(root_ / sub, fs::perms(0755));
      fs::copy_file(helper, root_ / sub / "zendra");
      fs::permissions(root_ / sub / "zendra", fs::perms(0755));
    }
    broker_ = root_ / "install" / "zendra";
    decoy_ = root_ / "elsewhere" / "zendra";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, broker_, decoy_;
};

TEST_F(PidNamespace, LaunchStartsAFreshSessionWithOnlyTheStandardDescriptors) {
  // Descriptors without close-on-exec, a blocked and an ignored signal: none
  // of them may reach the child.
  int leaky_file = ::open(broker_.c_str(), O_RDONLY);
  int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_file, 3);
  ASSERT_GE(leaky_socket, 3);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  auto [pid, report] = launch_and_read(broker_, "report");

  ::signal(SIGUSR2, old_usr2);
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ::close(leaky_file);
  ::close(leaky_socket);

  ASSERT_GT(pid, 1);
  EXPECT_EQ(report["pid"], std::to_string(pid));
  EXPECT_EQ(report["sid"], std::to_string(pid)) << "the child leads a session of its own";
  EXPECT_EQ(report["fds"], "0,1,2");
  EXPECT_EQ(report["stdin"], "/dev/null");
  // Only the standard signals are compared: glibc's spawn leaves its own
  // two internal real-time signals ignored, and glibc installs its handlers
  // for them again when the new program needs them.
  auto standard = [](const std::string& hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffULL; };
  EXPECT_EQ(standard(report["blocked"]), 0u) << report["blocked"];
  EXPECT_EQ(standard(report["ignored"]), 0u) << report["ignored"];

  auto ended = end_processes_by_exe({broker_}, 2s);
  EXPECT_EQ(ended.terminated, std::vector<pid_t>{pid});
  EXPECT_TRUE(reaped(pid)) << "the ended child must not stay a zombie";
}

TEST_F(PidNamespace, EndingTouchesOnlyOurProcessesOfTheExactPath) {
  auto [target, r1] = launch_and_read(broker_, "report");
  auto [stubborn, r2] = launch_and_read(broker_, "stubborn");
  auto [decoy, r3] = launch_and_read(decoy_, "report");
  auto [theirs, r4] = launch_as_nobody(broker_);
  ASSERT_GT(target, 1);
  ASSERT_GT(stubborn, 1);
  ASSERT_GT(decoy, 1);
  ASSERT_GT(theirs, 1);
  EXPECT_EQ(r4["pid"], std::to_string(theirs)) << "setpriv runs the program in place";

  // Our own executable is in the list too: we must never end ourselves.
  auto self = own_executable_path();
  ASSERT_TRUE(self);
  auto ended = end_processes_by_exe({broker_, *self, root_ / "missing" / "zendra"}, 300ms);

  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ended.found), sorted({target, stubborn}));
  EXPECT_EQ(ended.terminated, std::vector<pid_t>{target});
  EXPECT_EQ(ended.killed, std::vector<pid_t>{stubborn});
  EXPECT_TRUE(ended.survivors.empty());
  EXPECT_FALSE(alive(target));
  EXPECT_FALSE(alive(stubborn));
  EXPECT_TRUE(alive(decoy)) << "same file name at another path";
  EXPECT_TRUE(alive(theirs)) << "same path, another user";

  // With nothing of ours left to end, the report says so.
  auto again = end_processes_by_exe({broker_}, 300ms);
  EXPECT_TRUE(again.found.empty());
  EXPECT_TRUE(again.terminated.empty() && again.killed.empty() && again.survivors.empty());

  ::kill(decoy, SIGKILL);
  ::kill(theirs, SIGKILL);
}

TEST_F(PidNamespace, ABrokerWhoseFileWasReplacedIsStillEnded) {
  auto [ours, r1] = launch_and_read(broker_, "report");
  auto [theirs, r2] = launch_as_nobody(broker_);
  // A file really named "zendra (deleted)" reads the same in /proc, but it
  // is not the replaced broker.
  fs::path literal_name = broker_.parent_path() / "zendra (deleted)";
  fs::copy_file(broker_, literal_name);
  auto [literal, r3] = launch_and_read(literal_name, "report");
  ASSERT_GT(ours, 1);
  ASSERT_GT(theirs, 1);
  ASSERT_GT(literal, 1);

  replace_by_rename(broker_, std::getenv("ZENDRA_PROCESS_HELPER"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(ours) + "/exe").string(), broker_.string() + " (deleted)");

  auto ended = end_processes_by_exe({broker_}, 2s);
  EXPECT_EQ(ended.found, std::vector<pid_t>{ours});
  EXPECT_EQ(ended.terminated, std::vector<pid_t>{ours});
  EXPECT_TRUE(reaped(ours));
  EXPECT_TRUE(alive(theirs)) << "the replaced file, run by another user";
  EXPECT_TRUE(alive(literal)) << "a file named like a replaced one";

  ::kill(theirs, SIGKILL);
  ::kill(literal, SIGKILL);
}

TEST_F(PidNamespace, TheCheckedFileIsWhatStartsEvenWhenThePathIsSwapped) {
  auto checked = open_trusted_executable(broker_);
  ASSERT_TRUE(checked) << checked.error().text();
  const struct stat original = stat_of(broker_);
  // Between the check and the start another program takes the path; had it
  // run, it would exit without a report.
  replace_by_rename(broker_, "/bin/true");
  ASSERT_NE(stat_of(broker_).st_ino, original.st_ino);

  auto [pid, report] = start_and_read([&] { return launch_detached(*checked, {"report"}); });
  ASSERT_GT(pid, 1);
  EXPECT_EQ(report["pid"], std::to_string(pid));
  const struct stat running = stat_of("/proc/" + std::to_string(pid) + "/exe");
  EXPECT_EQ(running.st_ino, original.st_ino);
  EXPECT_EQ(running.st_dev, original.st_dev);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace platform
