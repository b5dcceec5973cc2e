// Node builders: gather the entries (or children and separators) of a new
// node and write it into a freshly allocated page, as one node or split in
// two.
//
// Copy-on-write changes never grow a committed node; they build a new one
// here. Pairs and keys are borrowed byte ranges: the caller keeps the pages
// they point into alive until the build returns. Every page is allocated
// through `PageStore::allocate` with the write transaction's `PageTracker`
// locked for the whole build (lock order: tracker, then the page store's
// locks). A built node's checksum is not computed: the caller records the
// placeholder 999 for it.
//
// Thread-safety: a builder belongs to one mutation step of the single write
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/mutex.hpp"
#include "tree_store/btree_base.hpp"
#include "tree_store/page_store/page_manager.hpp"
#include "tree_store/page_store/page_tracker.hpp"

namespace lumo {

using TrackerMutex = common::PoisonableMutex<PageTracker>;

// Two nodes made from one; the separator is borrowed from the pushed pairs
// or keys and is valid while those are.
struct SplitPages {
  AllocatedPage left;
  ByteView separator;
  AllocatedPage right;
  std::uint32_t left_count;  // entries (leaf) or keys (branch) in the left node
};

// A leaf split whose left node was laid out aside, to be put over a page
// only this transaction sees, so that the split allocates one page, not two.
struct AsideSplit {
  AllocatedPage right;
  std::vector<std::uint8_t> separator;  // a copy: the pairs may point into the page the left node replaces
  std::uint32_t left_count;
};

class LeafPageBuilder {
 public:
  LeafPageBuilder(PageStore& mem, TrackerMutex& allocated_pages, std::size_t capacity, const NodeShape& shape);

  void push(ByteView key, ByteView value);
  // Every entry of `reader` in order, leaving out `except` when given.
  StoreResult<void> push_all_except(const LeafPageReader& reader, std::optional<std::uint32_t> except);
  // More than one pair that needs more than one page, or more pairs than a
  // node can count.
  bool should_split() const;
  // Whether the node fits one base page, so it can be laid out over a
  // one-page node that only this transaction sees.
  bool fits_one_page() const;
  // Lays the node out in `page` exactly as `build` would in a fresh page
  // (which must start zeroed and hold `space()` bytes).
  void write_into(MutableByteView page) const;
  StoreResult<AllocatedPage> build();
  StoreResult<SplitPages> build_split();
  // The split of `build_split`, with the left node written into `left`
  // (every byte) instead of a new page; none, with nothing allocated, when
  // the left node needs more than `left.size()` bytes.
  StoreResult<std::optional<AsideSplit>> build_split_aside(MutableByteView left);

  // The pair at `index` continues a run of inserts in ascending (or
  // descending) key order, so a split leaves the side the run has passed
  // as full as a page allows instead of halving the node.
  void continues_run(std::size_t index, bool ascending) { run_ = Run{index, ascending}; }

  std::size_t len() const { return pairs_.size(); }
  std::uint64_t space() const;

 private:
  struct Run {
    std::size_t index;
    bool ascending;
  };
  std::size_t split_point() const;
  StoreResult<AllocatedPage> write_node(std::span<const KeyValue> pairs, PageTracker& tracker);

  PageStore& mem_;
  TrackerMutex& allocated_pages_;
  NodeShape shape_;
  std::vector<KeyValue> pairs_;
  std::uint64_t key_bytes_ = 0;
  std::uint64_t value_bytes_ = 0;
  std::optional<Run> run_;
};

class BranchPageBuilder {
 public:
  BranchPageBuilder(PageStore& mem, TrackerMutex& allocated_pages, std::size_t child_capacity, const NodeShape& shape);

  void push_child(PageId page, PageChecksum checksum);
  void push_key(ByteView key);
  // Every child and key of an existing branch, in order.
  StoreResult<void> push_all(const BranchPageReader& reader);
  bool should_split() const;
  // Whether the node fits one base page, so it can be laid out over a
  // one-page node that only this transaction sees.
  bool fits_one_page() const;
  // Lays the node out in `page` exactly as `build` would in a fresh page
  // (which must start zeroed and hold `space()` bytes).
  void write_into(MutableByteView page) const;
  StoreResult<AllocatedPage> build();
  StoreResult<SplitPages> build_split();

  std::size_t children() const { return children_.size(); }
  std::size_t keys() const { return keys_.size(); }
  const ChildRef& child(std::size_t i) const { return children_[i]; }
  std::uint64_t space() const;

 private:
  StoreResult<AllocatedPage> write_node(std::span<const ChildRef> children, std::span<const ByteView> keys,
                                        PageTracker& tracker);

  PageStore& mem_;
  TrackerMutex& allocated_pages_;
  NodeShape shape_;
  std::vector<ChildRef> children_;
  std::vector<ByteView> keys_;
  std::uint64_t key_bytes_ = 0;
};

// Locks a tracker; a poisoned lock is a broken invariant of the engine.
TrackerMutex::Guard lock_tracker(TrackerMutex& tracker);

}  // namespace lumo
