// Guards over stored bytes: `ValueGuard` (a key or value that keeps the page
// holding it alive) and `WritableValue` (a freshly inserted value that may
// still be written in place).
//
// A guard over a value removed in place from an uncommitted leaf carries the
// removal itself: the entry leaves the leaf only when the guard is released,
// so the caller can read the removed value until then. Guards handed out by a
// writable tree hold that tree's borrow token; while any token is alive the
// tree refuses every change (a broken invariant), because the guarded page
// could otherwise be edited in place or sealed under the guard.
//
// Thread-safety: a shared-page guard may be read from any thread; writable
// guards belong to the write transaction's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tree_store/btree_base.hpp"
#include "tree_store/page_store/page_manager.hpp"

namespace lumo {

// Held by every guard, range and writable value of a writable tree.
using BorrowToken = std::shared_ptr<const void>;

// A node read through its reference: from the file it is checked against the
// checksum the reference records before first use (`NodeCheck`).
inline StoreResult<PageView> read_node(PageStore& mem, PageId page, PageChecksum expected, const NodeShape& shape,
                                       bool no_pending_write = false) {
  const NodeCheck check(page, expected, shape);
  return mem.read_page(page, no_pending_write, check.get());
}

class ValueGuard {
 public:
  // A counted reference to a read-only page.
  static ValueGuard shared(PageView page, std::size_t start, std::size_t length, BorrowToken borrow = {});
  // Bytes the guard owns (a previous value copied out before an in-place
  // replacement overwrote it).
  static ValueGuard owned(std::vector<std::uint8_t> bytes, BorrowToken borrow = {});
  // The writable leaf of an in-place removal: entry `index` is removed from
  // it when the guard is released.
  static ValueGuard removing(DirtyPage page, std::size_t start, std::size_t length, const NodeShape& shape,
                             std::uint32_t index, BorrowToken borrow = {});

  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  ~ValueGuard();

  ByteView value() const;
  // A reference that keeps `value()` readable after the guard is gone: the
  // page itself for a shared page, else a copy of the bytes. Only for
  // guards without a removal.
  std::shared_ptr<const void> keeper() const;
  bool removes_on_release() const { return removal_.has_value(); }
  // Whether the bytes are read in place from the file map (see PageBuffer).
  bool in_file_map() const;
  // Bytes of the shared page holding the value (0 for other guards).
  std::size_t page_length() const;
  void set_borrow(BorrowToken borrow) { borrow_ = std::move(borrow); }
  // Ends the guard: performs a recorded removal, then lets go of the page.
  void release();

 private:
  struct Removal {
    NodeShape shape;
    std::uint32_t index;
  };
  ValueGuard() = default;

  std::variant<std::monostate, PageView, DirtyPage, std::vector<std::uint8_t>> holder_;
  std::size_t start_ = 0;
  std::size_t length_ = 0;
  std::optional<Removal> removal_;
  BorrowToken borrow_;
};

// Where a newly inserted value lies: the writable node that holds it and the
// value's byte range. Releasing it hands the page back to the write buffer.
class WritableValue {
 public:
  WritableValue(PageId page_id, DirtyPage page, std::size_t start, std::size_t length)
      : page_id_(page_id), page_(std::move(page)), start_(start), length_(length) {}

  MutableByteView mem() { return page_->mem().subspan(start_, length_); }
  ByteView value() const { return page_->bytes().subspan(start_, length_); }
  std::size_t length() const { return length_; }
  PageId page_id() const { return page_id_; }
  void set_borrow(BorrowToken borrow) { borrow_ = std::move(borrow); }
  void release() {
    if (page_) page_->release();
    page_.reset();
    borrow_.reset();
  }
  // Ends the borrow and hands over the page still lent out, for the tree
  // to keep (see `MutableTree::insert_keeping_leaf`).
  std::optional<DirtyPage> take_page() {
    borrow_.reset();
    return std::exchange(page_, std::nullopt);
  }

 private:
  PageId page_id_;
  std::optional<DirtyPage> page_;
  std::size_t start_;
  std::size_t length_;
  BorrowToken borrow_;
};

}  // namespace lumo
