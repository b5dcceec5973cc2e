// The storage engine's interface: a database handle, write and read
// transactions, and typed tables.
//
// A `DatabaseHandle` owns one open database file. It admits one
// `WritableTransaction` at a time (`begin_write` blocks the calling thread
// while another writer is live) and any number of `ReadTransaction`s beside
// it (`begin_read` never waits). A write transaction opens tables by
// `TableSpec`, changes them through `WritableTable` handles and ends in
// `commit` (durable when it returns) or `abort`; dropping it uncommitted
// aborts it. A read transaction is a snapshot of the last commit at the
// moment it began; its `SnapshotTable`s keep that snapshot alive.
//
// Rules a caller keeps:
// - A write transaction and its table handles are used by the thread that
//   began it. Every `WritableTable` is released (destroyed or `release()`d)
//   before its transaction commits or aborts; commit and abort refuse while
//   one is still open.
// - A `TableIter` of a writable table is dropped before that table changes
//   again; the bytes of a `TableEntry` stay valid until the iterator's next
//   step or its end.
// - The thread that drops the last `DatabaseHandle` should hold no write
//   transaction of it; if it does, the closing commit is skipped and the
//   next open repairs the file.
//
// Failures are values (`lumo/error.hpp`); nothing here throws except a
// broken internal invariant (`common::InvariantViolation`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "lumo/types.hpp"

namespace lumo {

class BackingStore;
class PageStore;
class TransactionRegistry;
struct ReadOnlyOpen;

using Bytes = std::vector<std::uint8_t>;

// What the repair callback is given: the share of a full repair done so far
// (0.0 before it starts, then 0.3, 0.6 and 0.9), and a flag the callback may
// set to abort opening.
struct RepairProgress {
  double fraction_done = 0.0;
  bool abort_requested = false;
};

// Called on the opening thread before and during a full repair.
using RepairCallback = std::function<void(RepairProgress&)>;

// What the page cache holds: the read cache (pages read from the file, not
// those read in place through its map) and the write buffer (pages written
// and not yet written back), now and at their peak since the open.
struct CacheUse {
  std::uint64_t read_cache_bytes = 0;
  std::uint64_t read_cache_peak = 0;
  std::uint64_t write_buffer_bytes = 0;
  std::uint64_t write_buffer_peak = 0;
};

struct DatabaseSettings {
  // Size of an allocation region in bytes; absent means min(page size x
  // 2^20, 4 GiB).
  std::optional<std::uint64_t> region_size;
  // A power of two of at least 320 bytes.
  std::uint32_t page_size = 4096;
  // 1 GiB split 9 to 1 between the read cache and the write buffer.
  std::uint64_t read_cache_bytes = 966367638;
  std::uint64_t write_cache_bytes = 107374182;
  RepairCallback on_repair = [](RepairProgress&) {};
  // A file created by this open gets format version 3 instead of 2.
  bool format3_for_new_files = false;

  static DatabaseSettings create() { return DatabaseSettings{}; }
};

// How a caller names and types a table.
struct TableSpec {
  std::string name;
  TypeName key_type;
  KeyKind key_kind;
  TypeName value_type;
  std::optional<std::uint32_t> value_width;

  template <typename K, typename V>
  static TableSpec of(std::string name) {
    return TableSpec{std::move(name), K::type_name(), K::kind(), V::type_name(), V::stored_width};
  }
  // Text keys ("&str") and byte-string values ("&[u8]"): the queue table.
  static TableSpec text_to_bytes(std::string name) { return of<TextCodec, BytesCodec>(std::move(name)); }
};

// One entry of an iteration. The bytes belong to the iterator and stay valid
// until its next step.
struct TableEntry {
  ByteView key;
  ByteView value;
};

// Iteration over a table's entries in key order.
class TableIter {
 public:
  struct Impl;
  explicit TableIter(std::unique_ptr<Impl> impl);
  TableIter(TableIter&&) noexcept;
  TableIter& operator=(TableIter&&) noexcept;
  ~TableIter();

  // The next entry, none at the end; after an error or the end every call
  // gives none.
  common::Result<std::optional<TableEntry>, StoreError> next();

 private:
  std::unique_ptr<Impl> impl_;
};

// A table opened in a write transaction. Its changes become part of the
// transaction when the handle is released; commit makes them durable.
class WritableTable {
 public:
  struct Impl;
  explicit WritableTable(std::unique_ptr<Impl> impl);
  WritableTable(WritableTable&&) noexcept;
  WritableTable& operator=(WritableTable&&) noexcept;
  // Releases the handle.
  ~WritableTable();

