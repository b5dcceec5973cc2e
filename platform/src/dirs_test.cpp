/*
 * Runs the per-user and temporary folder functions against real folders on disk, reading the
 * results back as paths, permission bits and error texts. Tests build their tree in a TempDir and
 * steer the lookups through environment variables set with ScopedEnv, so HOME, TMPDIR and the XDG
 * variables decide what the code sees. The checks that need a folder of another user run only as
 * root, since only root can give a folder away.
 */
#include "platform/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/test_support.hpp"

namespace platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, which a comparison with 0700 must also see. When lstat fails, the
// expectation is recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(UserDirs, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> config_home;
    std::optional<std::string> data_home;
    std::string want_config;  // relative to HOME unless absolute
    std::string want_data;
  };
  // The first row has neither variable set and falls back to folders under HOME; the second takes
  // both from the variables, whose folders need not exist.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ".config/zendra/config", ".local/share/zendra/data"},
      {"/xdg/conf", "/xdg/data", "/xdg/conf/zendra/config", "/xdg/data/zendra/data"},
      // Empty and relative values are ignored, as the rules say.
      {"", "relative/data", ".config/zendra/config", ".local/share/zendra/data"},
  };
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  for (const auto& c : cases) {
    ScopedEnv config_env("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv data_env("XDG_DATA_HOME", c.data_home);
    auto dirs = user_dirs("zendra");
    ASSERT_TRUE(dirs.has_value());
    // A relative expectation is joined to the test's HOME, so ".config/zendra/config" becomes
    // HOME/.config/zendra/config; an absolute one stands as it is. `front` needs a non-empty
    // string, which every row supplies.
    auto resolve = [&](const std::string& want) { return want.front() == '/' ? fs::path(want) : home.path() / want; };
    EXPECT_EQ(dirs->config_dir, resolve(c.want_config));
    EXPECT_EQ(dirs->data_dir, resolve(c.want_data));
    // The lookup creates nothing.
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
  }
}

TEST(CreatePrivateDirs, MakesEveryMissingFolderPrivateWhateverTheUmask) {
  TempDir root;
  fs::create_directory(root.path() / "existing");
  fs::permissions(root.path() / "existing", fs::perms(0755));
  // With a umask of 0 nothing is taken away from a requested mode, so 0700 can come only from the
  // mode the code passes to mkdir. The umask belongs to the whole process, so it is put back
  // before an assertion can leave the test.
  mode_t old_mask = ::umask(0);
  auto made = create_private_dirs(root.path() / "existing/a/b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(root.path() / "existing/a"), 0700u);
  EXPECT_EQ(mode_of(root.path() / "existing/a/b"), 0700u);
  // A folder that was there is not touched.
  EXPECT_EQ(mode_of(root.path() / "existing"), 0755u);
  // Creating again is fine.
  EXPECT_TRUE(create_private_dirs(root.path() / "existing/a/b"));
}

// For "file", mkdir fails with EEXIST and stat finds no folder, so the code reports ENOTDIR. The
// text goes on with the path of the component that failed, hence a search and not an equality.
TEST(CreatePrivateDirs, AFileInTheWayIsAnError) {
  TempDir root;
  std::ofstream(root.path() / "file") << "x";
  auto made = create_private_dirs(root.path() / "file/sub");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("Not a directory"), std::string::npos) << made.error().text();
}

// Points TMPDIR at a fresh folder for each test. `tmp_` must be declared before `tmpdir_`, whose
// initializer reads its path.
class PrivateTempDir : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(PrivateTempDir, CreatesAPrivateFolderAndTightensOurOwn) {
  auto made = private_temp_dir("zendra");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, tmp_.path() / "zendra");
  EXPECT_EQ(mode_of(*made), 0700u);

  // On the second call mkdir gives EEXIST, and the folder, being ours, is changed from 0777 back
  // to 0700 through its open descriptor.
  fs::permissions(*made, fs::perms(0777));
  auto again = private_temp_dir("zendra");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(mode_of(*made), 0700u);
}

TEST_F(PrivateTempDir, RefusesPlantedEntries) {
  fs::create_directory(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp_.path() / "linked");
  std::ofstream(tmp_.path() / "plain-file") << "x";

  // The first two names exist, so mkdir gives EEXIST and the open without following links refuses
  // them. "a/b" and ".." are rejected as names before the disk is touched.
  for (const char* name : {"linked", "plain-file", "a/b", ".."}) {
    auto made = private_temp_dir(name);
    EXPECT_FALSE(made) << name;
  }
  auto linked = private_temp_dir("linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text().find("symbolic link"), std::string::npos) << linked.error().text();
  // The link's target was not changed.
  EXPECT_NE(mode_of(tmp_.path() / "elsewhere"), 0700u);
}

// Ownership is checked before the mode, so a foreign folder is refused and not tightened, even
// when root could change it.
TEST_F(PrivateTempDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directory(tmp_.path() / "theirs");
  ASSERT_EQ(::chown((tmp_.path() / "theirs").c_str(), 65534, 65534), 0);
  auto made = private_temp_dir("theirs");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("belongs to user 65534"), std::string::npos) << made.error().text();
}

