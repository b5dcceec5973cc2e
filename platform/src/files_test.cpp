/*
 * Exercises the file layer on a real file system: open modes, positional reads and writes, locks,
 * capped whole-file reads, new private files, renames and error texts. Results are checked from
 * two sides: by the returned value or error kind, and by an independent look through stat,
 * std::filesystem, a plain stream or the flock command. Some tests change state of the whole
 * process, namely the umask, the SIGXFSZ handler and the file-size limit. They put it back before
 * they judge the result of the call under test, because a failed ASSERT leaves the test at once.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so names such as "fifo", "target" and
// "dangling" can recur in several tests without meeting.
class FilesTest : public ::testing::Test {
 protected:
  platform::testing::TempDir temp_;
  // Members are initialised in the order of their declaration, so temp_ must stay above dir_,
  // which is computed from it.
  fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, CreatesOwnerOnlyFileAndRoundTripsPositionalIo) {
  auto path = dir_ / "db";
  // ReadWrite does not create. This has to run before the creating open, since afterwards the name
  // exists and the open would succeed.
  EXPECT_FALSE(File::open(path, OpenMode::ReadWrite).has_value());
  auto file = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::uint8_t> data{1, 2, 3, 4, 5};
  ASSERT_TRUE(file->write_at(4096, data).has_value());
  // Writing 5 bytes at 4096 in an empty file extends it to 4096 + 5 = 4101; the bytes before the
  // write become a hole.
  EXPECT_EQ(file->length().value(), 4101u);

  std::vector<std::uint8_t> back(5);
  ASSERT_TRUE(file->read_at(4096, back).has_value());
  EXPECT_EQ(back, data);
  // A hole reads as zeros.
  std::vector<std::uint8_t> hole(8, 0xFF);
  // The buffer starts as 0xFF, so a read that reported success without filling it would fail the
  // comparison.
  ASSERT_TRUE(file->read_at(0, hole).has_value());
  EXPECT_EQ(hole, std::vector<std::uint8_t>(8, 0));

  // Shortens the file from 4101 bytes to 10, so the new length cannot be a leftover of the write.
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
  // Only 50 of the 200 bytes asked for exist after offset 50. read_at fills the whole buffer or
  // fails, so a short read comes back as an error rather than as a count the caller must check.
  auto read = file->read_at(50, out);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoErrorKind::UnexpectedEof);
  // An offset the kernel cannot take is refused, not wrapped.
  auto huge = file->read_at(~0ull - 4, std::span<std::uint8_t>(out.data(), 8));
  // The offset is 2^64 - 5, and adding the 8 bytes of the buffer would wrap round to 3. It is also
  // beyond what a signed 64-bit file offset can hold.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, IoErrorKind::InvalidInput);
}

TEST_F(FilesTest, LockConflictsWithinProcessAndWithOtherProcesses) {
  auto path = dir_ / "locked";
  auto first = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->try_lock_exclusive().has_value());

  // A flock lock belongs to the open file description, not to the process. Opening the path again
  // makes a new description, so the two File objects compete although one process owns both.
  auto second = File::open(path, OpenMode::ReadWrite);
  ASSERT_TRUE(second.has_value());
  auto refused = second->try_lock_exclusive();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);

  // With -n the command gives up at once with a non-zero status instead of waiting for the lock,
  // so the test cannot hang here. The quotes keep the path one word for the shell.
  std::string cmd = "flock -n '" + path.string() + "' true";
  EXPECT_NE(std::system(cmd.c_str()), 0);

  ASSERT_TRUE(first->unlock().has_value());
  // The command holds its lock only while it runs "true". It is gone when std::system returns,
  // which leaves the lock free for the second File.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(second->try_lock_exclusive().has_value());
}

// Readers share the lock among themselves, never with a writer, and a file
// opened read-only refuses every change.
TEST_F(FilesTest, SharedLocksExcludeOnlyTheExclusiveOneAndReadOnlyRefusesChanges) {
  auto path = dir_ / "shared";
  // The writer comes first because it creates the file; the read-only opens below need it to
  // exist.
  auto writer = File::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer.has_value());
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(writer->write_at(0, bytes).has_value());
  auto first = File::open(path, OpenMode::ReadOnly);
  auto second = File::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(first.has_value() && second.has_value());

  ASSERT_TRUE(writer->try_lock_exclusive().has_value());
  auto refused = first->try_lock_shared();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);
  // The writer has to let go before the readers try, or both shared requests would be refused like
  // the one above.
  ASSERT_TRUE(writer->unlock().has_value());

  ASSERT_TRUE(first->try_lock_shared().has_value());
  EXPECT_TRUE(second->try_lock_shared().has_value());
  auto exclusive = writer->try_lock_exclusive();
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_EQ(exclusive.error().kind, IoErrorKind::WouldBlock);
  // Without -s the flock command asks for an exclusive lock, so its failure shows that the shared
  // locks also hold against another process.
  EXPECT_NE(std::system(("flock -n '" + path.string() + "' true").c_str()), 0);

  std::vector<std::uint8_t> out(3);
  ASSERT_TRUE(first->read_at(0, out).has_value());
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(first->write_at(0, bytes).has_value());
  EXPECT_FALSE(first->set_length(0).has_value());
  // The length is still 3, so the refused set_length(0) did not cut the file before failing.
  EXPECT_EQ(*first->length(), 3u);
  EXPECT_FALSE(File::open(dir_ / "missing", OpenMode::ReadOnly).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A FIFO without a writer does not hold the open up.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until some process opens it for writing. If
  // that behaviour came back, this line would hang rather than report a failure.
  EXPECT_TRUE(File::open(dir_ / "fifo", OpenMode::ReadOnly).has_value());
}

// The stream is a temporary that is destroyed at the end of the statement, which flushes and
// closes it. The text is therefore in the file when the caller goes on to read it by path.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened yields an empty string, so a comparison with non-empty text also
// shows that the file is there.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FilesTest, ReadWholeFileAndItsSizeTakeOnlyRegularFilesWithinTheCap) {
  const std::string big(200'000, 'x');  // several reads
  write_file(dir_ / "abc", "abc");
  write_file(dir_ / "abcd", "abcd");
  write_file(dir_ / "empty", "");
  write_file(dir_ / "big", big);
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "abc", dir_ / "link");

  struct Case {
    std::string name;
    fs::path path;
    // The cap is inclusive: 3 bytes pass a cap of 3 and 4 bytes do not, and an empty file passes a
    // cap of 0.
    std::uint64_t cap;
    Links links;
    std::optional<std::string> text;  // none: fails
    IoErrorKind kind = IoErrorKind::Other;
    // Expected only where a system error number goes with the failure: ENOENT, EISDIR or ELOOP.
    // The refusals for size and for file type carry none, and the test checks that too.
    std::optional<int> os_code = std::nullopt;
  };
  // The FIFO and /dev/zero guard against waiting for a writer and against reading without end. The
  // same link appears twice, so that only the Links argument decides between its target's text and
  // ELOOP.
  const std::vector<Case> cases = {
      {"exactly_the_cap", dir_ / "abc", 3, Links::Follow, "abc"},
      {"empty", dir_ / "empty", 0, Links::Follow, ""},
      {"many_reads", dir_ / "big", big.size(), Links::Follow, big},
      {"over_the_cap", dir_ / "abcd", 3, Links::Follow, std::nullopt, IoErrorKind::FileTooLarge},
      {"missing", dir_ / "none", 10, Links::Follow, std::nullopt, IoErrorKind::NotFound, ENOENT},
      {"folder", dir_ / "folder", 10, Links::Follow, std::nullopt, IoErrorKind::IsADirectory, EISDIR},
      {"fifo_without_writer", dir_ / "fifo", 10, Links::Follow, std::nullopt, IoErrorKind::NotRegularFile},
      {"device", "/dev/zero", 10, Links::Follow, std::nullopt, IoErrorKind::NotRegularFile},
      {"link_followed", dir_ / "link", 10, Links::Follow, "abc"},
      {"link_refused", dir_ / "link", 10, Links::DoNotFollow, std::nullopt, IoErrorKind::Other, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_whole_file(c.path, c.cap, c.links);
    // The size before the read fails as the read does, but for the cap.
    auto size = regular_file_size(c.path, c.links);
    // Tests whether a text is expected, not whether it has content: the "empty" case holds an
    // empty string and still takes the success branch.
    if (c.text) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *c.text);
      ASSERT_TRUE(size.has_value()) << size.error().text();
      EXPECT_EQ(*size, c.text->size());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind) << read.error().text();
    EXPECT_EQ(read.error().os_code, c.os_code);
    // regular_file_size takes no cap, so this is the one failing case where it succeeds: it
    // reports the 4 bytes of "abcd" while the read refuses them.
    if (c.kind == IoErrorKind::FileTooLarge) {
      ASSERT_TRUE(size.has_value()) << size.error().text();
      EXPECT_EQ(*size, 4u);
      continue;
    }
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind, c.kind) << size.error().text();
    EXPECT_EQ(size.error().os_code, c.os_code);
  }
  // Room asked for beyond the text.
  auto roomy = read_whole_file(dir_ / "big", big.size(), Links::Follow, 64);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_EQ(*roomy, big);
  // The extra 64 is spare capacity only, at least 200064 in total here. The text itself stays at
  // 200000 characters, as the comparison above shows.
  EXPECT_GE(roomy->capacity(), big.size() + 64);
}

TEST_F(FilesTest, NewPrivateFileNeverReplacesAnythingAndLeavesNothingHalfWritten) {
  const auto path = dir_ / "config.yaml";
  ASSERT_TRUE(write_new_private_file(path, "first").has_value());
  EXPECT_EQ(file_text(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = write_new_private_file(path, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  // The old text must survive the refusal; a file emptied on opening would show up here.
  EXPECT_EQ(file_text(path), "first");

  // A dangling link is a taken name too; its target is not created.
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  auto through_link = write_new_private_file(dir_ / "dangling", "x");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, IoErrorKind::AlreadyExists);
  // fs::exists follows links, so asking it about "dangling" would say no as well. The target is
  // checked by its own name to show that nothing was written through the link.
  EXPECT_FALSE(fs::exists(dir_ / "target"));

  // Missing parent folders are not created for the caller.
  EXPECT_EQ(write_new_private_file(dir_ / "no" / "such", "x").error().kind, IoErrorKind::NotFound);
}

TEST_F(FilesTest, NewPrivateFileIsOwnerReadWriteWhateverTheUmask) {
  // A umask that takes the owner's write bit would leave a file created
  // 0600 read-only (0400).
  const auto path = dir_ / "masked";
  // The umask belongs to the whole process, so the old one is put back right after the call and
  // before an assertion can end the test.
  const mode_t old_mask = ::umask(0277);
  auto written = write_new_private_file(path, "text");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text(path), "text");
}

TEST_F(FilesTest, CreateNewTakesOnlyAFreeNameAndFollowsNoLink) {
  const auto path = dir_ / "new.lumo";
  auto created = File::open(path, OpenMode::CreateNew);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(created->write_at(0, std::vector<std::uint8_t>{7}).has_value());

  EXPECT_EQ(File::open(path, OpenMode::CreateNew).error().kind, IoErrorKind::AlreadyExists);
  // The byte written through the first File is still there, so the refused open did not truncate
  // the file.
  EXPECT_EQ(file_text(path), "\x07");
  fs::create_symlink(dir_ / "target", dir_ / "dangling");
  EXPECT_EQ(File::open(dir_ / "dangling", OpenMode::CreateNew).error().kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// A file without a name: nothing appears in its folder, not even while it
// is written, it is 0600 whatever the umask, and a duplicate keeps it
// readable after the first descriptor is closed.
TEST_F(FilesTest, AnUnnamedFileLeavesNoNameAndLivesWhileADescriptorDoes) {
  const mode_t old_mask = ::umask(0277);
  auto file = File::create_unnamed(dir_);
  ::umask(old_mask);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // There is no file name to report, so path() gives the folder that was passed in.
  EXPECT_EQ(file->path(), dir_);
  struct stat st {};
  // Uses the descriptor because no path leads to this file.
  ASSERT_EQ(::fstat(file->descriptor(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link count of zero means that no directory entry refers to the file, under this folder or
  // elsewhere.
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_TRUE(file->write_at(0, std::vector<std::uint8_t>{1, 2, 3}).has_value());
  EXPECT_TRUE(fs::is_empty(dir_));

  auto second = file->duplicate();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(second->descriptor(), file->descriptor());
  // The close-on-exec flag belongs to the descriptor, and a plain dup would clear it. Without it,
  // a program started by exec would inherit the file.
  EXPECT_GE(::fcntl(second->descriptor(), F_GETFD) & FD_CLOEXEC, 1);
  { File gone = std::move(*file); }
  std::vector<std::uint8_t> back(3);
  // The block above moved the first File into a local that closed its descriptor on leaving. The
  // kernel keeps a file without links until its last descriptor closes, so the data is still
  // readable through the duplicate.
  ASSERT_TRUE(second->read_at(0, back).has_value());
  EXPECT_EQ(back, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(fs::is_empty(dir_));

  // A folder that is not there, or is not a folder, is an error.
  EXPECT_EQ(File::create_unnamed(dir_ / "missing").error().kind, IoErrorKind::NotFound);
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_FALSE(File::create_unnamed(dir_ / "plain").has_value());
}

TEST_F(FilesTest, NewPrivateFileIsRemovedWhenItsWriteFails) {
  // A file-size limit makes the write fail part-way (EFBIG, not SIGXFSZ).
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Copies the old limits so that the hard limit stays as it was. Only the soft limit is lowered,
  // which a process without privileges may raise again afterwards.
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // At most 16 of the 1000 bytes fit under the limit. The signal has to be ignored by now, since
  // its default action ends the process instead of letting the write return EFBIG.
  auto written = write_new_private_file(dir_ / "partial", std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code, EFBIG);
  // The file had already been created when the write failed, so its absence shows that the failure
  // path removed it.
  EXPECT_FALSE(fs::exists(dir_ / "partial"));
}

TEST_F(FilesTest, RenameNoReplaceMovesOnlyOntoAFreeName) {
  write_file(dir_ / "a", "A");
  write_file(dir_ / "b", "B");
  // A plain rename would silently replace "b". Both texts are read afterwards to show that neither
  // side was touched.
  auto taken = rename_no_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(file_text(dir_ / "a"), "A");
  EXPECT_EQ(file_text(dir_ / "b"), "B");

  ASSERT_TRUE(rename_no_replace(dir_ / "a", dir_ / "c").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(file_text(dir_ / "c"), "A");

  // "a" was moved to "c" above, so the source is what is missing here.
  EXPECT_EQ(rename_no_replace(dir_ / "a", dir_ / "d").error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(sync_directory(dir_).has_value());
  EXPECT_EQ(sync_directory(dir_ / "none").error().kind, IoErrorKind::NotFound);
}

TEST(IoErrorTest, TextNamesCallAndSystemError) {
  // The number and the wording are those of Linux for ENOSPC. An error made from a kind alone has
  // neither a call name nor a number, so its text is only the words for the kind.
  EXPECT_EQ(IoError::from_errno(ENOSPC, "pwrite").text(), "pwrite: No space left on device (os error 28)");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::InvalidData).text(), "invalid data");
  EXPECT_EQ(IoError::from_errno(EWOULDBLOCK, "flock").kind, IoErrorKind::WouldBlock);
}

}  // namespace
}  // namespace platform