  // Inserts or replaces; true when a value was replaced. Keys or values
  // over 3 GiB, or both together over 3.75 GiB, are `ValueTooLarge` before
  // anything is written; a text table refuses a key that is not UTF-8.
  common::Result<bool, StoreError> insert(ByteView key, ByteView value);
  common::Result<bool, StoreError> insert(std::string_view key, ByteView value) { return insert(bytes_of(key), value); }
  // Inserts or replaces `key` with a value of `length` bytes that `fill`
  // writes in place, into the page that stores it: the value is never built
  // elsewhere and copied (for large values the caller encodes). The bytes
  // start as zeros. Limits and the result as `insert`. `fill` must not use
  // the table; if it throws, the entry keeps what it wrote so far and the
  // transaction should be aborted.
  common::Result<bool, StoreError> insert_in_place(ByteView key, std::size_t length,
                                                   const std::function<void(std::span<std::uint8_t>)>& fill);
  // A copy of the value stored under `key`, as this transaction sees it.
  common::Result<std::optional<Bytes>, StoreError> get(ByteView key) const;
  common::Result<std::optional<Bytes>, StoreError> get(std::string_view key) const { return get(bytes_of(key)); }
  // True when an entry was removed.
  common::Result<bool, StoreError> remove(ByteView key);
  common::Result<bool, StoreError> remove(std::string_view key) { return remove(bytes_of(key)); }
  // Every entry in key order, as this transaction has changed the table.
  common::Result<TableIter, StoreError> iter() const;
  // Number of entries.
  std::uint64_t len() const;
  const std::string& name() const;
  // Stages the table's root in its transaction and ends the handle.
  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

class WritableTransaction {
 public:
  struct Impl;
  explicit WritableTransaction(std::shared_ptr<Impl> impl);
  WritableTransaction(WritableTransaction&&) noexcept;
  WritableTransaction& operator=(WritableTransaction&&) = delete;
  // A transaction neither committed nor aborted is aborted here; an error of
  // that abort is not reported.
  ~WritableTransaction();

  // Opens a table, creating it when it does not exist. A name already open
  // in this transaction is `TableAlreadyOpen`, naming where it was opened.
  common::Result<WritableTable, TableError> open_table(const TableSpec& spec,
                                                       SourceLocation where = SourceLocation::current());
  // Makes every change durable. On success, and on every failure except a
  // table that is still open, the transaction has ended.
  common::Result<void, CommitFailure> commit();
  // Commits without waiting for the disk: the changes are visible to every
  // transaction begun afterwards, and the next durable commit (`commit`, or
  // the closing commit of the handle) makes them durable with its own. A
  // crash before that loses this commit and every other non-durable one
  // since the last durable commit, but never damages the file: the next
  // open finds the last durable commit. Pages this transaction stops using
  // are reused only after a durable commit. Otherwise as `commit`.
  common::Result<void, CommitFailure> commit_without_sync();
  // Throws the changes away. Ends the transaction unless a table is still
  // open.
  common::Result<void, StoreError> abort();
  // The transaction's id.
  std::uint64_t id() const;

  // For `DatabaseHandle` and the tests: the next commit also saves the
  // allocator state so that an open after a crash needs no full repair.
  void set_save_allocator_state_for_test();

 private:
  friend class DatabaseHandle;
  std::shared_ptr<Impl> impl_;
};

// A stored value read in place: a view of the cached page that holds it,
// without a copy. The bytes stay valid while the view lives (it keeps that
// page, not the snapshot).
class ValueView {
 public:
  ValueView(std::shared_ptr<const void> keeper, ByteView bytes) : keeper_(std::move(keeper)), bytes_(bytes) {}
  ByteView bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::shared_ptr<const void> keeper_;
  ByteView bytes_;
};

// A table opened in a read transaction; it keeps the snapshot alive.
class SnapshotTable {
 public:
  struct Impl;
  explicit SnapshotTable(std::unique_ptr<Impl> impl);
  SnapshotTable(SnapshotTable&&) noexcept;
  SnapshotTable& operator=(SnapshotTable&&) noexcept;
  ~SnapshotTable();