TEST(CheckPrivateDir, AcceptsOnlyARealFolderOfOursWithMode0700) {
  TempDir root;
  // The mode is set in a second step because the one given at creation is narrowed by the umask.
  auto make = [&](const char* name, fs::perms mode) {
    fs::create_directory(root.path() / name);
    fs::permissions(root.path() / name, mode);
  };
  make("private", fs::perms(0700));
  make("open", fs::perms(0755));
  // The sticky bit counts as part of the mode: 01777 is printed with four octal digits as "1777".
  make("shared", fs::perms(01777));
  fs::create_directory_symlink(root.path() / "private", root.path() / "linked");
  std::ofstream(root.path() / "file") << "x";
  struct Case {
    const char* name;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"private", nullptr},
      {"open", "its mode is 0755, not 0700"},
      {"shared", "its mode is 1777, not 0700"},
      {"linked", "it is a symbolic link"},
      {"file", "Not a directory"},
      {"missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto checked = check_private_dir(root.path() / c.name);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    // Compares the whole message, so path and reason are both fixed. For "missing" the lstat after
    // the failed open fails too, and the text is that of the open's own error.
    EXPECT_EQ(checked.error().text(), "refusing folder '" + (root.path() / c.name).string() + "': " + c.refusal);
  }
  // Nothing was changed.
  EXPECT_EQ(mode_of(root.path() / "open"), 0755u);
  if (::geteuid() == 0) {
    // The mode is already 0700, so the owner is the one ground left for refusal.
    make("theirs", fs::perms(0700));
    ASSERT_EQ(::chown((root.path() / "theirs").c_str(), 65534, 65534), 0);
    auto theirs = check_private_dir(root.path() / "theirs");
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().text().find("it belongs to user 65534"), std::string::npos) << theirs.error().text();
  }
}

// O_NOFOLLOW refuses a link only as the last component of a path, so
// "linked/" and "linked/." would reach the folder behind the link: the check
// and the runtime folder take the path in its normal form first.
TEST(CheckPrivateDir, RefusesALinkHoweverThePathIsWritten) {
  TempDir root;
  fs::create_directory(root.path() / "private");
  fs::permissions(root.path() / "private", fs::perms(0700));
  fs::create_directory_symlink(root.path() / "private", root.path() / "linked");
  const std::string base = root.path().string();
  // All five spellings reduce to base/linked, which is why one expected message serves them all.
  for (const char* spelling : {"linked", "linked/", "linked/.", "linked//", "./linked/./"}) {
    auto checked = check_private_dir(base + "/" + spelling);
    ASSERT_FALSE(checked) << spelling;
    EXPECT_EQ(checked.error().text(), "refusing folder '" + base + "/linked': it is a symbolic link");
    ScopedEnv env("XDG_RUNTIME_DIR", base + "/" + spelling);
    EXPECT_FALSE(user_runtime_dir()) << spelling;
  }
  // After a "..", the name checked would not be the folder reached.
  auto stepped = check_private_dir(base + "/linked/../private");
  ASSERT_FALSE(stepped);
  // The message shows the path as it was given, since a path with ".." gets no normal form.
  EXPECT_EQ(stepped.error().text(), "refusing folder '" + base + "/linked/../private': its path has a '..' component");

  // The folder itself, however written, is used in its normal form.
  for (const char* spelling : {"private", "private/", "private/.", ".//private//"}) {
    EXPECT_TRUE(check_private_dir(base + "/" + spelling)) << spelling;
    ScopedEnv env("XDG_RUNTIME_DIR", base + "/" + spelling);
    auto dir = user_runtime_dir();
    ASSERT_TRUE(dir) << spelling << ": " << dir.error().text();
    // Compares the characters, because equality of paths ignores repeated separators and would let
    // "//" pass.
    EXPECT_EQ(dir->native(), base + "/private") << spelling;
  }
}

TEST(UserRuntimeDir, IsTheVariableOnlyWhenItNamesAPrivateFolder) {
  TempDir root;
  fs::create_directory(root.path() / "run");
  fs::permissions(root.path() / "run", fs::perms(0700));
  fs::create_directory(root.path() / "open");
  fs::permissions(root.path() / "open", fs::perms(0755));
  struct Case {
    std::optional<std::string> value;
    std::string error;  // empty: the folder is used
  };
  // An empty value counts as unset. "run" is refused for being relative, before any folder is
  // looked up.
  const Case cases[] = {
      {(root.path() / "run").string(), ""},
      {std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"", "XDG_RUNTIME_DIR is not set"},
      {"run", "XDG_RUNTIME_DIR is not an absolute path: 'run'"},
      {(root.path() / "open").string(),
       "refusing folder '" + (root.path() / "open").string() + "': its mode is 0755, not 0700"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.value);
    auto dir = user_runtime_dir();
    if (c.error.empty()) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, root.path() / "run");
    } else {
      ASSERT_FALSE(dir) << c.value.value_or("(unset)");
      EXPECT_EQ(dir.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace platform
