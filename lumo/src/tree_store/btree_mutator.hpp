// TreeMutation: one insert, removal or in-place value overwrite over one
// copy-on-write B-tree.
//
// A mutation holds the tree's root slot, the page store, the freed-page list
// (already locked by the caller), the write transaction's page tracker and
// the `modify_uncommitted` flag. Nodes of the last commit are never changed:
// a changed node is written into a new page and its parent is changed to
// point to it, up to the root. Nodes allocated since the last commit may be
// edited in place and are freed at once when replaced, when
// `modify_uncommitted` is set; every other replaced node goes onto the
// freed-page list. Every node written or edited here carries the placeholder
// checksum 999 in its parent (or in the root) until the commit seals the tree.
//
// A failed mutation undoes nothing: nodes it replaced stay disposed of while
// `root` still names the old tree. The owner must mark the tree failed and
// never commit it (`MutableTree` does).
//
// Damaged nodes give `StoreError` Corrupted, never a crash; the descent is
// bounded in depth so a damaged tree cannot loop.
//
// Thread-safety: only the single write transaction's thread. Lock order:
// the caller holds `freed_pages`; the tracker is taken inside each build and
// immediate free; the page store takes its own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tree_store/btree_builders.hpp"
#include "tree_store/btree_guards.hpp"

namespace lumo {

// A valid tree of 2^64 entries is far shallower than this; a deeper descent
// can only follow a cycle of damaged page ids.
inline constexpr int kMaxTreeDepth = 64;

StoreError tree_too_deep(PageId page);

struct InsertSplit {
  std::vector<std::uint8_t> separator;
  PageId right;
  PageChecksum right_checksum;
};

struct InsertStep {
  std::optional<ValueGuard> previous;
  WritableValue written;
  PageId page;
  PageChecksum checksum;
  std::optional<InsertSplit> split;
};

// What one removal step reports about the node it was given.
struct RemovalOutcome {
  enum class Kind : std::uint8_t { Rebuilt, EmptyLeaf, UnderfullLeaf, UnderfullBranch, SingleChild };
  Kind kind = Kind::Rebuilt;
  PageId page;
  PageChecksum checksum;
  std::optional<PageView> leaf;  // UnderfullLeaf: the old leaf
  std::uint32_t removed_index = 0;

  static RemovalOutcome rebuilt(PageId p, PageChecksum c) { return {Kind::Rebuilt, p, c, std::nullopt, 0}; }
};

struct RemovalStep {
  RemovalOutcome outcome;
  std::optional<ValueGuard> removed;
};

// Where the tree's previous insert went, kept by the tree between inserts
// so that the next one of a run need not search from the root: a leaf only
// this transaction sees, reached from `root` through branches only it sees
// that already name the leaf (and each other) with the placeholder, and the
// keys that leaf covers, above `lower` (when there is one) up to and
// including `upper` (likewise). While nothing but such inserts changes the
// tree, a key in that interval belongs to that leaf, and an insert there
// that fits changes nothing above it. Any other change drops the hint.
struct InsertHint {
  bool valid = false;
  PageId root;
  PageId leaf;
  bool has_lower = false;
  bool has_upper = false;
  std::vector<std::uint8_t> lower;
  std::vector<std::uint8_t> upper;
  // Set by a descent while every node on its path stayed where it was.
  bool path_unchanged = false;
  // The branch above that leaf, reached from `root` through branches that
  // name it with the placeholder, and the keys it covers (`parent_lower`,
  // `parent_upper`, as for the leaf). An insert in that interval whose
  // separator, if the leaf splits, fits into it changes nothing above it,
  // so it starts there. Valid only with `valid` clear or set alike.
  bool parent_valid = false;
  PageId parent;
  bool parent_has_lower = false;
  bool parent_has_upper = false;
  std::vector<std::uint8_t> parent_lower;
  std::vector<std::uint8_t> parent_upper;
  // Set by a descent: the depth it met the leaf at, and whether the leaf's
  // parent and every branch above kept their pages.
  int leaf_depth = -1;
  bool parent_kept = false;
  // A leaf split over its own page whose parent has yet to take the new
  // separator: the leaf the key went to, at or after it.
  bool split_pending = false;
  bool split_went_right = false;
  std::vector<std::uint8_t> split_separator;
};

// The hinted leaf as the previous insert left it, still lent out of the
// write buffer, so that the next insert into it neither asks the write
// buffer for it nor puts it back. Only the hinted insert uses it; every
// other step of a mutation lets it go first.
struct HeldLeaf {
  PageId id;
  DirtyPage page;
};

struct TreeMutation {
  std::optional<TreeRoot>& root;
  PageStore& mem;
  std::vector<PageId>& freed_pages;
  TrackerMutex& allocated_pages;
  bool modify_uncommitted;
  const NodeShape& shape;
  // The key of the insert before this one into the same tree, if any: an
  // insert next to it continues a run, which splits a full leaf unevenly.
  std::optional<ByteView> previous_insert;
  // The owner's hint, used and renewed by `insert` (none: no hint).
  InsertHint* hint = nullptr;
  // The owner's held leaf, if any: taken by `insert`, which lets it go
  // unless the hinted insert edits it.
  std::optional<HeldLeaf>* held_leaf = nullptr;

