// FileBackend: the database file on Linux, held under a whole-file lock.
//
// The lock (`flock`, exclusive, non-blocking) is what keeps a second process,
// or a second open in this process, from opening the same database: it
// belongs to this backend's open file description and is released when the
// backend is destroyed. A read-only backend (a file opened `O_RDONLY`) takes
// the shared lock instead: readers beside each other, never beside a
// writer. Reads and writes are positional (`pread`/`pwrite`), so no seek
// state is shared between threads.
//
// Thread-safety: as `BackingStore`.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "lumo/backing_store.hpp"
#include "lumo/error.hpp"
#include "platform/files.hpp"

namespace lumo {

// The engine's form of a platform I/O error.
IoError from_platform(const platform::IoError& error);

class FileBackend final : public BackingStore {
 public:
  enum class Lock : std::uint8_t { Exclusive, Shared };
  // Takes the lock on an open file. A conflicting lock held by another open
  // of the file gives `DatabaseAlreadyOpen`; any other failure the I/O
  // error. On failure the file is closed.
  static common::Result<std::unique_ptr<FileBackend>, OpenError> create(platform::File file,
                                                                        Lock lock = Lock::Exclusive);
  // Opens an existing file for reading only (`O_RDONLY`) under the shared
  // lock: every write, length change or sync through it fails.
  static common::Result<std::unique_ptr<FileBackend>, OpenError> open_read_only(const std::filesystem::path& path);
  // Opens and locks the file: by default creating it with mode 0600 when
  // missing; with `platform::OpenMode::ReadWrite` a missing file is an error.
  static common::Result<std::unique_ptr<FileBackend>, OpenError> open(
      const std::filesystem::path& path, platform::OpenMode mode = platform::OpenMode::ReadWriteCreate);

  ~FileBackend() override;

  std::string debug() const override;
  IoResult<std::uint64_t> len() override;
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult<void> set_len(std::uint64_t length) override;
  IoResult<void> sync_data(bool eventual) override;
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  int map_descriptor() const override { return file_.descriptor(); }
  // Finds the holes with `lseek` (`SEEK_HOLE`, `SEEK_DATA`) and writes zeros
  // into them; a file system that cannot say has no holes.
  IoResult<void> fill_holes(std::uint64_t offset, std::uint64_t length) override;
  // One pwritev per run (more only for a partial write or past IOV_MAX).
  IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override;

 private:
  explicit FileBackend(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

}  // namespace lumo
