// BufferedPageFile: the page cache between the page store and the backing
// store, and the page buffers it hands out.
//
// Every byte the engine reads from or writes to the database file passes
// through here. Committed pages live in a read cache split into 131 stripes
// (the stripe of offset x is x mod 131), each an `LruPageCache` behind its
// own reader-writer lock. Pages written since the last flush live in one
// write buffer behind a mutex; a page lent out for modification is a
// `DirtyPage` and its entry stays in the write buffer, empty, until the page
// is released. Both caches are bounded by byte budgets given at creation;
// the budgets are soft limits (counters are updated atomically across
// stripes).
//
// When the backend is a plain file (`map_descriptor`), clean pages are not
// copied into the read cache at all: they are read in place from a
// read-only map of the file (`FileMap`) once marked: checked on a copy read
// from the file at first use, or written by this process (pages the write
// buffer writes back are marked instead of cached). The read cache then serves only pages the
// map cannot (a backend without a descriptor, or a map the kernel refused
// to grow); the write buffer and its budget work as before.
//
// After any failed backend call `io_failed` is set for good: every later call
// that would reach the backend fails with `PreviousIo` without calling it,
// while pages already cached are still served.
//
// Thread-safety: every method may be called from any thread. Lock order: the
// write buffer's mutex may be held while one stripe lock is taken, never the
// reverse, and never two stripe locks at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "lumo/backing_store.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/file_map.hpp"
#include "tree_store/page_store/lru_cache.hpp"

namespace lumo {

// The bytes of one page (2^order base pages), shared by reference count and
// never changed while shared. Only a `DirtyPage`, which holds its buffer
// alone, writes into one.
class PageBuffer {
 public:
  PageBuffer() = default;
  static PageBuffer zeroed(std::size_t length);

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // A new reference to the same bytes.
  PageBuffer copy() const { return *this; }
  // Number of live references (for tests and invariant checks).
  long use_count() const { return data_.use_count(); }
  // A reference that keeps the bytes alive, for views handed out of the
  // engine.
  std::shared_ptr<const void> keeper() const { return data_; }
  // Whether the bytes are the file's own, read in place through the file
  // map: they stay readable while the reference lives, but they are those
  // of the file, so they keep their meaning only while the page is in use
  // (a view handed out of a snapshot holds the snapshot too).
  bool in_file_map() const { return in_file_map_; }

 private:
  friend class BufferedPageFile;
  friend class DirtyPage;
  static PageBuffer uninitialised(std::size_t length);
  static PageBuffer mapped(const std::shared_ptr<const void>& keeper, const std::uint8_t* bytes, std::size_t length);
  // Never called on a mapped buffer: those are never lent for writing.
  std::uint8_t* mutable_data() const { return data_.get(); }

  std::shared_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  bool in_file_map_ = false;
};

// The write buffer, shared with the `DirtyPage`s lent out of it so that a
// page can always be put back.
struct WriteBuffer {
  common::PoisonableMutex<LruPageCache<std::optional<PageBuffer>>> cache;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> peak{0};
};

// Raises `peak` to `now` where it is lower.
inline void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t now) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < now && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// A page being modified: its buffer is held exclusively while the
// `DirtyPage` lives and goes back into the write buffer when it is released
// (explicitly or by the destructor).
class DirtyPage {
 public:
  DirtyPage(DirtyPage&& other) noexcept;
  DirtyPage& operator=(DirtyPage&& other) noexcept;
  DirtyPage(const DirtyPage&) = delete;
  DirtyPage& operator=(const DirtyPage&) = delete;
  ~DirtyPage();

  std::span<std::uint8_t> mem() { return {buffer_.mutable_data(), buffer_.size()}; }
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }
  std::uint64_t offset() const { return offset_; }
  std::size_t size() const { return buffer_.size(); }

  // Puts the buffer back into the write buffer now. Its entry must be there
  // and empty (internal invariant).
  void release();

 private:
  friend class BufferedPageFile;
  DirtyPage(std::shared_ptr<WriteBuffer> owner, std::uint64_t offset, PageBuffer buffer)
      : owner_(std::move(owner)), offset_(offset), buffer_(std::move(buffer)) {}
  // The destructor's form of `release`: it cannot throw, so a broken
  // invariant is logged and the buffer dropped.
  void release_quietly() noexcept;

  std::shared_ptr<WriteBuffer> owner_;
  std::uint64_t offset_ = 0;
  PageBuffer buffer_;
};

