// FileMap: a read-only shared map of the database file, from which clean
// pages are read in place.
//
// The map sits in an address range reserved once (`PROT_NONE`, no memory
// behind it) that is larger than the file, so that growing the file maps
// only its new tail and every address handed out earlier stays where it
// was. Only bytes below the length the map follows are ever handed out:
// that length is the file's length at open and then every length the
// engine sets, so a page past the end of the file is never touched (no
// SIGBUS from a file that was short at open). When the file is cut, the cut
// tail is replaced by zero pages, so a view that outlived its page reads
// zeros instead of faulting. A page that faults all the same (another
// program cut the file, or the disk could not read the page back) is
// replaced by a zero page from the process's SIGBUS handler, and the map is
// then `faulted()`: the engine reads nothing more through it.
//
// A byte per base page records whether the page starting there passed the
// check of its first use (or was written by this process), and at which
// size: the size is part of the mark, so a damaged reference that names the
// same offset with another size is checked again.
//
// Thread-safety: `at`, `verified` and `mark_verified` may be called from any
// thread; `resize` only by the one thread that changes the file's length,
// and never for bytes a reader may still use (the engine only cuts pages no
// snapshot can reach).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace lumo {

class FileMap {
 public:
  // Maps the first `length` bytes of `descriptor` inside a reservation of at
  // least `reserve` bytes. Null when the kernel refuses either.
  static std::unique_ptr<FileMap> create(int descriptor, std::uint64_t length, std::uint64_t page_size,
                                         std::uint64_t reserve) {
    const std::uint64_t os_page = os_page_size();
    reserve = round_up(std::max(reserve, length), os_page);
    void* base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const std::uint64_t marks = reserve / page_size + 1;
    void* mark_bytes =
        ::mmap(nullptr, marks, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mark_bytes == MAP_FAILED) {
      ::munmap(base, reserve);
      return nullptr;
    }
    // Without the fault handler a cut file would end the process: the
    // engine then reads through its caches only.
    const int slot = watch_faults(static_cast<std::uint8_t*>(base), reserve);
    if (slot < 0) {
      ::munmap(mark_bytes, marks);
      ::munmap(base, reserve);
      return nullptr;
    }
    auto reservation = std::make_shared<Reservation>(static_cast<std::uint8_t*>(base), reserve,
                                                     static_cast<std::atomic<std::uint8_t>*>(mark_bytes), marks, slot);
    std::unique_ptr<FileMap> map(new FileMap(descriptor, page_size, std::move(reservation)));
    if (!map->resize(length)) return nullptr;
    return map;
  }

  // The bytes [offset, offset + length) when the map holds all of them,
  // else null.
  const std::uint8_t* at(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t mapped = length_.load(std::memory_order_acquire);
    if (offset > mapped || length > mapped - offset) return nullptr;
    return reservation_->base + offset;
  }

  // Whether the page of `length` bytes at `offset` passed its check.
  bool verified(std::uint64_t offset, std::uint64_t length) const {
    return mark_of(offset).load(std::memory_order_acquire) == mark_for(length);
  }
  void mark_verified(std::uint64_t offset, std::uint64_t length) {
    mark_of(offset).store(mark_for(length), std::memory_order_release);
  }
  void clear_mark(std::uint64_t offset) {
    if (offset / page_size_ < reservation_->marks) mark_of(offset).store(0, std::memory_order_release);
  }

  // Follows the file to `length`: maps a grown tail, or puts zero pages over
  // a cut one and forgets its marks. False, with the map unchanged, when
  // the new length does not fit the reservation or the kernel refuses.
  bool resize(std::uint64_t length) {
    const std::uint64_t os_page = os_page_size();
    const std::uint64_t old = length_.load(std::memory_order_relaxed);
    const std::uint64_t old_end = round_up(old, os_page);
    const std::uint64_t new_end = round_up(length, os_page);
    if (new_end > reservation_->size) return false;
    std::uint8_t* base = reservation_->base;
    if (length >= old) {
      // The last, partly used OS page of the old length is mapped again
      // with the tail.
      const std::uint64_t from = old / os_page * os_page;
      if (new_end > from && ::mmap(base + from, new_end - from, PROT_READ, MAP_SHARED | MAP_FIXED, descriptor_,
                                   static_cast<off_t>(from)) == MAP_FAILED)
        return false;
      length_.store(length, std::memory_order_release);
      return true;
    }
    length_.store(length, std::memory_order_release);
    if (old_end > new_end && ::mmap(base + new_end, old_end - new_end, PROT_READ,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
      // The cut pages stay mapped to the file; nothing reads them, since
      // the map's length no longer covers them.
    }
    for (std::uint64_t page = round_up(length, page_size_) / page_size_; page * page_size_ < old; ++page)
      reservation_->mark_bytes[page].store(0, std::memory_order_relaxed);
    return true;
  }

  // Whether a read through the map faulted (see above).
  bool faulted() const { return faulted(reservation_->fault_slot); }

  std::uint64_t length() const { return length_.load(std::memory_order_acquire); }
  std::uint64_t reserved() const { return reservation_->size; }
  // Keeps the mapped bytes addressable; views of mapped pages hold it.
  const std::shared_ptr<const void>& keeper() const { return keeper_; }

 private:
  struct Reservation {
    Reservation(std::uint8_t* b, std::uint64_t s, std::atomic<std::uint8_t>* m, std::uint64_t n, int slot)
        : base(b), size(s), mark_bytes(m), marks(n), fault_slot(slot) {}
    ~Reservation() {
      forget_faults(fault_slot);
      ::munmap(base, size);
      ::munmap(static_cast<void*>(mark_bytes), marks);
    }
    std::uint8_t* base;
    std::uint64_t size;
    std::atomic<std::uint8_t>* mark_bytes;
    std::uint64_t marks;
    int fault_slot;
  };

  // The SIGBUS handler's record of the reservations (`file_map.cpp`): a
  // slot, or -1 when the handler could not be installed or every slot is
  // taken.
  static int watch_faults(const std::uint8_t* base, std::uint64_t size);
  static void forget_faults(int slot);
  static bool faulted(int slot);

  FileMap(int descriptor, std::uint64_t page_size, std::shared_ptr<Reservation> reservation)
      : descriptor_(descriptor), page_size_(page_size), reservation_(reservation), keeper_(std::move(reservation)) {}

  static std::uint64_t os_page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
  static std::uint64_t round_up(std::uint64_t x, std::uint64_t to) { return (x + to - 1) / to * to; }
  // Marks are 1 + log2 of the size in base pages; 0 is "not checked".
  std::uint8_t mark_for(std::uint64_t length) const {
    return static_cast<std::uint8_t>(std::bit_width(length / page_size_));
  }
  std::atomic<std::uint8_t>& mark_of(std::uint64_t offset) const {
    return reservation_->mark_bytes[offset / page_size_];
  }

  int descriptor_;
  std::uint64_t page_size_;
  std::shared_ptr<Reservation> reservation_;
  std::shared_ptr<const void> keeper_;
  std::atomic<std::uint64_t> length_{0};
};

}  // namespace lumo
