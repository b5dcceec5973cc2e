// Write and read transactions: the parts behind `WritableTransaction`,
// `WritableTable`, `ReadTransaction`, `SnapshotTable` and `TableIter`
// (lumo/db.hpp), with commit, abort, the freed-page lists and the system
// tables.
//
// A write transaction starts from the active commit slot's three roots and
// holds a writable user directory, a writable system directory and the
// legacy freed-page tree, each with the lists in which copy-on-write
// collects the pages it replaces. Its table handles stage their roots in the
// user directory when released; commit writes the staged roots, records the
// replaced pages under the transaction's id, hands back the lists no reader
// can still need, and writes the roots into the file header.
//
// A commit or tree change that fails part-way leaves the page allocator out
// of step with the file (pages handed back that the last commit still lists,
// or pages disposed of by a half-done change). The page store is then marked
// as needing recovery: every later write transaction is refused with
// `PreviousIo`, nothing of the state in memory is written at close, and the
// next open repairs the file.
//
// Thread-safety: a write transaction and its handles belong to the thread
// that began it, so its parts need no locks of their own; the shared
// freed-page lists and page trackers keep the mutexes the tree code takes.
// Read transactions may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumo/db.hpp"
#include "transaction_tracker.hpp"
#include "tree_store/page_store/savepoint.hpp"
#include "tree_store/table_tree_base.hpp"

namespace lumo {

// A system table open in a write transaction; released into the system
// directory's staged roots.
struct SystemTableHandle {
  std::string name;
  MutableTree tree;
};

struct WritableTransaction::Impl {
  std::shared_ptr<PageStore> store;
  std::shared_ptr<TransactionRegistry> registry;
  SharedTicket ticket;
  TransactionId id;
  bool format3 = false;

  // User tables.
  SharedFreedPages freed_pages;
  SharedPageTracker allocated_pages;
  std::optional<TableDirectory> user_directory;
  std::map<std::string, SourceLocation, std::less<>> open_tables;

  // System tables.
  SharedFreedPages system_freed_pages;
  SharedPageTracker system_tracker;
  std::optional<TableDirectory> system_directory;

  // The legacy freed-page tree and its lists.
  SharedFreedPages post_commit_frees;
  SharedPageTracker legacy_tracker;
  std::optional<MutableTree> legacy_tree;
  std::vector<PageId> legacy_freed_pages;

  bool completed = false;
  bool two_phase = false;
  bool save_allocator_state = false;

  static std::shared_ptr<Impl> create(SharedTicket ticket, std::shared_ptr<TransactionRegistry> registry,
                                      std::shared_ptr<PageStore> store);
  ~Impl();

  // Writes are refused after an I/O failure or a failed change.
  bool writes_refused() const;
  // Marks the page store as out of step with the file after a failed
  // change (see the header comment) and passes the error on.
  StoreError refuse_writes(StoreError error);

  common::Result<WritableTable, TableError> open_table(const std::shared_ptr<Impl>& self, const TableSpec& spec,
                                                       SourceLocation where);
  void release_table(const std::string& name, std::optional<TreeRoot> root, std::uint64_t length);
  void mark_modified();

  // `durable` false: the commit without sync (see lumo/db.hpp).
  common::Result<void, CommitFailure> commit(bool durable);
  common::Result<void, StoreError> abort();
  // The implicit abort of a transaction dropped without commit or abort.
  void release();

  // Savepoint state read at open.
  StoreResult<std::optional<SavepointId>> next_savepoint_id();
  StoreResult<std::vector<SavepointId>> list_persistent_savepoints();
  StoreResult<std::optional<RestorePoint>> get_persistent_savepoint(SavepointId id);
  StoreResult<void> check_unused_page_lists();

 private:
  // The error text of a commit or abort refused because a table is open.
  std::optional<StoreError> open_table_refusal(const char* what) const;

  StoreResult<SystemTableHandle> open_system_table(const TableSpec& spec);
  void release_system_table(SystemTableHandle& handle);

  StoreResult<void> commit_steps(bool durable);
  StoreResult<void> record_user_freed_pages(std::vector<PageId> pages);
  StoreResult<void> record_allocated_pages(std::vector<PageId> pages);
  StoreResult<void> commit_to_disk(std::optional<TreeRoot> user_root, bool durable);
  StoreResult<void> release_old_freed_lists(TransactionId free_until);
  StoreResult<void> store_freed_pages(bool flag, std::uint64_t& legacy_counter, std::uint64_t& system_counter);
  StoreResult<void> persist_allocator_state();
  StoreResult<void> write_page_list(MutableTree& tree, std::vector<PageId> pages, std::uint32_t capacity,
                                    std::uint64_t& counter);
  StoreResult<void> abort_changes();
  // Drops the staged roots and closes both directories' trackers.
  void discard_directories();
  // Lets go of every tree and of the ticket: the writer ends once no table
  // handle holds a share any more.
  void end();
};

// The checks of the records the open reads, shared by the writable open's
// savepoint transaction and the read-only open (`db.cpp`): the value of the
// next savepoint id, a persistent savepoint's key, and the error of a page
// list that a file of its format must not hold ("" names the legacy
// freed-page tree of a format-3 file).
StoreResult<SavepointId> decode_next_savepoint_id(ByteView value);
StoreResult<SavepointId> decode_savepoint_key(ByteView key);
StoreError unused_page_list_error(std::string_view name);

struct ReadTransaction::Impl {
  std::shared_ptr<PageStore> store;
  SharedTicket ticket;
  TransactionId id;
  std::optional<ReadOnlyTree> user_directory;

  static common::Result<std::shared_ptr<Impl>, TxnError> create(std::shared_ptr<PageStore> store, SharedTicket ticket);
};

}  // namespace lumo
