// Range iteration over a B-tree: `RangeCursor`, `EntryRangeIter` and the
// bounds a range can take.
//
// A range is two cursors placed at creation: the front cursor advances entry
// by entry; the back cursor marks where the range ends and never moves. A
// cursor holds the page it stands on and the chain of ancestor branches that
// still have children to visit, so the walk reads each page once and never
// searches from the root again.
//
// A range relies on the pages it may still read staying unchanged while it
// walks: a range over a writable tree holds the tree's borrow token, and the
// tree refuses changes until the range is released (the extracting
// iteration, which removes with `modify_uncommitted` clear, is the one
// exception; see btree.hpp).
//
// Damage gives `StoreError` Corrupted and ends the walk: a page of the wrong
// kind, offsets outside the page, a leaf position without an entry (reported
// rather than skipped, so no listing, count or repair silently loses
// entries), keys that do not ascend (which also stops a walk over damaged
// page ids that lead back into visited pages), or a tree deeper than any
// valid one.
//
// Thread-safety: an iterator belongs to one user at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tree_store/btree_guards.hpp"

namespace lumo {

struct RangeBounds {
  enum class Kind : std::uint8_t { All, UpTo, Between };
  Kind kind = Kind::All;
  std::vector<std::uint8_t> start;  // Between
  std::vector<std::uint8_t> end;    // UpTo (always excluded), Between
  bool end_included = false;

  static RangeBounds all() { return {}; }
  static RangeBounds up_to(ByteView end) { return {Kind::UpTo, {}, {end.begin(), end.end()}, false}; }
  static RangeBounds between(ByteView start, ByteView end, bool end_included) {
    return {Kind::Between, {start.begin(), start.end()}, {end.begin(), end.end()}, end_included};
  }
};

// One entry of a range: a counted reference to its leaf and the byte ranges
// of its key and value there.
struct RangeEntry {
  PageView page;
  EntryRanges ranges;

  ByteView key() const { return page.bytes().subspan(ranges.key_start, ranges.key_end - ranges.key_start); }
  ByteView value() const { return page.bytes().subspan(ranges.value_start, ranges.value_end - ranges.value_start); }
  // The pair of guards handed out by table handles; each holds its own
  // reference to the leaf.
  std::pair<ValueGuard, ValueGuard> into_guards(const BorrowToken& borrow) &&;
};

class RangeCursor {
 public:
  enum class State : std::uint8_t { Leaf, Branch };

  // Position 0 of `page` with no parent.
  static StoreResult<RangeCursor> at_page(PageId page, const NodeShape& shape, PageStore& mem);
  // The next child of `branch` (at its index), with `branch` as its parent
  // in the same box while it has children left, else with `branch`'s
  // parent. `no_pending_write` is the clean-page hint of read transactions.
  static StoreResult<RangeCursor> down(std::unique_ptr<RangeCursor> branch, PageStore& mem,
                                       bool no_pending_write = false);

  State state() const { return state_; }
  std::uint32_t index() const { return index_; }
  const PageView& page() const { return page_; }
  int depth() const { return depth_; }

 private:
  friend class EntryRangeIter;
  RangeCursor(State state, std::uint32_t index, std::unique_ptr<RangeCursor> parent, PageView page,
              const NodeShape& shape, int depth)
      : state_(state),
        index_(index),
        parent_(std::move(parent)),
        page_(std::move(page)),
        shape_(shape),
        depth_(depth) {}
  static StoreResult<RangeCursor> from_page(PageView page, std::uint32_t index, std::unique_ptr<RangeCursor> parent,
                                            const NodeShape& shape, int depth);

  State state_;
  std::uint32_t index_;
  std::unique_ptr<RangeCursor> parent_;
  PageView page_;
  NodeShape shape_;
  int depth_;
};

class EntryRangeIter {
 public:
  static StoreResult<EntryRangeIter> create(const std::optional<TreeRoot>& root, const RangeBounds& bounds,
                                            std::shared_ptr<PageStore> mem, const NodeShape& shape,
                                            BorrowToken borrow = {}, bool skip_write_buffer = false);

  // The next entry, none when the range is exhausted; after none or an error
  // every further call yields none.
  StoreResult<std::optional<RangeEntry>> next();
  // The same step as a pair of guards (table handles).
  StoreResult<std::optional<std::pair<ValueGuard, ValueGuard>>> next_guards();
  // The same step as views of the key and value, valid until the next step
  // (the iterator keeps the leaf): no reference is taken per entry.
  StoreResult<std::optional<std::pair<ByteView, ByteView>>> next_view();

  const BorrowToken& borrow() const { return borrow_; }

 private:
  EntryRangeIter(std::shared_ptr<PageStore> mem, NodeShape shape, BorrowToken borrow, bool skip_write_buffer)
      : mem_(std::move(mem)), shape_(shape), borrow_(std::move(borrow)), skip_write_buffer_(skip_write_buffer) {}
  StoreResult<PageView> read(PageId page, PageChecksum checksum) const {
    return read_node(*mem_, page, checksum, shape_, skip_write_buffer_);
  }

  enum class Edge : std::uint8_t { Front, Back };
  StoreResult<RangeCursor> to_edge(PageView page, Edge edge, std::unique_ptr<RangeCursor> parent, int depth);
  StoreResult<std::pair<RangeCursor, bool>> seek(PageView page, ByteView key, bool is_start, bool end_included,
                                                 std::unique_ptr<RangeCursor> parent, int depth);
  bool at_back(bool require_back_pending) const;
  // One step; the entry is then at `front_`.
  StoreResult<std::optional<EntryRanges>> advance();

  std::shared_ptr<PageStore> mem_;
  NodeShape shape_;
  BorrowToken borrow_;
  bool skip_write_buffer_;
  std::optional<RangeCursor> front_;
  std::optional<RangeCursor> back_;
  bool front_pending_ = false;
  bool back_pending_ = false;
  // The leaf and position of the entry yielded last, for the ascending-key
  // check.
  std::optional<PageView> last_page_;
  EntryRanges last_ranges_{};
  bool done_ = false;
};

}  // namespace lumo
