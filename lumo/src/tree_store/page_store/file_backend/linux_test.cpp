/*
 * Runs `FileBackend` against a real file in a temporary directory. The tests cover who may hold
 * the lock, within this process and from others, then reads and writes at given offsets, and last
 * the filling of holes, which is observed through `lseek` on the backend's own descriptor.
 */
#include "tree_store/page_store/file_backend/linux.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/test_support.hpp"

namespace lumo {
namespace {

namespace fs = std::filesystem;

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "db.lumo"; }

  // Exit code of a child process that tries to open the file: 0 opened,
  // 1 refused as already open, 2 any other failure.
  int open_in_child() {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto backend = FileBackend::open(path_);
      // `_exit` runs no destructors. The child inherits the parent's descriptor, and an unlock
      // through that copy would release the parent's lock too.
      if (backend.has_value()) ::_exit(0);
      ::_exit(backend.error().text() == "Database already open. Cannot acquire lock." ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches none of the expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  platform::testing::TempDir temp_;
  // Initialised from `temp_`, so it must stay declared after it.
  fs::path dir_ = temp_.path();
  fs::path path_;
};

TEST_F(FileBackendTest, SecondOpenIsRefusedUntilTheFirstIsDropped) {
  auto first = FileBackend::open(path_);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  auto same_process = FileBackend::open(path_);
  ASSERT_FALSE(same_process.has_value());
  EXPECT_EQ(same_process.error().text(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(open_in_child(), 1);
  EXPECT_NE(std::system(("flock -n '" + path_.string() + "' true").c_str()), 0);

  // Resets the `unique_ptr` inside the result, which destroys the backend and so releases the
  // lock.
  first->reset();
  EXPECT_EQ(open_in_child(), 0);
  EXPECT_TRUE(FileBackend::open(path_).has_value());
}

TEST_F(FileBackendTest, PositionalIoAndLength) {
  auto backend = FileBackend::open(path_);
  ASSERT_TRUE(backend.has_value());
  auto& b = **backend;
  std::vector<std::uint8_t> data(10, 0x5A);
  ASSERT_TRUE(b.set_len(8192).has_value());
  // Bytes 4090 to 4099 straddle the 4096 boundary.
  ASSERT_TRUE(b.write(4090, data).has_value());
  ASSERT_TRUE(b.sync_data(false).has_value());
  EXPECT_EQ(b.len().value(), 8192u);
  std::vector<std::uint8_t> out(10);
  ASSERT_TRUE(b.read(4090, out).has_value());
  EXPECT_EQ(out, data);
  std::vector<std::uint8_t> past(10);
  // Only two of the ten bytes exist below 8192; the read must fail rather than come back short.
  auto eof = b.read(8190, past);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_NE(b.debug().find("db.lumo"), std::string::npos);

  // A vectored write lays its pieces back to back, empty ones included.
  std::vector<std::uint8_t> a(3000, 1), c(5000, 3), none;
  // `a` lands at 100 to 3099 and `c` at 3100 to 8099, inside the 8192 bytes set above.
  const std::vector<std::span<const std::uint8_t>> pieces{a, none, c};
  ASSERT_TRUE(b.write_vectored(100, pieces).has_value());
  std::vector<std::uint8_t> back(8000);
  ASSERT_TRUE(b.read(100, back).has_value());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), back.begin() + 3000));
}

// Filling holes gives the range storage without changing a byte anyone can
// read: data stays, holes read zeros before and after, nothing outside the
// range or past the end of the file is touched.
TEST_F(FileBackendTest, FillingHolesKeepsEveryByteAndTheLength) {
  auto backend = FileBackend::open(path_);
  ASSERT_TRUE(backend.has_value());
  auto& b = **backend;
  constexpr std::uint64_t kPage = 4096;
  // Growing the file writes no data, so on a file system that supports it the new range is one
  // hole.
  ASSERT_TRUE(b.set_len(16 * kPage).has_value());
  const std::vector<std::uint8_t> data(kPage, 0x5a);
  ASSERT_TRUE(b.write(3 * kPage, data).has_value());
  const int fd = b.map_descriptor();
  auto next_hole = [&](std::uint64_t from) { return static_cast<std::uint64_t>(::lseek(fd, from, SEEK_HOLE)); };
  if (next_hole(kPage) != kPage) GTEST_SKIP() << "the file system of the test folder keeps no holes";

  // Pages 1 to 6 hold two holes, split by the data in page 3, so the fill has to go round its loop
  // more than once.
  ASSERT_TRUE(b.fill_holes(kPage, 6 * kPage).has_value());
  EXPECT_EQ(next_hole(0), 0u) << "a hole before the range was filled";
  EXPECT_GE(next_hole(kPage), 7 * kPage) << "a hole inside the range is left";
  std::vector<std::uint8_t> back(16 * kPage);
  ASSERT_TRUE(b.read(0, back).has_value());
  for (std::uint64_t at = 0; at < back.size(); ++at) {
    const std::uint8_t want = at >= 3 * kPage && at < 4 * kPage ? 0x5a : 0;
    ASSERT_EQ(back[at], want) << "byte " << at;
  }

  // The range runs to page 22 but the file ends at page 16; only pages 14 and 15 may be filled.
  ASSERT_TRUE(b.fill_holes(14 * kPage, 8 * kPage).has_value());
  EXPECT_EQ(*b.len(), 16 * kPage);
  // The end of the file counts as a hole, so 16 pages is the earliest answer once the tail is
  // filled.
  EXPECT_GE(next_hole(14 * kPage), 16 * kPage);
}

}  // namespace
}  // namespace lumo
