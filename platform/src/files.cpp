/*
 * Wraps Linux file calls so that failures come back as IoError values, with a kind to branch on
 * and, where a system call failed, its errno. `File` owns one descriptor and reads and writes at
 * explicit offsets, so its callers share no file position; the free functions open, use and close
 * a descriptor within one call. Opens, reads, writes, locks and syncs are repeated when a signal
 * interrupts them, while close is not. Since errno lasts only until the next call that sets it, it
 * is turned into an error, or saved, before any clean-up runs.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/unique_fd.hpp"

namespace platform {

namespace {

// ENOTDIR counts as NotFound because a path such as "file/sub" cannot exist below a plain file. On
// Linux EAGAIN equals EWOULDBLOCK and ENOTSUP equals EOPNOTSUPP, so adding either as a case would
// not compile.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL:
    case EFBIG:
    case EOVERFLOW: return IoErrorKind::InvalidInput;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

// Offsets reach the kernel as off_t; a value beyond its range is refused
// here rather than wrapped into a negative offset.
bool fits_off_t(std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Written as a subtraction because `offset + length` could wrap around. With the offset at kMax,
  // a length of 0 passes and a length of 1 is refused, as 1 > 0; the first test keeps the
  // subtraction from going below zero.
  return offset <= kMax && length <= kMax - offset;
}

// Carries no errno, as the request is turned down before a system call is made.
IoError out_of_range(std::string_view what) {
  return IoError::of_kind(IoErrorKind::InvalidInput, std::string(what) + ": offset out of range");
}

// The default argument reads errno at the moment of the call, so call this straight after the
// failure; pass `code` when anything ran in between.
common::Unexpected<IoError> failed(std::string_view what, int code = errno) {
  return common::unexpected(IoError::from_errno(code, what));
}

// Returns a negative value with errno still set for the caller to read. `mode` matters only with
// flags that create a file.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoError too_large(std::uint64_t max_size) {
  return IoError::of_kind(IoErrorKind::FileTooLarge, "file larger than " + std::to_string(max_size) + " bytes");
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::NotRegularFile: return "not a regular file";
    case IoErrorKind::FileTooLarge: return "file too large";
    case IoErrorKind::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new kind lacks its name.
  return "other error";
}

IoError IoError::from_errno(int code, std::string_view what) {
  IoError error;
  error.kind = kind_of_errno(code);
  error.os_code = code;
  error.message = std::string(what);
  return error;
}

IoError IoError::of_kind(IoErrorKind kind, std::string message) {
  IoError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

// The system's words are added here and not stored: code 2 with message "open" gives "open: No
// such file or directory (os error 2)". Without a code the message stands alone, and an empty one
// is replaced by the name of the kind.
std::string IoError::text() const {
  std::string out = message;
  if (os_code) {
    if (!out.empty()) out += ": ";
    out += std::strerror(*os_code);
    out += " (os error " + std::to_string(*os_code) + ")";
  } else if (out.empty()) {
    out = std::string(io_error_kind_name(kind));
  }
  return out;
}

// CreateNew fails with AlreadyExists when the name is taken, and returns without syncing the
// parent folder. ReadWriteCreate creates or opens, and syncs the parent only when it made the
// file. The other modes open what exists.
IoResult<File> File::open(const std::filesystem::path& path, OpenMode mode) {
  // O_NONBLOCK keeps a read-only open from waiting for the writer of a FIFO, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int flags = (mode == OpenMode::ReadOnly ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDWR) | O_CLOEXEC;
  bool created = false;
  int fd = -1;
  if (mode == OpenMode::CreateNew) {
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return common::unexpected(IoError::from_errno(errno, "open"));
    return File(fd, path);
  }
  if (mode == OpenMode::ReadWriteCreate) {
    // Try to create first, so that we know whether the directory entry is
    // new and must be made durable.
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) created = true;
    // EEXIST is the expected answer for an existing file: `fd` stays negative and the plain open
    // below takes over.
    if (fd < 0 && errno != EEXIST) return common::unexpected(IoError::from_errno(errno, "open"));
  }
  if (fd < 0) {
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return common::unexpected(IoError::from_errno(errno, "open"));
  }
  // The descriptor gets its owner before the sync, so a failed sync closes it on the way out. The
  // new file itself stays on disk.
  File file(fd, path);
  if (created) {
    auto parent = path.parent_path();
    // A bare name such as "data" has an empty parent, which stands for the current folder.
    if (parent.empty()) parent = ".";
    ZENDRA_TRY(sync_directory(parent));
  }
  return file;
}

// Makes a file without a name, which the kernel frees once its last descriptor is closed. O_EXCL
// rules out linking it into a folder later. The `File` keeps the folder as its path.
IoResult<File> File::create_unnamed(const std::filesystem::path& folder) {
  UniqueFd fd(open_retrying(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // A kernel without O_TMPFILE sees only its O_DIRECTORY part and refuses
    // to open a folder for writing.
    const int code = errno;
    IoError error = IoError::from_errno(code, "open(O_TMPFILE)");
    // Only the kind changes; `os_code` still holds EISDIR.
    if (code == EISDIR) error.kind = IoErrorKind::Unsupported;
    return common::unexpected(std::move(error));
  }
  // The creation mode is narrowed by the umask.
  if (::fchmod(fd.get(), 0600) != 0) return failed("fchmod");
  return File(fd.release(), folder);
}

// Both descriptors refer to one open file description, so they share its flock lock: unlocking
// through either releases it for both. The copy is close-on-exec from the start.
IoResult<File> File::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failed("fcntl(F_DUPFD_CLOEXEC)");
  return File(fd, path_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self-assignment test matters because `close_now` would otherwise close the descriptor about
// to be kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close_now(); }

// Resetting to -1 makes a second call do nothing; closing the old number again could hit a
// descriptor opened since. An error from close is dropped, so call `sync_data` first where a write
// error must be seen.
void File::close_now() {
  if (fd_ >= 0) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

IoResult<void> flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return common::unexpected(IoError::from_errno(errno, "flock"));
  return {};
}

}  // namespace

// With LOCK_NB a lock held elsewhere comes back as WouldBlock at once. Going from shared to
// exclusive is not atomic: the kernel drops the old lock first, so a refused upgrade may leave
// none.
IoResult<void> File::try_lock_exclusive() { return flock_retrying(fd_, LOCK_EX | LOCK_NB); }

IoResult<void> File::try_lock_shared() { return flock_retrying(fd_, LOCK_SH | LOCK_NB); }

IoResult<void> File::unlock() { return flock_retrying(fd_, LOCK_UN); }

// Fills the whole span or fails. If pread delivers 10 of 16 bytes, the next turn asks for 6 at
// offset + 10. End of file before the span is full is UnexpectedEof, with the bytes read so far
// left in `out`; an empty span succeeds without a read.
IoResult<void> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!fits_off_t(offset, out.size())) return common::unexpected(out_of_range("pread"));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::unexpected(IoError::from_errno(errno, "pread"));
    }
    if (n == 0) return common::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A failure part way leaves the bytes already written in the file. Success does not mean the data
// is on disk; that takes `sync_data`.
IoResult<void> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  if (!fits_off_t(offset, data.size())) return common::unexpected(out_of_range("pwrite"));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::unexpected(IoError::from_errno(errno, "pwrite"));
    }
    // Without this a write that makes no progress would loop for ever.
    if (n == 0) return common::unexpected(IoError::of_kind(IoErrorKind::Other, "pwrite: wrote zero bytes"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return common::unexpected(IoError::from_errno(errno, "fstat"));
  return static_cast<std::uint64_t>(st.st_size);
}

// Growing the file fills the new part with zeros; shrinking it discards the tail.
IoResult<void> File::set_length(std::uint64_t length) const {
  if (!fits_off_t(length, 0)) return common::unexpected(out_of_range("ftruncate"));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return common::unexpected(IoError::from_errno(errno, "ftruncate"));
  return {};
}

// Flushes the contents and the metadata needed to read them back, such as a new size. The file's
// name in its folder is made durable by `sync_directory`.
IoResult<void> File::sync_data() const {
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return common::unexpected(IoError::from_errno(errno, "fdatasync"));
  return {};
}

IoResult<void> sync_directory(const std::filesystem::path& directory) {
  const int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::unexpected(IoError::from_errno(errno, "open directory"));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved because close may overwrite errno before the error is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return common::unexpected(IoError::from_errno(saved, "fsync directory"));
  return {};
}

namespace {

// An open regular file and its size, opened for a whole-file read.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The checks use fstat on the open descriptor, so the file examined is the one then read, even if
// the path is replaced meanwhile.
IoResult<RegularFile> open_regular_file(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; a FIFO or a
  // device (/dev/zero would be read without end) is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Applies to the last component of the path only; links in the folders above it are still
  // followed.
  if (links == Links::DoNotFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(open_retrying(path.c_str(), flags));
  if (fd.get() < 0) return failed("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("fstat");
  // The code is passed explicitly, since fstat succeeded and errno says nothing here.
  if (S_ISDIR(st.st_mode)) return failed("read", EISDIR);
  if (!S_ISREG(st.st_mode))
    return common::unexpected(IoError::of_kind(IoErrorKind::NotRegularFile, "not a regular file"));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

IoResult<std::uint64_t> regular_file_size(const std::filesystem::path& path, Links links) {
  ZENDRA_TRY_ASSIGN(auto file, open_regular_file(path, links));
  return file.size;
}

// `max_size` is inclusive. The size test refuses large files before memory is reserved, and the
// loop tests again as it reads. `spare` adds capacity beyond the file's size, so a caller can
// append that much without a reallocation.
IoResult<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_size, Links links,
                                      std::size_t spare) {
  ZENDRA_TRY_ASSIGN(auto file, open_regular_file(path, links));
  if (file.size > max_size) return common::unexpected(too_large(max_size));

  std::string text;
  text.reserve(static_cast<std::size_t>(file.size) + spare);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read");
    if (n == 0) break;
    // The file may grow after the size check.
    if (text.size() + static_cast<std::size_t>(n) > max_size) return common::unexpected(too_large(max_size));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The first failure is kept in `error` and `what`, the later steps are skipped, and one exit
// closes and removes the file. An existing file fails at the open and returns before that exit, so
// it is never unlinked.
IoResult<void> write_new_private_file(const std::filesystem::path& path, std::string_view contents) {
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed("open");
  int error = 0;
  const char* what = "write";
  // The creation mode is narrowed by the umask; the file is 0600 whatever it is.
  if (::fchmod(fd.get(), 0600) != 0) {
    error = errno;
    what = "fchmod";
  }
  std::size_t written = 0;
  while (error == 0 && written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it.
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0) {
    int rc;
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error = errno;
      what = "fsync";
    }
  }
  // Closes explicitly because the destructor would drop the error. An earlier failure keeps
  // precedence.
  if (const int closed = fd.close_now(); closed != 0 && error == 0) {
    error = closed;
    what = "close";
  }
  if (error != 0) {
    ::unlink(path.c_str());
    return failed(what, error);
  }
  return {};
}

// An existing `to` gives AlreadyExists on both routes, as link also refuses a taken name. The
// fallback has two steps: for a moment both names exist, and they both remain if the unlink fails.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failed("renameat2");
  // A file system without the no-replace rename.
  if (::link(from.c_str(), to.c_str()) != 0) return failed("link");
  if (::unlink(from.c_str()) != 0) return failed("unlink");
  return {};
}

}  // namespace platform
