// The tree handles: `ReadOnlyTree` (lookups, ranges, page walks and checksum
// verification over one root) and `MutableTree` (the write transaction's
// handle on one tree: insert, reserving insert, in-place overwrite, remove,
// extraction and checksum sealing), with `ExtractIter`.
//
// A `MutableTree` shares the page store, the transaction's `freed_pages`
// list and its `PageTracker` with the transaction; the transaction's ticket
// is held, type-erased, for the tree's lifetime. Every guard, range and
// writable value it hands out holds its borrow token; while one is alive
// every change and the sealing are refused as a broken invariant (a guarded
// page could otherwise be edited in place under its reader). A change that
// fails part-way leaves pages already disposed of while the root still names
// the old tree, so the tree is marked failed: every later operation, the
// sealing included, returns that first error, and only an abort remains.
//
// Thread-safety: a `MutableTree` belongs to the single write transaction's
// thread. A `ReadOnlyTree` is never modified after creation and may be read
// from any thread. Lock order: `freed_pages`, then `allocated_pages` (the
// tracker), then the page store's own locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "tree_store/btree_iters.hpp"
#include "tree_store/btree_mutator.hpp"

namespace lumo {

using FreedPages = common::PoisonableMutex<std::vector<PageId>>;
using SharedFreedPages = std::shared_ptr<FreedPages>;
// The owning transaction's registration, held for the tree's lifetime.
using TicketRef = std::shared_ptr<const void>;

// Visitor of a page walk: the path from the root to the page, root first.
using PageVisitor = std::function<StoreResult<void>(std::span<const PageId> path)>;

class ReadOnlyTree {
 public:
  // Reads the root page when there is a root; `skip_write_buffer` is the
  // clean-page hint of read transactions.
  static StoreResult<ReadOnlyTree> create(std::optional<TreeRoot> root, bool skip_write_buffer, TicketRef ticket,
                                          std::shared_ptr<PageStore> mem, const NodeShape& shape,
                                          BorrowToken borrow = {});

  StoreResult<std::optional<ValueGuard>> get(ByteView key) const;
  // The entry with the largest key, as (key guard, value guard).
  StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> last() const;
  StoreResult<EntryRangeIter> range(const RangeBounds& bounds) const;

  const std::optional<TreeRoot>& root() const { return root_; }
  const NodeShape& shape() const { return shape_; }
  // The transaction's registration, which keeps the snapshot's pages.
  const TicketRef& ticket() const { return ticket_; }

  // Depth-first, pre-order, children left to right; the visitor sees each
  // page before it is read. A page reached twice (only damaged page ids can
  // do that) is Corrupted, so a walk always ends.
  static StoreResult<void> walk_pages(PageStore& mem, const NodeShape& shape, PageId root, const PageVisitor& visitor);
  // Whether every node's checksum equals the one its parent recorded (the
  // root's: `expected`). Damage answers false; only read failures are errors.
  static StoreResult<bool> check_checksums(PageStore& mem, const NodeShape& shape, PageId root, PageChecksum expected);

 private:
  ReadOnlyTree(std::optional<TreeRoot> root, std::optional<PageView> root_page, bool skip_write_buffer,
               TicketRef ticket, std::shared_ptr<PageStore> mem, const NodeShape& shape, BorrowToken borrow)
      : root_(root),
        root_page_(std::move(root_page)),
        skip_write_buffer_(skip_write_buffer),
        ticket_(std::move(ticket)),
        mem_(std::move(mem)),
        shape_(shape.for_checked_pages()),
        borrow_(std::move(borrow)) {}
  // Descends from the root to the leaf holding `key` (or the last leaf).
  StoreResult<PageView> descend(std::optional<ByteView> key) const;

  std::optional<TreeRoot> root_;
  std::optional<PageView> root_page_;
  bool skip_write_buffer_;
  TicketRef ticket_;
  std::shared_ptr<PageStore> mem_;
  NodeShape shape_;
  BorrowToken borrow_;
};

class ExtractIter;

class MutableTree {
 public:
  MutableTree(std::optional<TreeRoot> root, std::shared_ptr<PageStore> mem, TicketRef ticket,
              SharedFreedPages freed_pages, SharedPageTracker allocated_pages, const NodeShape& shape);

