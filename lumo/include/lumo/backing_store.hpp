// BackingStore: the byte store under the page cache.
//
// The database file is reached only through this interface: the Linux file
// backend in production, the fault-injecting backend in tests. A backing
// store reports plain I/O errors; the page cache above it turns them into
// `StoreError` and makes them sticky.
//
// Thread-safety: `read` and `write` may be called from several threads at
// once (they are positional); the page cache serialises the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "lumo/error.hpp"

namespace lumo {

template <typename T>
using IoResult = common::Result<T, IoError>;

class BackingStore {
 public:
  virtual ~BackingStore() = default;

  // A short description for logs ("FileBackend { file: ... }").
  virtual std::string debug() const = 0;
  // Current length in bytes.
  virtual IoResult<std::uint64_t> len() = 0;
  // Fills `out` with the bytes at `offset`; all of them or an error.
  virtual IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Extends with zero bytes or truncates.
  virtual IoResult<void> set_len(std::uint64_t length) = 0;
  // Makes earlier writes durable. `eventual` allows a store to make them
  // durable later; the Linux backend always syncs at once.
  virtual IoResult<void> sync_data(bool eventual) = 0;
  // Writes all of `data` at `offset` or fails.
  virtual IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // A descriptor of the file that may be mapped read-only, or -1 when the
  // store is not a plain file (reads then go through `read` only). Reads
  // through a map see every completed `write`.
  virtual int map_descriptor() const { return -1; }
  // Gives storage to the holes of a sparse file within the range by writing
  // zeros there: a hole reads as zeros, so no byte anyone can read changes,
  // but a later write there allocates nothing at its sync. For speed only:
  // a store without holes does nothing, and a failure changes nothing that
  // matters (the caller goes on).
  virtual IoResult<void> fill_holes(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
    return {};
  }
  // Writes `pieces` back to back from `offset` (a run of adjacent pages), all
  // of them or fails. This form writes them one by one; a store that can
  // write them in one call does.
  virtual IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    for (std::span<const std::uint8_t> piece : pieces) {
      auto written = write(offset, piece);
      if (!written.has_value()) return written;
      offset += piece.size();
    }
    return {};
  }
};

}  // namespace lumo
