#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/forbid_close_range.hpp"
#include "platform/testing/test_support.hpp"

extern char** environ;

namespace platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(TrustedExecutable, RefusesFilesOthersCouldChange) {
  TempDir dir;
  fs::path exe = dir.path() / "zendra";
  fs::copy_file(ZENDRA_PROCESS_HELPER, exe);
  fs::create_directory(dir.path() / "folder");

  struct Case {
    const char* name;
    fs::path path;
    mode_t mode;
    uid_t owner;       // applied only when we are root
    const char* want;  // empty: accepted
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"private", exe, 0700, 0, ""},
      {"world readable", exe, 0755, 0, ""},
      {"group writable", exe, 0775, 0, "writable by group or others"},
      {"world writable", exe, 0757, 0, "writable by group or others"},
      {"another owner", exe, 0755, 65534, "owned by user 65534, neither us nor root"},
      {"a folder", dir.path() / "folder", 0755, 0, "is not a regular file"},
      {"missing", dir.path() / "absent", 0755, 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && !root) continue;
    std::error_code ec;
    fs::permissions(c.path, fs::perms(c.mode), ec);
    if (root) {
      ASSERT_EQ(::lchown(exe.c_str(), c.owner, c.owner), 0);
    }
    auto checked = check_trusted_executable(c.path);
    if (*c.want == '\0') {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().text().find(c.want), std::string::npos) << c.name << ": " << checked.error().text();
    // Launching goes through the same check.
    auto launched = launch_detached(c.path, {"report"});
    ASSERT_FALSE(launched) << c.name;
    EXPECT_EQ(launched.error().text(), checked.error().text());
  }
}

// The folders on the way to the file count as much as the file: whoever can
// rename entries in one of them can put another program at the path.
TEST(TrustedExecutable, RefusesUnsafeFoldersAndLinksOnThePath) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  auto plant = [&](const fs::path& folder, mode_t folder_mode) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(folder_mode));
    fs::path exe = folder / "zendra";
    fs::copy_file(ZENDRA_PROCESS_HELPER, exe);
    fs::permissions(exe, fs::perms(0755));
    return exe;
  };
  fs::path good = plant(dir.path() / "good", 0755);
  fs::path sticky = plant(dir.path() / "sticky", 01777);
  fs::path shared = plant(dir.path() / "shared", 0777);
  fs::path group = plant(dir.path() / "group", 0775);
  fs::path foreign = plant(dir.path() / "foreign", 0755);
  if (root) {
    ASSERT_EQ(::lchown(foreign.parent_path().c_str(), 65534, 65534), 0);
  }
  fs::create_directory_symlink(dir.path() / "good", dir.path() / "linked");
  fs::create_symlink(good, dir.path() / "good" / "link-to-zendra");
  // The build layout's form: two ".." up from the resource folder.
  fs::create_directories(dir.path() / "a" / "b");
  fs::path up = dir.path() / "a" / "b" / ".." / ".." / "foreign" / "zendra";

  struct Case {
    const char* name;
    fs::path path;
    bool needs_root;
    std::string want;  // empty: accepted
  };
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {"safe folders", good, false, ""},
      {"a sticky folder others may write to", sticky, false, ""},
      {"the build layout's two steps up", dir.path() / "a" / "b" / ".." / ".." / "good" / "zendra", false, ""},
      {"a folder others may write to", shared, false,
       "': the folder '" + folder + "/shared' is writable by group or others"},
      {"a folder its group may write to", group, false,
       "': the folder '" + folder + "/group' is writable by group or others"},
      {"a folder of another user", foreign, true,
       "': the folder '" + folder + "/foreign' is owned by user 65534, neither us nor root"},
      {"the same folder reached through '..'", up, true,
       "': the folder '" + folder + "/foreign' is owned by user 65534, neither us nor root"},
      {"a link to a folder", dir.path() / "linked" / "zendra", false, "': '" + folder + "/linked' is a symbolic link"},
      {"a link to the file", dir.path() / "good" / "link-to-zendra", false, "': it is a symbolic link"},
      {"a missing folder", dir.path() / "absent" / "zendra", false, "': No such file or directory"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    auto checked = open_trusted_executable(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().text();
      EXPECT_EQ(checked->path(), c.path);
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().text().find("'" + c.path.string() + c.want), std::string::npos)
        << c.name << ": " << checked.error().text();
    EXPECT_FALSE(launch_detached(c.path, {"report"})) << c.name;
  }
}

// The launched program holds only descriptors 0 to 2, also where the kernel
// lacks close_range's close-on-exec flag and the forked child walks
// /proc/self/fd instead. Each launch runs in a forked child of its own, since
// the filter that forbids close_range cannot be lifted again.
TEST(LaunchDetached, TheProgramHoldsOnlyTheStandardDescriptors) {
  for (bool without_close_range : {false, true}) {
    SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (without_close_range && (!testing::forbid_close_range() || ::syscall(SYS_close_range, 3U, 3U, 0U) == 0))
        ::_exit(3);
      (void)::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
      if (::dup2(out[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(4);
      auto launched = launch_detached(fs::path(ZENDRA_PROCESS_HELPER), {"report"});
      if (!launched) {
        ::dprintf(STDOUT_FILENO, "the launch failed: %s\n", launched.error().text().c_str());
        ::_exit(5);
      }
      // Stays until the program has ended, so that its reaper takes it.
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(*launched), &info, WEXITED | WNOWAIT);
      ::_exit(0);
    }
    ::close(out[1]);
    // The program's report, or why the launch failed.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream words(line);
    std::string word, fds;
    pid_t launched = -1;
    while (words >> word) {
      if (word.starts_with("pid=")) launched = std::stoi(word.substr(4));
      if (word.starts_with("fds=")) fds = word.substr(4);
    }
    if (launched > 0) ::kill(launched, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << line;
    EXPECT_EQ(fds, "0,1,2") << line;
  }
}

TEST(FindProcesses, NeverReportsOurselvesOrMissingPaths) {
  auto self = own_executable_path();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
  // ctest runs other cases of this same executable beside us, so only our
  // own absence can be asserted here; ending by this path would end them.
  // The private PID namespace scenarios below cover ending for real.
  auto found = find_processes_by_exe({*self, "/nonexistent/zendra"});
  EXPECT_EQ(std::count(found.begin(), found.end(), ::getpid()), 0);
  EXPECT_TRUE(find_processes_by_exe({"/nonexistent/zendra"}).empty());
}

// Runs the scenarios of process_pidns_test.cpp as the first process of a
// private PID namespace, where every process they see is one they started.
TEST(ProcessControl, InAPrivatePidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private PID namespace and a second user need root";
  std::vector<std::string> args = {"unshare", "--pid", "--fork", "--mount-proc", ZENDRA_PROCESS_PIDNS_TEST};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("ZENDRA_PROCESS_HELPER", ZENDRA_PROCESS_HELPER, 1);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace scenarios failed; see their output above";
}

}  // namespace
}  // namespace platform