  // Inserts or replaces; the previous value's guard, none for a new key.
  StoreResult<std::optional<ValueGuard>> insert(ByteView key, ByteView value);
  // The same, keeping the leaf the pair went to lent out of the write
  // buffer while it is the hinted one, for the next insert of a run. The
  // tree lets it go before anything else reads or changes it, and before
  // it hands out its root; the owner must not let the page store flush or
  // discard pages while the tree lives (a table's tree, which a commit or
  // an abort never outlives).
  StoreResult<std::optional<ValueGuard>> insert_keeping_leaf(ByteView key, ByteView value);
  // Inserts `key` with `length` zero bytes and hands back write access to
  // them (page-list values, at least 8 bytes).
  StoreResult<WritableValue> insert_reserved(ByteView key, std::uint32_t length);
  // Inserts or replaces `key` with `length` zero bytes, written later in
  // place through the returned value; true when a value was replaced.
  StoreResult<std::pair<bool, WritableValue>> insert_for_writing(ByteView key, std::size_t length);
  // Overwrites a present value in place; allocates and frees nothing.
  StoreResult<void> overwrite_value(ByteView key, ByteView value);
  StoreResult<std::optional<ValueGuard>> remove(ByteView key);

  // A view of the current root for lookups and ranges; it borrows the tree.
  StoreResult<ReadOnlyTree> view() const;
  StoreResult<std::optional<ValueGuard>> get(ByteView key) const;
  StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> last_entry() const;
  StoreResult<EntryRangeIter> range(const RangeBounds& bounds) const;
  // Removes and yields, in key order, every entry below `end` (excluded).
  StoreResult<ExtractIter> extract_up_to(ByteView end);

  // Replaces every placeholder below the root with the real checksum and
  // gives the tree's final root.
  StoreResult<std::optional<TreeRoot>> seal_checksums();
  static StoreResult<PageChecksum> seal_checksums_below(PageStore& mem, const NodeShape& shape, PageId page);

  const std::optional<TreeRoot>& root() const {
    let_go();
    return root_;
  }
  const std::optional<StoreError>& failure() const { return failure_; }
  bool borrowed() const { return borrow_.use_count() > 1; }
  const NodeShape& shape() const { return shape_; }
  const std::shared_ptr<PageStore>& mem() const { return mem_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& allocated_pages() const { return allocated_pages_; }

 private:
  friend class ExtractIter;
  // Refuses a change while a guard, range or writable value is alive.
  void check_not_borrowed() const;
  // Returns the recorded failure, if any.
  StoreResult<void> check_usable() const;
  template <typename T>
  StoreResult<T> record(StoreResult<T> result) {
    if (!result.has_value() && !failure_) failure_ = result.error();
    return result;
  }
  StoreResult<std::pair<std::optional<ValueGuard>, WritableValue>> insert_locked(ByteView key, ByteView value);
  // Puts the held leaf, if any, back into the write buffer.
  void let_go() const;
  // Drops the insert hint and lets the held leaf go.
  void drop_hint();

  std::optional<TreeRoot> root_;
  std::shared_ptr<PageStore> mem_;
  TicketRef ticket_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
  NodeShape shape_;
  std::optional<StoreError> failure_;
  std::shared_ptr<const int> borrow_ = std::make_shared<const int>(0);
  // The key of the last insert, which tells a run of inserts in key order.
  std::vector<std::uint8_t> previous_insert_;
  bool has_previous_insert_ = false;
  // Where the last insert went, for the next insert of a run; dropped by
  // every other change.
  InsertHint insert_hint_;
  // The hinted leaf still lent out by `insert_keeping_leaf`, if any.
  mutable std::optional<HeldLeaf> held_leaf_;
};

// The extracting iteration over a page-list tree. Its removals run with
// `modify_uncommitted` clear, so no page the range still reads is edited or
// freed; the pages they replace go to the iteration's own list, settled when
// it is released (freed at once when fresh, else appended to the tree's
// `freed_pages`).
class ExtractIter {
 public:
  ExtractIter(ExtractIter&& other) noexcept
      : tree_(std::exchange(other.tree_, nullptr)),
        range_(std::move(other.range_)),
        own_freed_(std::move(other.own_freed_)) {}
  ExtractIter& operator=(ExtractIter&&) = delete;
  ~ExtractIter();

  // The next entry, after it has been removed from the tree.
  StoreResult<std::optional<RangeEntry>> next();
  // Settles the replaced pages; runs once (also from the destructor).
  StoreResult<void> release();

 private:
  friend class MutableTree;
  ExtractIter(MutableTree& tree, EntryRangeIter range) : tree_(&tree), range_(std::move(range)) {}

  MutableTree* tree_;
  std::optional<EntryRangeIter> range_;
  std::vector<PageId> own_freed_;
};

}  // namespace lumo