// The check a page read from the file passes before its first use: the
// caller knows what the page must hold (for a tree node, the checksum its
// parent or its commit slot records). The bytes are checked once, when they
// come from the file (or when a cached copy that came from the file without
// a check is first read with one); a page that fails is not cached as
// checked and fails again at its next read.
class PageCheck {
 public:
  virtual common::Result<void, StoreError> verify(std::span<const std::uint8_t> bytes) const = 0;
  // Whether there is anything to check; asked only for a page that is not
  // known checked yet, so a check may find that out late (and cheaply) in
  // the common case. One that does not apply is read as no check.
  virtual bool applies() const { return true; }

 protected:
  ~PageCheck() = default;
};

class BufferedPageFile {
 public:
  // A larger page holds one large value, which is read again from the file
  // rather than kept: a few of them would fill the read cache and hold
  // their memory long after their transaction.
  static constexpr std::uint64_t kLargestCachedPage = std::uint64_t{1} << 20;

  static constexpr std::uint64_t kStripes = 131;
  // Pages the write buffer writes back at once when it is past its budget.
  static constexpr std::size_t kEvictionBatch = 32;
  // What the write buffer holds before it starts writing back, while the
  // pages it writes back are seldom changed again (see `write`).
  static constexpr std::uint64_t kFirstWriteBackLimit = std::uint64_t{32} << 20;
  // The least address space reserved for the map of the file.
  static constexpr std::uint64_t kMapReserve = std::uint64_t{16} << 30;

  // `map_reserve` is the least address space the map of the file takes
  // (tests make it small to reach the moment the file outgrows it).
  BufferedPageFile(std::unique_ptr<BackingStore> backend, std::uint64_t page_size, std::uint64_t read_cache_budget,
                   std::uint64_t write_buffer_budget, std::uint64_t map_reserve = kMapReserve);
  BufferedPageFile(const BufferedPageFile&) = delete;
  BufferedPageFile& operator=(const BufferedPageFile&) = delete;

