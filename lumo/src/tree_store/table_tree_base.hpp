// Table directories: the B-tree of table names and their stored definitions
// (`StoredTableDef`), one for user tables and one for the engine's system
// tables, with the root updates that released tables stage during a write
// transaction; the page lists that record freed and allocated pages; and the
// specs of the engine's own tables.
//
// `PageList` value (always 2 + 8 x capacity bytes, little-endian):
//
// | offset  | size | field                                        |
// |---------|------|----------------------------------------------|
// | 0       | 2    | c, the number of page ids (u16)              |
// | 2 + 8i  | 8    | page id i, packed, for i < c                 |
// | 2 + 8c  | rest | zero                                         |
//
// Capacities: 400 in "data_pages_allocated" and "data_pages_unreachable",
// 200 in "system_pages_unreachable", 100 in the legacy freed-page tree. A
// list is split into entries by taking the last min(len, capacity) ids each
// time, keeping their order; the pagination index counts 0, 1, 2 ... within
// one commit and one home.
//
// Thread-safety: a writable directory belongs to its write transaction's
// thread; readers made from a root may be used anywhere. The shared
// `freed_pages` list and `allocated_pages` tracker keep their own mutexes,
// which the tree code takes; they are never held together.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumo/db.hpp"
#include "table_def.hpp"
#include "tree_store/btree.hpp"
#include "tree_store/table_tree.hpp"

namespace lumo {

// ---- Engine value types -----------------------------------------------------

struct SerializedSavepointCodec {
  static constexpr std::optional<std::uint32_t> stored_width = std::nullopt;
  static TypeName type_name() { return internal_type_name("lumo::SerializedSavepoint"); }
};
struct PageListCodec {
  static constexpr std::optional<std::uint32_t> stored_width = std::nullopt;
  static TypeName type_name() { return internal_type_name("lumo::PageList"); }
};

inline constexpr std::uint32_t kDataPageListCapacity = 400;
inline constexpr std::uint32_t kSystemPageListCapacity = 200;
inline constexpr std::uint32_t kLegacyPageListCapacity = 100;
constexpr std::uint32_t page_list_length(std::uint32_t capacity) { return 2 + 8 * capacity; }

// The ids of a stored page list. A count that runs past the value is
// `Corrupted`; the ids themselves are checked by whoever uses them.
StoreResult<std::vector<PageId>> decode_page_list(ByteView value);
// Writes `ids` (at most what the value holds) into a zero-filled value.
void fill_page_list(MutableByteView value, std::span<const PageId> ids);
// Moves the last min(len, capacity) ids of `list` out, in order.
std::vector<PageId> take_page_list_chunk(std::vector<PageId>& list, std::uint32_t capacity);

// ---- The system tables ------------------------------------------------------

inline constexpr std::string_view kPersistentSavepoints = "persistent_savepoints";
inline constexpr std::string_view kNextSavepointId = "next_savepoint_id";
inline constexpr std::string_view kAllocatorState = "allocator_state";
inline constexpr std::string_view kDataPagesAllocated = "data_pages_allocated";
inline constexpr std::string_view kDataPagesUnreachable = "data_pages_unreachable";
inline constexpr std::string_view kSystemPagesUnreachable = "system_pages_unreachable";

TableSpec persistent_savepoints_spec();
TableSpec next_savepoint_id_spec();
TableSpec allocator_state_spec();
TableSpec page_list_spec(std::string_view name);

// The shape of a tree typed by a spec.
NodeShape spec_shape(const TableSpec& spec);
// The legacy freed-page tree: 16-byte keys, page-list values.
NodeShape legacy_freed_shape();

// ---- Directories ----------------------------------------------------------------

// Looks `name` up in a directory reader and checks the kind and alignments,
// and with `types` also the type names and widths.
common::Result<std::optional<StoredTableDef>, TableError> lookup_table(const ReadOnlyTree& reader,
                                                                       std::string_view name, TableKind kind,
                                                                       const TableSpec* types);

class TableDirectory {
 public:
  struct Finished {
    std::optional<TreeRoot> root;
    std::unordered_set<PageId> allocated;
    std::vector<PageId> freed;
  };

  TableDirectory(std::optional<TreeRoot> root, TicketRef ticket, std::shared_ptr<PageStore> store,
                 SharedFreedPages freed_pages, SharedPageTracker allocated_pages);

  MutableTree& tree() { return tree_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& allocated_pages() const { return allocated_pages_; }
  const TicketRef& ticket() const { return ticket_; }
  bool has_staged() const { return !pending_.empty(); }

  // The definition as this transaction sees it (a staged root laid over the
  // stored one); nothing is written.
  common::Result<std::optional<StoredTableDef>, TableError> get_table(std::string_view name, TableKind kind,
                                                                      const TableSpec* types);
  // `get_table`, creating an empty entry for the given table spec when the name is absent.
  common::Result<StoredTableDef, TableError> find_or_add_table(std::string_view name, TableKind kind,
                                                               const TableSpec& spec);
  void stage_root_update(std::string_view name, std::optional<TreeRoot> root, std::uint64_t length);
  // Writes every staged root into its entry, sealing the new pages.
  StoreResult<void> apply_staged_roots();
  // Applies, seals the directory and closes its tracker (commit).
  StoreResult<Finished> finish();
  // Drops the staged roots and closes the tracker (abort).
  void discard_staged();
  // Removes a table; its pages go onto `freed_pages`. False when absent.
  common::Result<bool, TableError> delete_table(std::string_view name, TableKind kind);
  // Whether the directory tree and every listed table match their checksums.
  StoreResult<bool> verify_checksums();
  // Writes `source` into the page-list table `name` until it is empty, also
  // the pages the writing itself frees into it, then rewrites the table's
  // definition in place.
  StoreResult<void> store_page_list(std::string_view name, const SharedFreedPages& source, TransactionId id,
                                    std::uint64_t& counter);

 private:
  MutableTree tree_;
  std::unordered_map<std::string, StagedRoot> pending_;
  TicketRef ticket_;
  std::shared_ptr<PageStore> store_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
};

}  // namespace lumo
