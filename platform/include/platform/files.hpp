// Files: opening with owner-only permissions, files without a name, the
// whole-file lock,
// positional I/O, length, end of file and flushing to disk; and whole-file
// helpers: reading a file with a size cap (and its size before the read),
// writing a new private file,
// syncing a folder and moving a file without replacing another.
//
// `File` owns one open descriptor and closes it when it is destroyed. Its
// positional calls (`read_at`, `write_at`) share no seek state, so one `File`
// may be read and written from several threads at once; the other calls are
// plain system calls and are equally safe to call concurrently.
//
// The lock is `flock(LOCK_EX | LOCK_NB)`, or `flock(LOCK_SH | LOCK_NB)` for a
// reader that must not read under a writer: it belongs to the open file
// description, so it conflicts with a second open of the same file in this
// process as well as with other processes (fcntl record locks would not).
// Shared locks do not conflict with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

// What went wrong, independent of the operating system's numbering.
enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  // The whole-file lock is held by another open of the file.
  WouldBlock,
  Interrupted,
  InvalidInput,
  InvalidData,
  // A read reached the end of the file before it had all the bytes it asked for.
  UnexpectedEof,
  StorageFull,
  // Whole-file reads: the path names a folder, something else that is not
  // a regular file (a FIFO, a device, a socket), or a file over the cap.
  IsADirectory,
  NotRegularFile,
  FileTooLarge,
  // The file system (or the kernel) cannot do what was asked, as a folder
  // on one that cannot hold a file without a name.
  Unsupported,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O failure of the platform: its kind, the operating-system error code
// when there is one, and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string message;

  // From errno after a failed call; `what` names the call ("pread", ...).
  static IoError from_errno(int code, std::string_view what);
  static IoError of_kind(IoErrorKind kind, std::string message = {});

  // The platform's own text of the error: the message, then the system's
  // description and code when there is one (for example
  // "pwrite: No space left on device (os error 28)").
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = common::Result<T, IoError>;

enum class OpenMode : std::uint8_t {
  // The file must exist.
  ReadWrite,
  // The file is created (mode 0600) when it does not exist; after creating
  // it the parent directory is synced so that the new name is durable.
  ReadWriteCreate,
  // The file is created (mode 0600) and must not exist: anything at the
  // path, a symbolic link included, fails with kind `AlreadyExists`. The
  // parent directory is not synced.
  CreateNew,
  // The file must exist and is opened for reading only (`O_RDONLY`): every
  // write, length change or sync through it fails. The open never waits (a
  // FIFO) nor takes a controlling terminal.
  ReadOnly,
};

class File {
 public:
  static IoResult<File> open(const std::filesystem::path& path, OpenMode mode);
  // A new, empty regular file without a name on the file system of
  // `folder` (`O_TMPFILE | O_EXCL`, mode 0600 whatever the umask), open for
  // reading and writing. No name of it ever exists, and `O_EXCL` keeps one
  // from being given to it later, so it is gone with its last descriptor
  // however the process ends (SIGKILL included). A file system that cannot
  // make such a file, or a kernel that does not know `O_TMPFILE`, fails
  // with kind `Unsupported`. `path()` is `folder`.
  static IoResult<File> create_unnamed(const std::filesystem::path& folder);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Takes the exclusive whole-file lock without waiting. A lock held by
  // another open of the file fails with kind `WouldBlock`.
  IoResult<void> try_lock_exclusive();
  // Takes the shared whole-file lock without waiting: other shared locks
  // are granted beside it, an exclusive one held by another open of the
  // file fails with kind `WouldBlock`.
  IoResult<void> try_lock_shared();
  IoResult<void> unlock();

  // A second descriptor of this open file (`F_DUPFD_CLOEXEC`), which shares
  // its whole-file lock and keeps the file open when this one is closed:
  // how a file without a name is lent to an owner that closes what it is
  // given.
  IoResult<File> duplicate() const;

  // Reads exactly `out.size()` bytes at `offset`, retrying interrupted calls
  // and short reads. Reaching the end of the file first fails with kind
  // `UnexpectedEof` (never a retry loop).
  IoResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes all of `data` at `offset`, retrying interrupted calls and short writes.
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;

  IoResult<std::uint64_t> length() const;
  // Extends with zero bytes or truncates.
  IoResult<void> set_length(std::uint64_t length) const;
  // Makes the written data durable (fdatasync).
  IoResult<void> sync_data() const;

  int descriptor() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_now();

  int fd_ = -1;
  std::filesystem::path path_;
};

// Syncs a directory, so that names created or renamed inside it are durable.
IoResult<void> sync_directory(const std::filesystem::path& directory);

enum class Links : std::uint8_t {
  Follow,
  // A symbolic link at the path itself is refused (kind `Other`, ELOOP).
  DoNotFollow,
};

// Reads the whole of a regular file of at most `max_size` bytes. A folder
// fails with kind `IsADirectory` (os code EISDIR), anything else that is not
// a regular file with `NotRegularFile`, and a file over the cap, also one
// that grows past it while it is read, with `FileTooLarge`; none of these
// is read at all. The open never waits (a FIFO) nor takes a controlling
// terminal. Failed calls carry their os code ("open", "fstat", "read"). The
// text's buffer has room for `spare` bytes more, for a caller that makes
// it longer in place.
IoResult<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_size,
                                      Links links = Links::Follow, std::size_t spare = 0);

// The size of the regular file at `path`, from fstat of a descriptor opened
// as `read_whole_file` opens it (so it fails as that does for what is not a
// regular file), before anything is read.
IoResult<std::uint64_t> regular_file_size(const std::filesystem::path& path, Links links = Links::Follow);

// Creates `path` (mode 0600, whatever the umask) only when nothing is
// there, not even a dangling link, writes `contents` and syncs it. A name that is taken fails
// with kind `AlreadyExists` and leaves what is there alone; any later
// failure removes the new file, so no partial file is left behind. The
// folder is not synced: call `sync_directory` to make the name durable.
IoResult<void> write_new_private_file(const std::filesystem::path& path, std::string_view contents);

// Renames `from` to `to` only when `to` does not exist (kind
// `AlreadyExists` otherwise): renameat2 with RENAME_NOREPLACE, or, on a file
// system without it, a hard link (which fails just as atomically on a
// taken name) and an unlink of `from`. Neither folder is synced.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