  common::Result<std::uint64_t, StoreError> raw_file_len();
  // The page at `offset`: from the write buffer (unless the caller knows
  // there is no pending write), then the read cache, then the backend. With
  // `check`, bytes that came from the file pass it before they are handed
  // out; pending writes and pages this process wrote are trusted.
  common::Result<PageBuffer, StoreError> read(std::uint64_t offset, std::uint64_t length, bool no_pending_write,
                                              const PageCheck* check = nullptr);
  // Straight from the backend, past both caches, caching nothing.
  common::Result<std::vector<std::uint8_t>, StoreError> read_direct(std::uint64_t offset, std::uint64_t length);
  // The page at `offset` for modification. With `overwrite` it starts as
  // zero bytes (or, without `zeroed`, as undefined bytes the caller
  // overwrites); otherwise with its current contents.
  common::Result<DirtyPage, StoreError> write(std::uint64_t offset, std::uint64_t length, bool overwrite,
                                              bool zeroed = true);
  // Writes every buffered page to the backend (no sync), then moves them into
  // the read cache.
  common::Result<void, StoreError> flush();
  common::Result<void, StoreError> flush_and_sync(bool eventual);
  // Syncs what the backend holds, without flushing the write buffer (pages
  // may be lent out).
  common::Result<void, StoreError> sync_backend();
  // Writes `data` at `offset` straight to the backend (no sync), past the
  // write buffer, which must hold no page there; a read-cache copy is
  // dropped first.
  common::Result<void, StoreError> write_through(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Sets the file's length. Growing leaves every cached page valid; a caller
  // that cuts the file empties the read cache first.
  common::Result<void, StoreError> set_len(std::uint64_t length);
  // Drops the pending write of a freed page, if any.
  void cancel_write(std::uint64_t offset);
  // Drops the read-cache copy of a page, if any.
  common::Result<void, StoreError> invalidate(std::uint64_t offset, std::uint64_t length);
  void clear_read_cache();
  // Asks the CPU for the first bytes of a page the map serves checked, so
  // that a read soon after finds them in cache; touches nothing else.
  void prefetch(std::uint64_t offset, std::uint64_t length) const {
    const FileMap* current = map();
    const std::uint8_t* bytes = current != nullptr ? current->at(offset, length) : nullptr;
    if (bytes == nullptr || !current->verified(offset, length)) return;
    for (std::uint64_t at = 0; at < std::min<std::uint64_t>(length, 256); at += 64) __builtin_prefetch(bytes + at);
  }

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const { return write_buffer_->bytes.load(); }
  std::uint64_t read_cache_peak() const { return read_cache_peak_.load(std::memory_order_relaxed); }
  std::uint64_t write_buffer_peak() const { return write_buffer_->peak.load(std::memory_order_relaxed); }
  std::string backend_debug() const { return backend_->debug(); }
  // Gives the file's holes in the range storage (see
  // `BackingStore::fill_holes`). A failure is not an I/O failure of the
  // file: nothing the engine relies on was written.
  void fill_holes(std::uint64_t offset, std::uint64_t length) const { (void)backend_->fill_holes(offset, length); }

 private:
  struct Stripe {
    mutable std::shared_mutex lock;
    LruPageCache<PageBuffer> cache;
  };

  Stripe& stripe_of(std::uint64_t offset) { return stripes_[offset % kStripes]; }
  // Runs a backend call under the sticky failure rule.
  template <typename Fn>
  auto backend_call(Fn&& fn) -> common::Result<typename decltype(fn())::value_type, StoreError>;
  // Removes the read-cache copy of a page, which must have `length` bytes.
  // Puts a clean page into its stripe, evicting from that stripe past the
  // budget. The caller holds no stripe lock.
  void admit_to_read_cache(std::uint64_t offset, PageBuffer buffer, std::uint64_t length, bool verified);
  common::Result<std::optional<PageBuffer>, StoreError> take_from_read_cache(std::uint64_t offset,
                                                                             std::uint64_t length);
  common::Result<void, StoreError> read_backend(std::uint64_t offset, std::span<std::uint8_t> out);
  common::Result<void, StoreError> write_backend(std::uint64_t offset, std::span<const std::uint8_t> data);

  // The map of the file, when the backend is a plain file the kernel lets
  // us map; null otherwise. Replaced (never freed before this object) when
  // the file outgrows its reservation.
  FileMap* map() const { return map_.load(std::memory_order_acquire); }
  // The map to read through: none once a read through it has faulted, and
  // the file then counts as failed, as after a failed call.
  FileMap* usable_map();
  // Makes the map follow a new file length; on failure the pages past the
  // old length are read through the caches.
  void follow_length(std::uint64_t length);
  // Marks a page this process wrote to the file as checked; true when the
  // map holds it (it then needs no read-cache copy).
  bool written_through_map(std::uint64_t offset, std::uint64_t length);

  std::unique_ptr<BackingStore> backend_;
  std::atomic<bool> io_failed_{false};
  std::vector<std::unique_ptr<FileMap>> maps_;
  std::atomic<FileMap*> map_{nullptr};
  std::unique_ptr<Stripe[]> stripes_;
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t page_size_;
  std::uint64_t read_cache_budget_;
  std::uint64_t write_buffer_budget_;
  // Guarded by the write buffer's lock: the bytes past which the buffer
  // writes back (from `kFirstWriteBackLimit` up to the budget), the bytes
  // written back since that limit last grew, and those of them changed
  // again since.
  std::uint64_t write_back_limit_;
  std::uint64_t written_back_ = 0;
  std::uint64_t changed_again_ = 0;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  std::atomic<std::uint64_t> read_cache_peak_{0};
};

}  // namespace lumo
