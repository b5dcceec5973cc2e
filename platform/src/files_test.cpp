#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  platform::testing::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, CreatesOwnerOnlyFileAndRoundTripsPositionalIo) {
  auto path = dir_ / "db";
  EXPECT_FALSE(File::open(path, OpenMode::ReadWrite).has_value());
  auto file = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
  ASSERT_TRUE(file->write_at(4096, data).has_value());
  EXPECT_EQ(file->length().value(), 4101u);

  std::vector<std::uint8_t> back(5);
  ASSERT_TRUE(file->read_at(4096, back).has_value());
  EXPECT_EQ(back, data);
  // A hole reads as zeros.
  std::vector<std::uint8_t> hole(8, 0xFF);
  ASSERT_TRUE(file->read_at(0, hole).has_value());
  EXPECT_EQ(hole, std::vector<std::uint8_t>(8, 0));

  ASSERT_TRUE(file->set_length(10).has_value());
  EXPECT_EQ(file->length().value(), 10u);
  ASSERT_TRUE(file->sync_data().has_value());
}

TEST_F(FilesTest, ReadPastEndIsUnexpectedEofNotAHang) {
  auto file = File::open(dir_ / "short", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(file.has_value());
  std::vector<std::uint8_t> data(100, 7);
  ASSERT_TRUE(file->write_at(0, data).has_value());
  std::vector<std::uint8_t> out(200);
  auto read = file->read_at(50, out);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoErrorKind::UnexpectedEof);
  // An offset the kernel cannot take is refused, not wrapped.
  auto huge = file->read_at(~0ull - 4, std::span<std::uint8_t>(out.data(), 8));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, IoErrorKind::InvalidInput);
}

TEST_F(FilesTest, LockConflictsWithinProcessAndWithOtherProcesses) {
  auto path = dir_ / "locked";
  auto first = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->try_lock_exclusive().has_value());

  auto second = File::open(path, OpenMode::ReadWrite);
  ASSERT_TRUE(second.has_value());
  auto refused = second->try_lock_exclusive();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);

  std::string cmd = "flock -n '" + path.string() + "' true";
  EXPECT_NE(std::system(cmd.c_str()), 0);

  ASSERT_TRUE(first->unlock().has_value());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(second->try_lock_exclusive().has_value());
}

TEST(IoErrorTest, TextNamesCallAndSystemError) {
  EXPECT_EQ(IoError::from_errno(ENOSPC, "pwrite").text(), "pwrite: No space left on device (os error 28)");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::InvalidData).text(), "invalid data");
  EXPECT_EQ(IoError::from_errno(EWOULDBLOCK, "flock").kind, IoErrorKind::WouldBlock);
}

}  // namespace
}  // namespace platform
