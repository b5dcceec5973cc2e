/*
 * Backs the database file's storage interface with a `platform::File`, passing most calls straight
 * on and turning each platform error into the engine's `IoError`. Both ways of opening go through
 * `create`, which takes the lock before a backend is built, so a backend in hand means the lock
 * was granted; the destructor gives it up. Hole filling and vectored writes work on the descriptor
 * itself, and both carry their own range checks because they convert offsets to `off_t`.
 */
#include "tree_store/page_store/file_backend/linux.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

namespace lumo {

// The kind is tested before the errno, so an end-of-file or invalid-data error keeps its kind even
// when it also carries an OS code. An error with neither becomes `Other` with its message.
IoError from_platform(const platform::IoError& error) {
  switch (error.kind) {
    case platform::IoErrorKind::UnexpectedEof: return IoError::unexpected_eof(error.message);
    case platform::IoErrorKind::InvalidData: return IoError::invalid_data(error.message);
    default: break;
  }
  if (error.os_code) return IoError::from_errno(*error.os_code, error.message);
  IoError out;
  out.kind = IoErrorKind::Other;
  out.message = error.message;
  return out;
}

namespace {

template <typename T>
IoResult<T> convert(platform::IoResult<T> result) {
  if (!result.has_value()) return common::unexpected(from_platform(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace

common::Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::create(platform::File file, Lock lock) {
  // The try forms do not wait: a conflicting lock comes back at once as `WouldBlock`, which is
  // told apart from a real failure below.
  auto locked = lock == Lock::Exclusive ? file.try_lock_exclusive() : file.try_lock_shared();
  if (!locked.has_value()) {
    // `file` goes out of scope here, which closes it.
    if (locked.error().kind == platform::IoErrorKind::WouldBlock)
      return common::unexpected(OpenError::DatabaseAlreadyOpen{});
    return common::unexpected(OpenError(StoreError(from_platform(locked.error()))));
  }
  // `std::make_unique` cannot reach the private constructor, hence the plain `new`.
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(file)));
}

common::Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open(const std::filesystem::path& path,
                                                                          platform::OpenMode mode) {
  auto file = platform::File::open(path, mode);
  if (!file.has_value()) return common::unexpected(OpenError(StoreError(from_platform(file.error()))));
  return create(std::move(file).value());
}

common::Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open_read_only(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::ReadOnly);
  if (!file.has_value()) return common::unexpected(OpenError(StoreError(from_platform(file.error()))));
  return create(std::move(file).value(), Lock::Shared);
}

FileBackend::~FileBackend() {
  // The descriptor is closed by `file_` even when the unlock fails; closing
  // releases the lock anyway.
  (void)file_.unlock();
}

std::string FileBackend::debug() const { return "FileBackend { file: " + file_.path().string() + " }"; }

IoResult<std::uint64_t> FileBackend::len() { return convert(file_.length()); }

IoResult<void> FileBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  return convert(file_.read_at(offset, out));
}

IoResult<void> FileBackend::set_len(std::uint64_t length) { return convert(file_.set_length(length)); }

// The `eventual` hint is ignored: either value gets the same data sync.
IoResult<void> FileBackend::sync_data(bool /*eventual*/) { return convert(file_.sync_data()); }

IoResult<void> FileBackend::fill_holes(std::uint64_t offset, std::uint64_t length) {
  // The file offset these seeks move is used by nothing else: every read
  // and write is positional.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // `kMax - offset` is reached only when `offset <= kMax`, so it cannot wrap. A range beyond
  // `off_t` counts as nothing to fill, not as an error.
  if (offset > kMax || length > kMax - offset) return {};
  const std::uint64_t end = offset + length;
  static const std::vector<std::uint8_t> zeros(65536, 0);
  std::uint64_t at = offset;
  // With 4096-byte pages, data only in page 3 and a range of pages 1 to 6, the first pass zeros
  // 4096 to 12288, and the second finds the next hole at 16384 and zeros up to 28672.
  while (at < end) {
    const off_t hole = ::lseek(file_.descriptor(), static_cast<off_t>(at), SEEK_HOLE);
    // No hole (or past the end of the file, which a fill never extends).
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= end) return {};
    const off_t data = ::lseek(file_.descriptor(), hole, SEEK_DATA);
    // `SEEK_DATA` fails when no data follows the hole, so the hole is taken to reach the end of
    // the range.
    const std::uint64_t stop = data < 0 ? end : std::min(end, static_cast<std::uint64_t>(data));
    // Writing past the end would grow the file, so each fill is capped at the current length. The
    // end of the file itself counts as a hole; there the inner loop writes nothing.
    auto length_now = len();
    if (!length_now.has_value()) return common::unexpected(std::move(length_now).error());
    for (std::uint64_t o = static_cast<std::uint64_t>(hole); o < std::min(stop, *length_now);) {
      const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), std::min(stop, *length_now) - o);
      ZENDRA_TRY(write(o, std::span<const std::uint8_t>(zeros.data(), n)));
      o += n;
    }
    at = stop;
  }
  return {};
}

IoResult<void> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return convert(file_.write_at(offset, data));
}

IoResult<void> FileBackend::write_vectored(std::uint64_t offset,
                                           std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  std::uint64_t total = 0;
  for (std::span<const std::uint8_t> piece : pieces) {
    // A call made only of empty pieces would write zero bytes, which is reported as an error
    // below.
    if (piece.empty()) continue;
    left.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
    total += piece.size();
  }
  // Checked before the first write, so an out-of-range request leaves the file untouched.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - total)
    return common::unexpected(IoError{IoErrorKind::Other, std::nullopt, "pwritev: offset out of range"});
  std::size_t first = 0;
  while (first < left.size()) {
    // The kernel refuses more than `IOV_MAX` pieces in one call; with a limit of 1024, 2500 pieces
    // need at least three calls.
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(file_.descriptor(), left.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same pieces go again at the same offset.
      if (errno == EINTR) continue;
      return common::unexpected(IoError::from_errno(errno, "pwritev"));
    }
    // Without progress the loop would repeat the same call forever.
    if (n == 0) return common::unexpected(IoError{IoErrorKind::Other, std::nullopt, "pwritev: wrote zero bytes"});
    offset += static_cast<std::uint64_t>(n);
    // Step past what was written; a partial piece keeps its rest.
    auto done = static_cast<std::size_t>(n);
    // For pieces of 3000 and 5000 bytes and `n` = 4000, the first is passed, `done` falls to 1000,
    // and the second keeps its last 4000 bytes for the next call.
    while (done > 0 && first < left.size()) {
      if (done >= left[first].iov_len) {
        done -= left[first].iov_len;
        ++first;
      } else {
        left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + done;
        left[first].iov_len -= done;
        done = 0;
      }
    }
  }
  return {};
}

}  // namespace lumo
