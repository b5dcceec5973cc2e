// Table handles over trees: the tree-facing half of opening, checking,
// creating and releasing the queue table ("messages": text keys, byte-string
// values), and the size limits of a table insert.
//
// A table's definition lives in the user table directory (a text-keyed tree
// of encoded `StoredTableDef`s). Opening checks it against the table kind and
// the codecs' names and widths and refuses a mismatch with a `TableError`
// before any byte of the table is read. Within one write transaction a table
// has at most one open `WritableTableTree` (`OpenTables`); releasing it stages
// its new root for the commit (`PendingTableUpdates`). The transaction layer
// owns these records and wires them; this module gives the steps. The
// public `WritableTable` and `SnapshotTable` (lumo/db.hpp) wrap these trees.
//
// Thread-safety: the write side runs on the write transaction's thread under
// its `tables` lock (lock order: `tables`, a tree's `freed_pages`, the page
// tracker, the page store). `SnapshotTableTree` may be read from any thread.
#pragma once

#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "table_def.hpp"
#include "tree_store/btree.hpp"

namespace lumo {

inline constexpr std::uint64_t kMaxValueBytes = 3221225472;     // 3 GiB
inline constexpr std::uint64_t kMaxKeyValueBytes = 4026531840;  // 3.75 GiB

// The shape of the queue table's tree (and of both table directories).
NodeShape text_table_shape();

// The value first, then the key, then their sum.
StoreResult<void> check_insert_sizes(std::uint64_t key_length, std::uint64_t value_length);

// The definition against the queue table's kind and codecs.
common::Result<void, TableError> check_table_types(const StoredTableDef& def, TableKind kind, std::string_view name);

// The definition stored under `name` in a directory view, checked; none when
// the name has no entry.
common::Result<std::optional<StoredTableDef>, TableError> lookup_checked(const ReadOnlyTree& directory,
                                                                         std::string_view name, TableKind kind);

// Roots staged by released tables, written into the directory at commit.
struct StagedRoot {
  std::optional<TreeRoot> root;
  std::uint64_t length = 0;
};
using PendingTableUpdates = std::map<std::string, StagedRoot, std::less<>>;

// The stored (or staged) definition of `name`, creating the table in the
// directory tree when it is missing.
common::Result<StoredTableDef, TableError> find_or_add_table(MutableTree& directory, const PendingTableUpdates& pending,
                                                             std::string_view name, TableKind kind);

// Which tables are open for writing, and where each was opened.
class OpenTables {
 public:
  common::Result<void, TableError> open(std::string_view name, SourceLocation where);
  // Releasing a table that is not open is a broken invariant.
  void release(std::string_view name);
  bool is_open(std::string_view name) const { return open_.find(name) != open_.end(); }

 private:
  std::map<std::string, SourceLocation, std::less<>> open_;
};

// A table opened in a write transaction.
class WritableTableTree {
 public:
  WritableTableTree(std::string name, MutableTree tree) : name_(std::move(name)), tree_(std::move(tree)) {}

  // The size checks, a check that the key is UTF-8 (a key that is not would
  // make the whole table read as damaged), then the tree insert; a refused
  // insert changes nothing.
  StoreResult<std::optional<ValueGuard>> insert(std::string_view key, ByteView value);
  StoreResult<std::optional<ValueGuard>> get(std::string_view key) const { return tree_.get(bytes_of(key)); }
  StoreResult<EntryRangeIter> iter() const { return tree_.range(RangeBounds::all()); }

  const std::string& name() const { return name_; }
  MutableTree& tree() { return tree_; }
  // What release stages: the root and its entry count (0 without a root).
  StagedRoot staged() const { return {tree_.root(), tree_.root() ? tree_.root()->length : 0}; }

 private:
  std::string name_;
  MutableTree tree_;
};

// A table opened in a read transaction: a view of its committed root.
class SnapshotTableTree {
 public:
  static StoreResult<SnapshotTableTree> create(std::string name, std::optional<TreeRoot> root,
                                               std::shared_ptr<PageStore> mem, TicketRef ticket);

  StoreResult<std::optional<ValueGuard>> get(std::string_view key) const { return tree_.get(bytes_of(key)); }
  StoreResult<EntryRangeIter> iter() const { return tree_.range(RangeBounds::all()); }
  const std::string& name() const { return name_; }

 private:
  SnapshotTableTree(std::string name, ReadOnlyTree tree) : name_(std::move(name)), tree_(std::move(tree)) {}
  std::string name_;
  ReadOnlyTree tree_;
};

// The read open: the definition must exist and fit.
common::Result<SnapshotTableTree, TableError> open_snapshot_table(const ReadOnlyTree& directory, std::string_view name,
                                                                  std::shared_ptr<PageStore> mem, TicketRef ticket);

}  // namespace lumo
