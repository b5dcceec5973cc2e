// The updater's parts without a network: version precedence, the progress
// rule, the package reader, signatures made by minisign, and the install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/testing/update_test_support.hpp"
#include "app/updater.hpp"
#include "fetch.hpp"
#include "minisign.hpp"
#include "package.hpp"
#include "platform/testing/test_support.hpp"
#include "semver.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempDir;
using namespace app::testing;

TEST(SemVer, OnlyAStrictlyNewerVersionIsAnUpdate) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.1", "0.1.0", true},
      {"0.2.0", "0.1.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.0", "0.1.0", false},
      {"0.0.9", "0.1.0", false},
      {"0.1.0-rc.1", "0.1.0", false},
      {"0.1.0", "0.1.0-rc.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-beta", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"0.1.0+build.7", "0.1.0", false},
      {"10.0.0", "9.0.0", true},
      {"v0.2.0", "0.1.0", false},
      {"0.2", "0.1.0", false},
      {"01.2.3", "0.1.0", false},
      {"0.2.0-", "0.1.0", false},
      {"0.2.0-01", "0.1.0", false},
      {"", "0.1.0", false},
      {"banana", "0.1.0", false},
      {"0.2.0.1", "0.1.0", false},
      {"99999999999999999999.0.0", "0.1.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::is_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(UpdateAddress, PlainHttpOnlyForALoopbackAddressAndOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allowed_with_seam;
    bool allowed_without;
  };
  const Case cases[] = {
      {"https://downloads.example.org/latest.json", true, true},
      {"http://127.0.0.1:8080/latest.json", true, false},
      {"http://127.8.9.10/latest.json", true, false},
      {"http://localhost/latest.json", true, false},
      {"http://[::1]:8080/latest.json", true, false},
      // Names that only look like loopback are names like any other.
      {"http://127.0.0.1.example.org/latest.json", false, false},
      {"http://127.evil.example/latest.json", false, false},
      {"http://localhost.example.org/latest.json", false, false},
      {"http://[::2]/latest.json", false, false},
      {"http://downloads.example.org/latest.json", false, false},
      {"ftp://127.0.0.1/latest.json", false, false},
      {"file:///etc/passwd", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(updater::check_url(c.url, true)), c.allowed_with_seam) << c.url;
    EXPECT_EQ(static_cast<bool>(updater::check_url(c.url, false)), c.allowed_without) << c.url;
  }
  EXPECT_EQ(updater::check_url("http://127.0.0.1.example.org/x", true).error().text(),
            "refusing http://127.0.0.1.example.org/x: updates are fetched over HTTPS only");
}

std::vector<int> reported(std::initializer_list<std::uint64_t> downloaded_after, std::uint64_t total) {
  DownloadProgress progress;
  std::vector<int> out;
  std::uint64_t before = 0;
  for (auto d : downloaded_after) {
    if (auto r = progress.on_chunk(d - before, total)) out.push_back(r->percentage);
    before = d;
  }
  return out;
}

TEST(DownloadProgress, ReportsEveryFivePointsAndExactlyOneHundred) {
  EXPECT_EQ(reported({3, 7, 12, 14, 100}, 100), (std::vector<int>{7, 12, 100}));
  EXPECT_EQ(reported({96, 99, 100}, 100), (std::vector<int>{96, 100}));
  // Past the announced total the percentage goes on, held at 255.
  EXPECT_EQ(reported({100, 104, 105, 251, 300, 1000}, 100), (std::vector<int>{100, 105, 251}));
  // Truncated toward zero: 4.99 % is 4, not 5.
  EXPECT_EQ(reported({499, 500}, 10000), (std::vector<int>{5}));
  // A zero total: nothing downloaded is not a number (0), anything else 255.
  EXPECT_EQ(reported({0, 1}, 0), (std::vector<int>{255}));

  DownloadProgress unknown;
  auto first = unknown.on_chunk(10, std::nullopt);
  auto second = unknown.on_chunk(5, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->downloaded, 10u);
  EXPECT_EQ(second->downloaded, 15u);
  EXPECT_FALSE(second->total);
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MinisignKey::make(dir_.path(), "release");
    other_ = MinisignKey::make(dir_.path(), "other");
    file_ = dir_.path() / "package.tar";
    write_file(file_, "the package bytes");
  }
  TempDir dir_;
  MinisignKey key_;
  MinisignKey other_;
  fs::path file_;
};