  common::Result<std::optional<Bytes>, StoreError> get(ByteView key) const;
  common::Result<std::optional<Bytes>, StoreError> get(std::string_view key) const { return get(bytes_of(key)); }
  // The same value as a view into the cached page, without a copy.
  common::Result<std::optional<ValueView>, StoreError> get_view(ByteView key) const;
  common::Result<std::optional<ValueView>, StoreError> get_view(std::string_view key) const {
    return get_view(bytes_of(key));
  }
  common::Result<TableIter, StoreError> iter() const;
  // The entries whose keys are `start` or later and, when `last` is given,
  // not after `last`, in key order.
  common::Result<TableIter, StoreError> iter_from(ByteView start, std::optional<ByteView> end = std::nullopt) const;
  common::Result<TableIter, StoreError> iter_from(std::string_view start,
                                                  std::optional<std::string_view> end = std::nullopt) const {
    return iter_from(bytes_of(start), end ? std::optional<ByteView>(bytes_of(*end)) : std::nullopt);
  }
  std::uint64_t len() const;
  const std::string& name() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class ReadTransaction {
 public:
  struct Impl;
  explicit ReadTransaction(std::shared_ptr<Impl> impl);
  ReadTransaction(ReadTransaction&&) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) noexcept;
  ~ReadTransaction();

  // A table of the snapshot; `TableDoesNotExist` when the snapshot has none
  // of that name.
  common::Result<SnapshotTable, TableError> open_table(const TableSpec& spec) const;
  // The id of the commit this snapshot shows.
  std::uint64_t id() const;
  // "ReadTransaction".
  std::string debug() const { return "ReadTransaction"; }

 private:
  std::shared_ptr<Impl> impl_;
};

class DatabaseHandle {
 public:
  // Opens (with `allow_create`, an empty store becomes a new database) and,
  // after an unclean close, restores or repairs the allocation state.
  static common::Result<DatabaseHandle, OpenError> open(std::unique_ptr<BackingStore> backend, bool allow_create,
                                                        DatabaseSettings settings = DatabaseSettings::create());
  // The same over a file that is created (mode 0600) when missing and locked
  // for this handle. Once the lock is held, the files that cut-short
  // creations of this database left in its folder (`<name>.new-*`) are
  // removed, each with a warning; one that a creation may still be writing
  // is left alone (the rule is in db.cpp).
  static common::Result<DatabaseHandle, OpenError> open_file(const std::filesystem::path& path,
                                                             DatabaseSettings settings = DatabaseSettings::create());
  // Opens an existing file for reading only, with the reads and checks of
  // `open_file`, and never writes to it or beside it: the file is opened
  // `O_RDONLY` under the shared lock (a file another open holds is
  // `DatabaseAlreadyOpen`), nothing is claimed, repaired or committed, its
  // length never changes and nothing in its folder is removed. A file that
  // `open_file` would write to before using it (`WriteAtOpen`) is not
  // opened: the answer has no handle and names why. The handle serves read
  // transactions; `begin_write` fails.
  static common::Result<ReadOnlyOpen, OpenError> open_read_only(const std::filesystem::path& path,
                                                                DatabaseSettings settings = DatabaseSettings::create());
  // The same over a backing store the caller opened and locked (a file
  // without a name, which no path reaches). Nothing is written through it.
  static common::Result<ReadOnlyOpen, OpenError> open_read_only(std::unique_ptr<BackingStore> backend,
                                                                DatabaseSettings settings = DatabaseSettings::create());

  DatabaseHandle(DatabaseHandle&&) noexcept;
  DatabaseHandle& operator=(DatabaseHandle&&) = delete;
  // Runs the closing commit (unless this thread holds the live writer) and
  // gives up the handle's shares; the file is closed once no transaction
  // holds it any more.
  ~DatabaseHandle();

  // Blocks while another write transaction is live. After an I/O failure, or
  // a failed commit or tree change, every call fails at once with
  // `PreviousIo` until the database is opened again; on a read-only handle
  // every call fails at once.
  common::Result<WritableTransaction, TxnError> begin_write();
  common::Result<ReadTransaction, TxnError> begin_read();
  // Makes every commit that returned before this call durable (see
  // `WritableTransaction::commit_without_sync`) with one header write and
  // one sync. It takes no writer: a write transaction may run meanwhile on
  // another thread, and a commit that returns while this runs is not
  // carried. Fails with `PreviousIo` where `begin_write` would; a failed
  // sync makes the handle refuse writes.
  common::Result<void, StoreError> sync_commits();

  CacheUse cache_use() const;

  // Engine internals for the developer tool and the tests.
  const std::shared_ptr<PageStore>& page_store_for_tool() const { return store_; }

 private:
  DatabaseHandle(std::shared_ptr<PageStore> store, std::shared_ptr<TransactionRegistry> registry);
  void release();

  std::shared_ptr<PageStore> store_;
  std::shared_ptr<TransactionRegistry> registry_;
};

// What `DatabaseHandle::open_read_only` gives: a handle, or why the file was
// not opened.
struct ReadOnlyOpen {
  // Present exactly when `write_needed` is `Nothing`.
  std::optional<DatabaseHandle> handle;
  WriteAtOpen write_needed = WriteAtOpen::Nothing;
};

}  // namespace lumo