  // Inserts or replaces; `root` changes only on success.
  StoreResult<std::pair<std::optional<ValueGuard>, WritableValue>> insert(ByteView key, ByteView value);
  StoreResult<InsertStep> insert_at(PageView node, PageChecksum checksum, ByteView key, ByteView value, int depth = 0);

  // Removes `key`; the removed value's guard, none when absent.
  StoreResult<std::optional<ValueGuard>> remove(ByteView key);
  StoreResult<RemovalStep> delete_at(PageView node, PageChecksum checksum, ByteView key, int depth = 0);
  StoreResult<RemovalOutcome> finish_branch(BranchPageBuilder& builder);

  // Replaces a present value in place with one no longer than it; every node
  // on the path must be uncommitted. Allocates and frees nothing.
  StoreResult<void> overwrite_value(ByteView key, ByteView value);
  StoreResult<void> overwrite_at(PageId id, DirtyPage& node, ByteView key, ByteView value, int depth = 0);

  // Disposes of a page this mutation replaced.
  StoreResult<void> free_or_defer(PageId page);

 private:
  // The insert into the hinted leaf, when the key is in its interval and
  // the pair fits in place; none when the full descent must do it.
  // `held` is the hinted leaf when still lent out; used when the insert
  // goes there, else left for the caller to let go.
  StoreResult<std::optional<InsertStep>> insert_by_hint(ByteView key, ByteView value, std::optional<HeldLeaf>& held);
  // The insert started at the hinted parent, when the key is in its
  // interval and the parent has room for a split of the leaf below it; none
  // when the full descent must do it.
  StoreResult<std::optional<InsertStep>> insert_by_parent_hint(ByteView key, ByteView value);
  // Starts a descent afresh: no hint is valid until it succeeds.
  void reset_hint();
  StoreResult<InsertStep> insert_leaf(PageView node, PageChecksum checksum, ByteView key, ByteView value);
  StoreResult<InsertStep> insert_branch(PageView node, ByteView key, ByteView value, int depth);
  // Narrows the hint's bounds to those of child `i` of `reader`'s node.
  StoreResult<void> narrow_hint(const BranchPageReader& reader, std::uint32_t i);
  // The change of `node` once its child `i` has taken the insert (`step`).
  StoreResult<InsertStep> insert_above(PageView node, std::uint32_t i, PageId child_id, PageChecksum child_checksum,
                                       InsertStep step);
  // The rest of `insert_branch` once child `i` is known and read.
  StoreResult<InsertStep> insert_below(PageView node, std::uint32_t i, PageId child_id, PageChecksum child_checksum,
                                       PageView child_page, ByteView key, ByteView value, int depth);
  StoreResult<RemovalStep> delete_leaf(PageView node, PageChecksum checksum, ByteView key);
  StoreResult<RemovalStep> delete_branch(PageView node, PageChecksum checksum, ByteView key, int depth);
  // Frees an uncommitted page at once when allowed, else lists it.
  StoreResult<void> dispose(PageId page, bool uncommitted);
  StoreResult<WritableValue> writable_value(AllocatedPage page, std::uint32_t index);
};

}  // namespace lumo