TEST_F(Signatures, MinisignsPrehashedSignatureVerifiesInEveryKeyForm) {
  auto sig = key_.sign(file_);
  std::string pub_file = read_file(key_.public_file);
  std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
  for (const std::string& form : {key_.context_form(), pub_file, key_line}) {
    auto ok = updater::verify_file(form, sig, "the package bytes");
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

TEST_F(Signatures, EveryTamperingIsRefused) {
  auto sig = key_.sign(file_, "timestamp:1 file:package.tar");
  auto pub = key_.context_form();
  struct Case {
    std::string name, pub, sig, file, error;
  };
  std::string changed_comment = sig;
  changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
  const std::vector<Case> cases = {
      {"changed file", pub, sig, "the package bytez", "the package's signature does not verify"},
      {"another key", other_.context_form(), sig, "the package bytes",
       "the package was signed with another key than the configured one"},
      {"changed trusted comment", pub, changed_comment, "the package bytes",
       "the signature's trusted comment does not verify"},
      {"legacy form", pub, key_.sign(file_, "release", true), "the package bytes",
       "the signature is not of the prehashed (ED) kind"},
      {"not a signature", pub, "hello", "the package bytes", "the signature is not a minisign signature"},
      {"not a key", "aGVsbG8=", sig, "the package bytes", "the update public key is not a minisign Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_file(c.pub, c.sig, c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "zendra-desktop", "#!/bin/sh\necho new desktop\n");
    write_file(dir_.path() / "zendra", "#!/bin/sh\necho new broker\n");
  }
  TempDir dir_;
};

TEST_F(Package, TheTwoExecutablesAreReadFromTarsOwnFormats) {
  for (const char* format : {"ustar", "gnu"}) {
    auto contents = updater::read_package(make_tar(dir_.path(), {"zendra", "zendra-desktop"}, format));
    ASSERT_TRUE(contents) << format << ": " << contents.error().text();
    EXPECT_EQ(contents->desktop, "#!/bin/sh\necho new desktop\n");
    EXPECT_EQ(contents->broker, "#!/bin/sh\necho new broker\n");
  }
}

TEST_F(Package, AnythingButTheTwoNamedFilesIsRefused) {
  fs::create_directory(dir_.path() / "bin");
  write_file(dir_.path() / "bin" / "zendra", "x");
  fs::create_symlink("zendra", dir_.path() / "link");
  write_file(dir_.path() / "extra", "x");
  const std::string prefix = "the update package is not a valid archive: ";
  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"zendra"}, "it lacks zendra-desktop"},
      {{"zendra-desktop"}, "it lacks zendra"},
      {{"zendra", "zendra-desktop", "extra"},
       "unexpected entry \"extra\" (only zendra-desktop and zendra belong in it)"},
      {{"zendra-desktop", "bin/zendra"},
       "unexpected entry \"bin/zendra\" (only zendra-desktop and zendra belong in it)"},
      {{"zendra", "zendra-desktop", "link"}, "entry \"link\" is not a regular file"},
      {{"bin"}, "entry \"bin/\" is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = updater::read_package(make_tar(dir_.path(), c.names));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), prefix + c.error);
  }
  std::string good = make_tar(dir_.path(), {"zendra", "zendra-desktop"});
  std::string bad_sum = good;
  bad_sum[0] = 'Z';
  std::string not_tar = "just some text";
  for (const auto& [bytes, error] :
       std::vector<std::pair<std::string, std::string>>{{bad_sum, "a header's checksum is wrong"},
                                                        {good.substr(0, 700), "entry \"zendra\" is truncated"},
                                                        {good.substr(0, 512 * 4), "it ends inside a header"},
                                                        {not_tar, "it ends inside a header"},
                                                        {std::string(1024, '\0'), "it lacks zendra-desktop"}}) {
    auto r = updater::read_package(bytes);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().text(), prefix + error);
  }
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "bin";
    fs::create_directory(folder_);
    write_file(folder_ / "zendra-desktop", "old desktop");
    write_file(folder_ / "zendra", "old broker");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
  fs::path folder_;
  updater::PackageContents contents_{"new desktop", "new broker"};
};

TEST_F(Install, ReplacesBothExecutablesAndLeavesNothingBehind) {
  auto r = updater::install_package(folder_, contents_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(folder_ / "zendra-desktop"), "new desktop");
  EXPECT_EQ(read_file(folder_ / "zendra"), "new broker");
  EXPECT_EQ(fs::status(folder_ / "zendra").permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_EQ(names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

TEST_F(Install, AFailedSecondRenameRollsTheFirstBack) {
  auto r = updater::install_package(folder_, contents_, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("; the previous version was kept"), std::string::npos) << r.error().text();
  EXPECT_EQ(read_file(folder_ / "zendra-desktop"), "old desktop");
  EXPECT_EQ(read_file(folder_ / "zendra"), "old broker");
  EXPECT_EQ(names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

TEST_F(Install, AFolderWeCannotWriteIsSaidSoAndLeftAlone) {
  // Root may write anywhere, so the attempt runs as an unprivileged user in
  // a child process.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(folder_, fs::perms(0555));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = updater::install_package(folder_, contents_);
    bool said = !r && r.error().text().find("cannot be written by this user") != std::string::npos &&
                r.error().text().find(folder_.string()) != std::string::npos;
    ::_exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::permissions(folder_, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(folder_ / "zendra-desktop"), "old desktop");
  EXPECT_EQ(names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

TEST(Restart, RunsTheGivenExecutableInPlaceOfThisProcess) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  auto marker = dir.path() / "ran";
  auto exe = dir.path() / "zendra-desktop";
  write_file(exe, "#!/bin/sh\necho \"$0 $#\" > '" + marker.string() + "'\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string failure = restart_application(exe);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new program got this run's arguments (the test's own, after argv[0]).
  auto line = read_file(marker);
  EXPECT_EQ(line.rfind(exe.string() + " ", 0), 0u) << line;
  EXPECT_NE(restart_application(dir.path() / "missing"), "");
}

}  // namespace
}  // namespace app
