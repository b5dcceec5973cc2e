// Write and read transactions, commit and abort, freed-page lists and system
// tables; see transactions.hpp.
#include "transactions.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "allocator_state.hpp"
#include "common/log.hpp"
#include "tree_store/page_store/header.hpp"

namespace lumo {
namespace {

// Runs write and read transactions over a page store. A writer changes tables as trees; releasing
// a table stages its new root in a directory, and a commit finishes the user directory, records
// freed and allocated pages in system tables, seals the system and legacy trees and hands the
// roots to the store. Tables must be released before a commit or abort, and `completed` lets a
// transaction end once. A storage failure part-way marks the store as needing recovery, which
// refuses later commits. Readers open trees under a ticket whose hold keeps their snapshot's pages
// from reuse.
constexpr std::string_view kLogTarget = "lumo::transactions";

FreedPages::Guard lock_list(FreedPages& list) {
  auto guard = list.lock();
  ZENDRA_INVARIANT(guard.has_value(), "freed-page list lock poisoned");
  return std::move(guard).value();
}

// The temporary guard lives until the end of the expression, so the exchange with an empty vector
// happens under the list's lock and no page is lost or taken twice.
std::vector<PageId> take_all(FreedPages& list) { return std::exchange(*lock_list(list), {}); }

void append_all(FreedPages& list, const std::vector<PageId>& pages) {
  auto guard = lock_list(list);
  guard->insert(guard->end(), pages.begin(), pages.end());
}

SharedFreedPages new_list() { return std::make_shared<FreedPages>(); }

Bytes copy_of(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A value guard is released as soon as it has been read, so that the tree it
// borrows may change again.
template <typename T>
void release_guard(std::optional<T>& guard) {
  if (guard) guard->release();
}

StoreError table_still_open(const std::string& name, const SourceLocation& where, const char* what) {
  return StoreError(IoError{IoErrorKind::Other, std::nullopt,
                            std::string("Cannot ") + what + " while table '" + name + "' opened at " +
                                location_text(where) + " is still open; release it first"});
}

}  // namespace

// ---- Creation -----------------------------------------------------------------------

std::shared_ptr<WritableTransaction::Impl> WritableTransaction::Impl::create(
    SharedTicket ticket, std::shared_ptr<TransactionRegistry> registry, std::shared_ptr<PageStore> store) {
  // Checked before the id is read through the ticket: a ticket may come without an id, and a
  // reader's ticket would not keep other writers out.
  ZENDRA_INVARIANT(ticket && ticket->id && ticket->write, "a write transaction needs a writer's ticket");
  auto impl = std::make_shared<Impl>();
  impl->id = *ticket->id;
  impl->ticket = std::move(ticket);
  impl->registry = std::move(registry);
  impl->store = std::move(store);
  // Decides where freed pages are recorded: in page-list system tables for format 3, in the legacy
  // freed tree otherwise.
  impl->format3 = impl->store->format_version() == FILE_FORMAT_VERSION3;

  // Three lists, because a commit empties them at different steps: `freed_pages` takes what the
  // user trees give up, `system_freed_pages` what the system trees give up, and
  // `post_commit_frees` what the legacy tree gives up.
  impl->freed_pages = new_list();
  impl->system_freed_pages = new_list();
  impl->post_commit_frees = new_list();
  // Pages allocated for user tables are tracked in format 3 alone, and `mark_modified` turns even
  // that off when there is no savepoint. The system and legacy trees get trackers that record
  // nothing.
  impl->allocated_pages = make_shared_tracker(impl->format3 ? PageTracker::tracking() : PageTracker::not_tracking());
  impl->system_tracker = make_shared_tracker(PageTracker::not_tracking());
  impl->legacy_tracker = make_shared_tracker(PageTracker::not_tracking());

  const TicketRef ticket_ref = impl->ticket;
  impl->user_directory.emplace(impl->store->user_root(), ticket_ref, impl->store, impl->freed_pages,
                               impl->allocated_pages);
  impl->system_directory.emplace(impl->store->system_root(), ticket_ref, impl->store, impl->system_freed_pages,
                                 impl->system_tracker);
  impl->legacy_tree.emplace(impl->store->freed_tree_root(), impl->store, ticket_ref, impl->post_commit_frees,
                            impl->legacy_tracker, legacy_freed_shape());
  return impl;
}

WritableTransaction::Impl::~Impl() = default;

// Either condition is enough: a change that failed part-way earlier, or an input/output failure of
// the file itself.
bool WritableTransaction::Impl::writes_refused() const { return store->needs_recovery() || store->file().io_failed(); }

// Hands back the error it was given, so a caller can mark the store and pass the error on in one
// expression. Only the failure that finds the store unmarked is logged; later ones are returned
// without another warning.
StoreError WritableTransaction::Impl::refuse_writes(StoreError error) {
  if (!store->needs_recovery()) {
    common::log::warn(kLogTarget, "a change failed part-way; writes are refused until the database is reopened",
                      {{"error", error.text()}, {"transaction", id.value}});
    store->mark_needs_recovery();
  }
  return error;
}

// ---- Tables -------------------------------------------------------------------------

struct WritableTable::Impl {
  // Shared ownership: a table that outlives its `WritableTransaction` can still reach the
  // transaction's state when it is released.
  std::shared_ptr<WritableTransaction::Impl> transaction;
  std::string name;
  MutableTree tree;
  // True when the key kind compares as text; inserts then refuse keys that are not valid UTF-8
  // before they reach the tree.
  bool text_keys;

  void check_live() const { ZENDRA_INVARIANT(!transaction->completed, "a table was used after its transaction ended"); }
  template <typename T>
  StoreResult<T> guard(StoreResult<T> result) {
    // Tree operations of an open table pass through here, lookups included, so a storage error met
    // while reading also stops further writes.
    if (!result.has_value()) return common::unexpected(transaction->refuse_writes(std::move(result).error()));
    return result;
  }
};

struct TableIter::Impl {
  EntryRangeIter range;
};

common::Result<WritableTable, TableError> WritableTransaction::Impl::open_table(const std::shared_ptr<Impl>& self,
                                                                                const TableSpec& spec,
                                                                                SourceLocation where) {
  ZENDRA_INVARIANT(!completed, "a table was opened in a transaction that has ended");
  // One handle per name: two would each change a tree from the same starting root, and the root
  // staged by the later release would drop the other's changes.
  if (auto it = open_tables.find(spec.name); it != open_tables.end())
    return common::unexpected(TableError::TableAlreadyOpen{spec.name, it->second});
  auto def = user_directory->find_or_add_table(spec.name, TableKind::Normal, spec);
  if (!def) {
    // Only a storage error marks the store. Other table errors, such as a definition that does not
    // match the spec, are returned and the transaction can go on.
    if (auto* storage = def.error().get_if<TableError::Storage>()) (void)refuse_writes(storage->error);
    return common::unexpected(std::move(def).error());
  }
  // Entered after the lookup has succeeded, so a failed open leaves no name behind that would
  // block the commit.
  open_tables.insert_or_assign(spec.name, where);
  mark_modified();
  // A user table's leaves hold records, which mostly stay as they are for
  // many commits; the page store keeps such leaves apart from the pages
  // that change at every commit.
  NodeShape shape = spec_shape(spec);
  shape.long_lived_leaves = true;
  // The tree starts from the root in the directory and is given the directory's own freed list and
  // page tracker, so `commit_steps` receives the pages of tables and directory together.
  auto table = std::make_unique<WritableTable::Impl>(
      WritableTable::Impl{self, spec.name, MutableTree(def->root, store, ticket, freed_pages, allocated_pages, shape),
                          spec.key_kind.compare == &compare_str_keys});
  return WritableTable(std::move(table));
}

void WritableTransaction::Impl::release_table(const std::string& name, std::optional<TreeRoot> root,
                                              std::uint64_t length) {
  auto it = open_tables.find(name);
  // Each successful open is paired with one release; a second release of the same name would find
  // no entry and stop here.
  ZENDRA_INVARIANT(it != open_tables.end(), "a table was released that is not open");
  open_tables.erase(it);
  // `end()` resets the directory, so a table destroyed after its transaction has ended stages
  // nothing and only leaves the list of open tables.
  if (user_directory) user_directory->stage_root_update(name, root, length);
}

void WritableTransaction::Impl::mark_modified() {
  // Lists of allocated pages are kept for savepoints. Without one the tracker is replaced by one
  // that records nothing, and `record_allocated_pages` then gets no pages to write. Later calls
  // find tracking already off and change nothing.
  if (registry->has_savepoints()) return;
  auto tracker = allocated_pages->lock();
  ZENDRA_INVARIANT(tracker.has_value(), "page tracker lock poisoned");
  if ((*tracker)->state() == PageTracker::State::Tracking) **tracker = PageTracker::not_tracking();
}

WritableTable::WritableTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WritableTable::WritableTable(WritableTable&&) noexcept = default;
WritableTable& WritableTable::operator=(WritableTable&& other) noexcept {
  // Releasing first stages the root of the table held so far and takes its name off the open list;
  // without it that name would keep blocking commit and abort. The self-check keeps a table
  // assigned to itself from being released.
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WritableTable::~WritableTable() { release(); }

void WritableTable::release() {
  if (!impl_) return;
  // Moving the pointer out first makes a second call return at once, so the destructor does
  // nothing after an earlier release or a move.
  std::unique_ptr<Impl> impl = std::move(impl_);
  const std::optional<TreeRoot>& root = impl->tree.root();
  // A tree without entries may have no root at all; it is staged as such, with length 0.
  impl->transaction->release_table(impl->name, root, root ? root->length : 0);
}

common::Result<bool, StoreError> WritableTable::insert(ByteView key, ByteView value) {
  impl_->check_live();
  // Size and text checks run before the tree is touched and outside `guard`, so a rejected key or
  // value returns an error without stopping later writes.
  ZENDRA_TRY(check_insert_sizes(key.size(), value.size()));
  if (impl_->text_keys && !is_valid_utf8(key))
    return common::unexpected(StoreError(IoError::invalid_data("Table key is not valid UTF-8")));
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> previous, impl_->guard(impl_->tree.insert_keeping_leaf(key, value)));
  const bool replaced = previous.has_value();
  release_guard(previous);
  return replaced;
}

common::Result<bool, StoreError> WritableTable::insert_in_place(
    ByteView key, std::size_t length, const std::function<void(std::span<std::uint8_t>)>& fill) {
  impl_->check_live();
  ZENDRA_TRY(check_insert_sizes(key.size(), length));
  if (impl_->text_keys && !is_valid_utf8(key))
    return common::unexpected(StoreError(IoError::invalid_data("Table key is not valid UTF-8")));
  // The tree makes room for `length` bytes and `fill` writes straight into them, which saves a
  // buffer and a copy. The value guard still borrows the tree while `fill` runs, so `fill` must
  // not change this table.
  ZENDRA_TRY_ASSIGN(auto inserted, impl_->guard(impl_->tree.insert_for_writing(key, length)));
  auto& [replaced, value] = inserted;
  fill(value.mem());
  value.release();
  return replaced;
}

common::Result<std::optional<Bytes>, StoreError> WritableTable::get(ByteView key) const {
  impl_->check_live();
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> found, impl_->guard(impl_->tree.get(key)));
  if (!found) return std::optional<Bytes>{};
  // Copied before the guard is released, because the value's bytes belong to the page the guard
  // holds. A missing key is an empty optional, not an error.
  Bytes out = copy_of(found->value());
  found->release();
  return std::optional<Bytes>(std::move(out));
}

common::Result<bool, StoreError> WritableTable::remove(ByteView key) {
  impl_->check_live();
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> removed, impl_->guard(impl_->tree.remove(key)));
  const bool was_there = removed.has_value();
  release_guard(removed);
  return was_there;
}

common::Result<TableIter, StoreError> WritableTable::iter() const {
  impl_->check_live();
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, impl_->guard(impl_->tree.range(RangeBounds::all())));
  return TableIter(std::make_unique<TableIter::Impl>(TableIter::Impl{std::move(range)}));
}

// Taken from the tree as it stands in this transaction, so uncommitted inserts and removals are
// counted.
std::uint64_t WritableTable::len() const { return impl_->tree.root() ? impl_->tree.root()->length : 0; }
const std::string& WritableTable::name() const { return impl_->name; }

TableIter::TableIter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableIter::TableIter(TableIter&&) noexcept = default;
TableIter& TableIter::operator=(TableIter&&) noexcept = default;
TableIter::~TableIter() = default;

common::Result<std::optional<TableEntry>, StoreError> TableIter::next() {
  ZENDRA_TRY_ASSIGN(auto entry, impl_->range.next_view());
  // The end of the range is an empty optional, so callers can tell it from a failed read, which
  // comes back as an error.
  if (!entry) return std::optional<TableEntry>{};
  return std::optional<TableEntry>(TableEntry{entry->first, entry->second});
}

// ---- System tables ------------------------------------------------------------------

StoreResult<SystemTableHandle> WritableTransaction::Impl::open_system_table(const TableSpec& spec) {
  // Adds the table when it is missing. Nothing notes that it is open: the caller must pass the
  // handle to `release_system_table`, or changes made through it never reach the directory.
  auto def = system_directory->find_or_add_table(spec.name, TableKind::Normal, spec);
  if (!def)
    return common::unexpected(std::move(def).error().into_store_error("Internal error. System table is corrupted"));
  // Pages given up go to `system_freed_pages`, and the fresh tracker records nothing, so system
  // pages never appear in the lists of allocated pages.
  return SystemTableHandle{spec.name, MutableTree(def->root, store, ticket, system_freed_pages,
                                                  make_shared_tracker(PageTracker::not_tracking()), spec_shape(spec))};
}

void WritableTransaction::Impl::release_system_table(SystemTableHandle& handle) {
  const std::optional<TreeRoot>& root = handle.tree.root();
  // Only stages the root; `commit_to_disk` writes it into the system tree with
  // `apply_staged_roots`. A caller that returns early on an error skips this and stages nothing.
  system_directory->stage_root_update(handle.name, root, root ? root->length : 0);
}

StoreResult<SavepointId> decode_next_savepoint_id(ByteView value) {
  // The length is checked before the load, which reads eight bytes. The id is little-endian: a
  // first byte of 5 followed by seven zero bytes gives 5.
  if (value.size() != 8)
    return common::unexpected(
        corrupted("The next savepoint id is " + std::to_string(value.size()) + " bytes long instead of 8"));
  return load_le64(value.data());
}

StoreResult<SavepointId> decode_savepoint_key(ByteView key) {
  if (key.size() != 8)
    return common::unexpected(
        corrupted("A persistent savepoint key is " + std::to_string(key.size()) + " bytes long instead of 8"));
  return load_le64(key.data());
}

StoreError unused_page_list_error(std::string_view name) {
  // An empty name stands for the legacy freed tree, which is no named table; other names are those
  // of page-list tables.
  if (name.empty()) return corrupted("The legacy freed-page tree of a format-3 file is not empty");
  return corrupted("The page list '" + std::string(name) + "' of a format-2 file is not empty");
}

StoreResult<std::optional<SavepointId>> WritableTransaction::Impl::next_savepoint_id() {
  ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(next_savepoint_id_spec()));
  std::optional<SavepointId> out;
  {
    // The table keeps its value under the zero-length key. If there is none, `out` stays empty,
    // which tells the caller that no id has been stored. The inner block ends the value guard
    // before the table is released.
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> value, table.tree.get(ByteView{}));
    if (value) {
      ZENDRA_TRY_ASSIGN(out, decode_next_savepoint_id(value->value()));
      value->release();
    }
  }
  release_system_table(table);
  return out;
}

StoreResult<std::vector<SavepointId>> WritableTransaction::Impl::list_persistent_savepoints() {
  ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(persistent_savepoints_spec()));
  std::vector<SavepointId> out;
  {
    ZENDRA_TRY_ASSIGN(EntryRangeIter range, table.tree.range(RangeBounds::all()));
    while (true) {
      ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
      if (!entry) break;
      // One key of the wrong length fails the whole listing; ids read before it are not returned.
      ZENDRA_TRY_ASSIGN(SavepointId id, decode_savepoint_key(entry->key()));
      out.push_back(id);
    }
  }
  release_system_table(table);
  return out;
}

StoreResult<std::optional<RestorePoint>> WritableTransaction::Impl::get_persistent_savepoint(SavepointId savepoint) {
  ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(persistent_savepoints_spec()));
  std::optional<RestorePoint> out;
  {
    // An unknown savepoint gives an empty result, while a stored one that cannot be decoded gives
    // an error.
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> value, table.tree.get(SavepointIdCodec::encode(savepoint)));
    if (value) {
      ZENDRA_TRY_ASSIGN(out, decode_serialized_savepoint(value->value()));
      value->release();
    }
  }
  release_system_table(table);
  return out;
}

StoreResult<void> WritableTransaction::Impl::check_unused_page_lists() {
  // Each format records freed pages in one place and must leave the other's place empty. Format 3
  // checks the legacy tree; the older format checks three page-list tables.
  if (format3) {
    const std::optional<TreeRoot>& root = legacy_tree->root();
    if (root && root->length != 0) return common::unexpected(unused_page_list_error({}));
    return {};
  }
  for (std::string_view name : {kDataPagesAllocated, kDataPagesUnreachable, kSystemPagesUnreachable}) {
    ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(page_list_spec(name)));
    {
      ZENDRA_TRY_ASSIGN(EntryRangeIter range, table.tree.range(RangeBounds::all()));
      // One entry settles the question, so the range is not read further.
      ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> first, range.next());
      if (first) return common::unexpected(unused_page_list_error(name));
    }
    release_system_table(table);
  }
  return {};
}

// ---- Commit -------------------------------------------------------------------------

std::optional<StoreError> WritableTransaction::Impl::open_table_refusal(const char* what) const {
  if (open_tables.empty()) return std::nullopt;
  // Names a single table even when several are open; a caller may have to release more than one
  // before the call goes through.
  return table_still_open(open_tables.begin()->first, open_tables.begin()->second, what);
}

common::Result<void, CommitFailure> WritableTransaction::Impl::commit(bool durable) {
  ZENDRA_INVARIANT(!completed, "a transaction was committed after it ended");
  // Tested before `completed` is set, so the caller can release the named table and commit the
  // same transaction again.
  if (auto refusal = open_table_refusal("commit")) return common::unexpected(CommitFailure(std::move(*refusal)));
  completed = true;
  // The saved allocator state describes the file after a durable commit
  // only, so a transaction asked to save it commits durably.
  if (save_allocator_state) {
    durable = true;
    two_phase = true;
  }
  // After an earlier failure nothing is written: the staged roots are dropped, the ticket is given
  // up so the next writer can start, and the caller learns that an earlier operation failed.
  if (writes_refused()) {
    discard_directories();
    end();
    return common::unexpected(CommitFailure(StoreError::previous_io()));
  }
  auto done = commit_steps(durable);
  if (!done.has_value()) {
    // Nothing after the first failed step ran; if the header was not
    // written the last commit stays in force on disk, but the allocator in
    // memory may already have taken back pages that commit still lists.
    StoreError error = refuse_writes(std::move(done).error());
    discard_directories();
    end();
    return common::unexpected(CommitFailure(std::move(error)));
  }
  end();
  return {};
}

void WritableTransaction::Impl::discard_directories() {
  if (user_directory) user_directory->discard_staged();
  if (system_directory) system_directory->discard_staged();
}

StoreResult<void> WritableTransaction::Impl::commit_steps(bool durable) {
  // The user directory is finished first because its result, the lists of freed and allocated
  // pages, has to be written into system tables. Those writes change the system tree, which is
  // therefore sealed later, in `commit_to_disk`.
  ZENDRA_TRY_ASSIGN(TableDirectory::Finished user, user_directory->finish());
  ZENDRA_TRY(record_user_freed_pages(std::move(user.freed)));
  ZENDRA_TRY(record_allocated_pages(std::vector<PageId>(user.allocated.begin(), user.allocated.end())));
  ZENDRA_TRY(commit_to_disk(user.root, durable));
  // A page still in a list here would be neither free nor recorded anywhere, and so lost to the
  // file until a repair.
  ZENDRA_INVARIANT(legacy_freed_pages.empty() && lock_list(*system_freed_pages)->empty() &&
                       lock_list(*freed_pages)->empty() && lock_list(*post_commit_frees)->empty(),
                   "a freed-page list was not empty at the end of a commit");
  return {};
}

StoreResult<void> WritableTransaction::Impl::write_page_list(MutableTree& tree, std::vector<PageId> pages,
                                                             std::uint32_t capacity, std::uint64_t& counter) {
  // Splits the pages over entries keyed by this transaction's id and a running number. At a
  // capacity of 100, 250 pages need at least three entries, with numbers 0, 1, 2 and so on. An
  // empty list writes nothing.
  while (!pages.empty()) {
    const std::vector<PageId> chunk = take_page_list_chunk(pages, capacity);
    const auto key = TransactionIdWithPagination{id.value, counter}.encode();
    // Reserves room for a full list even when the chunk is shorter, so entries written with one
    // capacity have equal lengths.
    ZENDRA_TRY_ASSIGN(WritableValue value, tree.insert_reserved(key, page_list_length(capacity)));
    fill_page_list(value.mem(), chunk);
    value.release();
    ++counter;
  }
  return {};
}

StoreResult<void> WritableTransaction::Impl::record_user_freed_pages(std::vector<PageId> pages) {
  // The older format only gathers the pages in memory here; `store_freed_pages` writes them into
  // the legacy tree later, together with the system pages.
  if (!format3) {
    legacy_freed_pages.insert(legacy_freed_pages.end(), pages.begin(), pages.end());
    return {};
  }
  ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(page_list_spec(kDataPagesUnreachable)));
  std::uint64_t counter = 0;
  ZENDRA_TRY(write_page_list(table.tree, std::move(pages), kDataPageListCapacity, counter));
  release_system_table(table);
  return {};
}

StoreResult<void> WritableTransaction::Impl::record_allocated_pages(std::vector<PageId> pages) {
  ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(page_list_spec(kDataPagesAllocated)));
  std::uint64_t counter = 0;
  ZENDRA_TRY(write_page_list(table.tree, std::move(pages), kDataPageListCapacity, counter));
  // Lists older than the first savepoint's snapshot are of no more use. A savepoint on snapshot 5
  // gives the bound (5, 0), which drops the lists of transactions before 5. Without a savepoint
  // the bound lies beyond any real id and the lists all go, including those just written.
  const std::uint64_t oldest = registry->first_savepoint() ? registry->first_savepoint()->second.value : UINT64_MAX;
  {
    ZENDRA_TRY_ASSIGN(ExtractIter extract, table.tree.extract_up_to(TransactionIdWithPagination{oldest, 0}.encode()));
    while (true) {
      // The entries' contents are not needed; the iterator is run to its end so that the whole
      // range is extracted.
      ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, extract.next());
      if (!entry) break;
    }
    // Finishing the extraction can fail as well, so its result is checked before the table's root
    // is staged.
    ZENDRA_TRY(extract.release());
  }
  release_system_table(table);
  return {};
}

StoreResult<void> WritableTransaction::Impl::release_old_freed_lists(TransactionId free_until) {
  PageTracker none = PageTracker::not_tracking();
  // Page number 0 makes this the smallest key of `free_until`, so the lists of earlier
  // transactions lie below it and those of `free_until` itself stay.
  const auto bound = TransactionIdWithPagination{free_until.value, 0}.encode();
  {
    std::vector<Bytes> keys;
    std::vector<PageId> pages;
    {
      // Keys and pages are collected first and the range closed before anything is removed,
      // because a removal would change the tree being walked. A list that cannot be decoded also
      // stops the step before a legacy page has been freed.
      ZENDRA_TRY_ASSIGN(EntryRangeIter range, legacy_tree->range(RangeBounds::up_to(bound)));
      while (true) {
        ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
        if (!entry) break;
        keys.push_back(copy_of(entry->key()));
        ZENDRA_TRY_ASSIGN(std::vector<PageId> listed, decode_page_list(entry->value()));
        pages.insert(pages.end(), listed.begin(), listed.end());
      }
    }
    for (PageId page : pages) ZENDRA_TRY(store->free(page, none));
    for (const Bytes& key : keys) {
      ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> removed, legacy_tree->remove(key));
      release_guard(removed);
    }
  }
  // The format-3 lists are handled whatever the format, as the legacy tree was above; the place a
  // file does not use is expected to be empty. Extraction removes the entries, so no second pass
  // over the keys is needed.
  for (std::string_view name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    ZENDRA_TRY_ASSIGN(SystemTableHandle table, open_system_table(page_list_spec(name)));
    std::vector<PageId> pages;
    {
      ZENDRA_TRY_ASSIGN(ExtractIter extract, table.tree.extract_up_to(bound));
      while (true) {
        ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, extract.next());
        if (!entry) break;
        ZENDRA_TRY_ASSIGN(std::vector<PageId> listed, decode_page_list(entry->value()));
        pages.insert(pages.end(), listed.begin(), listed.end());
      }
      ZENDRA_TRY(extract.release());
    }
    // Runs after the extraction is finished, so no page is given back while the table is still
    // being walked.
    for (PageId page : pages) ZENDRA_TRY(store->free(page, none));
    release_system_table(table);
  }
  return {};
}

StoreResult<void> WritableTransaction::Impl::store_freed_pages(bool flag, std::uint64_t& legacy_counter,
                                                               std::uint64_t& system_counter) {
  // With `flag` set, the pages are written into lists for a later commit to free. Without it,
  // format 3 puts its system pages aside to be freed straight after this commit, and the older
  // format lists them in the legacy tree all the same.
  if (format3 && flag) {
    ZENDRA_TRY(system_directory->store_page_list(kSystemPagesUnreachable, system_freed_pages, id, system_counter));
  } else if (format3) {
    append_all(*post_commit_frees, take_all(*system_freed_pages));
  } else {
    const std::vector<PageId> pages = take_all(*system_freed_pages);
    legacy_freed_pages.insert(legacy_freed_pages.end(), pages.begin(), pages.end());
  }
  auto move_post_commit = [&] {
    const std::vector<PageId> pages = take_all(*post_commit_frees);
    legacy_freed_pages.insert(legacy_freed_pages.end(), pages.begin(), pages.end());
  };
  // With `flag` set nothing may be freed after the commit, so the pages the legacy tree gave up
  // are listed too.
  if (flag) move_post_commit();
  while (!legacy_freed_pages.empty()) {
    const std::vector<PageId> chunk = take_page_list_chunk(legacy_freed_pages, kLegacyPageListCapacity);
    // The caller owns the counter, so repeated calls within one commit go on numbering: if the
    // first wrote numbers 0 and 1, the next starts at 2 and overwrites neither.
    const auto key = LegacyFreedKey{id.value, legacy_counter}.encode();
    ZENDRA_TRY_ASSIGN(WritableValue value,
                      legacy_tree->insert_reserved(key, page_list_length(kLegacyPageListCapacity)));
    fill_page_list(value.mem(), chunk);
    value.release();
    ++legacy_counter;
    // Inserting a list can make the legacy tree give up further pages, which are queued here. The
    // loop ends once an insert adds none and the queue is empty.
    if (flag) move_post_commit();
  }
  return {};
}

StoreResult<void> WritableTransaction::Impl::persist_allocator_state() {
  TableDirectory& directory = *system_directory;
  // Roots applied after the state was saved would change the system tree and its pages, and the
  // saved state would no longer match the file.
  ZENDRA_INVARIANT(!directory.has_staged(), "the allocator state was saved with staged roots pending");
  {
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> existing, directory.tree().get(bytes_of(kAllocatorState)));
    // `commit_to_disk` has deleted the table just before, so finding one here means that step did
    // not do its work.
    ZENDRA_INVARIANT(!existing.has_value(), "the allocator state table still existed when it was saved again");
  }
  const TableSpec spec = allocator_state_spec();
  auto def_with = [&](std::optional<TreeRoot> root) {
    return StoredTableDef{
        TableKind::Normal, root ? root->length : 0, root, spec.key_kind.fixed_width, spec.value_width, 1, 1,
        spec.key_type,     spec.value_type};
  };
  {
    // The directory entry goes in without a root before the state is written, so the pages this
    // insertion takes or gives up are settled by then. The real root is written over it at the
    // end.
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> replaced,
                      directory.tree().insert(bytes_of(kAllocatorState), def_with(std::nullopt).encode()));
    release_guard(replaced);
  }
  MutableTree table(std::nullopt, store, ticket, system_freed_pages, system_tracker, spec_shape(spec));
  std::uint64_t legacy_counter = 0;
  std::uint64_t system_counter = 0;
  // The state is stored in pages of the very allocator it describes. Each round writes entries of
  // the lengths needed now, lists the freed pages, then tries to fill the entries in. If that does
  // not succeed because things have moved meanwhile, the entries are removed and the next round
  // starts with new lengths.
  while (true) {
    ZENDRA_TRY_ASSIGN(PageStore::AllocatorStateLengths lengths, write_allocator_entries(*store, table, id));
    ZENDRA_TRY(store_freed_pages(true, legacy_counter, system_counter));
    ZENDRA_TRY_ASSIGN(bool stored, store_allocator_state(*store, table, lengths));
    if (stored) break;
    ZENDRA_TRY(remove_allocator_entries(table, lengths));
  }
  // Sealed after the last change to the table, since the root it yields is the one the directory
  // entry must carry.
  ZENDRA_TRY_ASSIGN(std::optional<TreeRoot> root, table.seal_checksums());
  return directory.tree().overwrite_value(bytes_of(kAllocatorState), def_with(root).encode());
}

StoreResult<void> WritableTransaction::Impl::commit_to_disk(std::optional<TreeRoot> user_root, bool durable) {
  // The order matters: old lists are released and staged roots applied first, then the freed pages
  // are listed, and only then are the trees sealed. A change to either tree after its sealing
  // would not be covered by the root handed to the store.
  const std::optional<TransactionId> oldest = registry->oldest_held();
  // A hold on snapshot 5 gives 6: pages dropped by transactions up to 5 are not part of that
  // snapshot, while those dropped by 6 still are. With no holds the bound is this transaction's
  // own id, so its lists stay, as the previous commit still uses those pages.
  TransactionId free_until = oldest ? oldest->next() : id;
  // Lists recorded by a commit that is not durable yet name pages the
  // durable commit on disk may still use: a crash would bring that commit
  // back, so they stay listed until a durable commit has carried theirs.
  if (const std::optional<TransactionId> unsynced = store->oldest_unsynced_commit())
    free_until = std::min(free_until, *unsynced);
  ZENDRA_TRY(release_old_freed_lists(free_until));

  // The page-list tables changed so far have only staged their new roots; this puts them into the
  // system tree before it is sealed.
  ZENDRA_TRY(system_directory->apply_staged_roots());
  {
    // A saved allocator state describes the file as it was after the commit that wrote it. This
    // commit changes the pages, so the old state goes, whether or not a new one is saved below.
    auto deleted = system_directory->delete_table(kAllocatorState, TableKind::Normal);
    if (!deleted) {
      TableError error = std::move(deleted).error();
      if (auto* storage = error.get_if<TableError::Storage>()) return common::unexpected(storage->error);
      return common::unexpected(StoreError::corrupted("Unexpected TableError: " + error.text()));
    }
  }
  if (save_allocator_state) {
    ZENDRA_TRY(persist_allocator_state());
  } else {
    // A non-durable commit keeps every page it stopped using in its lists
    // (none is given back after it), as a commit beside a savepoint does.
    std::uint64_t legacy_counter = 0;
    std::uint64_t system_counter = 0;
    // A durable commit with no savepoint passes false, so pages set aside can be freed right after
    // it; either a savepoint or a non-durable commit passes true.
    ZENDRA_TRY(store_freed_pages(!durable || registry->has_savepoints(), legacy_counter, system_counter));
  }
  ZENDRA_TRY_ASSIGN(std::optional<TreeRoot> system_root, system_directory->tree().seal_checksums());
  ZENDRA_TRY_ASSIGN(std::optional<TreeRoot> freed_root, legacy_tree->seal_checksums());
  if (!durable) {
    // This path returns without freeing anything, so pages left in the list would be forgotten.
    ZENDRA_INVARIANT(lock_list(*post_commit_frees)->empty(), "a non-durable commit left pages to free after it");
    return store->commit_in_memory(user_root, system_root, freed_root, id);
  }
  ZENDRA_TRY(store->commit(user_root, system_root, freed_root, id, false, two_phase));

  // The commit is durable. A page of this list that cannot be given back is
  // a damaged list, but the commit stands: the pages are left to the repair
  // of the next open.
  PageTracker none = PageTracker::not_tracking();
  // `take_all` empties the list before the first page is freed, so the check at the end of
  // `commit_steps` holds even when the loop stops early.
  for (PageId page : take_all(*post_commit_frees)) {
    auto freed = store->free(page, none);
    if (!freed.has_value()) {
      (void)refuse_writes(std::move(freed).error());
      break;
    }
  }
  return {};
}

// ---- Abort and release --------------------------------------------------------------

StoreResult<void> WritableTransaction::Impl::abort_changes() {
  // New roots reach the store only through a commit, so undoing means dropping the staged ones and
  // having the store take back the transaction's fresh pages.
  discard_directories();
  return store->discard_fresh_pages();
}

common::Result<void, StoreError> WritableTransaction::Impl::abort() {
  ZENDRA_INVARIANT(!completed, "a transaction was aborted after it ended");
  // As with a commit, the refusal leaves the transaction open, and it can be aborted once the
  // table is released.
  if (auto refusal = open_table_refusal("abort")) return common::unexpected(std::move(*refusal));
  completed = true;
  if (store->needs_recovery()) {
    // The page allocator is rebuilt at the next open; nothing in memory is
    // worth undoing.
    discard_directories();
    end();
    return common::unexpected(StoreError::previous_io());
  }
  auto undone = abort_changes();
  // Runs even if the undo failed, so that the writer's place is given up; the failure is still
  // returned.
  end();
  return undone;
}

void WritableTransaction::Impl::release() {
  // Called from the destructor, so after a commit or an explicit abort there is nothing left to
  // do.
  if (completed) return;
  completed = true;
  // An abort works on the directories and the page store, so it is tried only on a normal exit
  // with a store that needs no recovery. Whichever way is taken, `end()` still runs. A failed
  // abort is logged, as a destructor has no caller to return it to.
  if (!common::invariant_unwinding() && std::uncaught_exceptions() == 0 && !store->needs_recovery()) {
    auto undone = abort_changes();
    if (!undone.has_value())
      common::log::debug(kLogTarget, "implicit abort failed", {{"error", undone.error().text()}});
  } else if (store->needs_recovery()) {
    discard_directories();
  }
  end();
}

void WritableTransaction::Impl::end() {
  // The ticket goes last: once its final holder lets go, the next writer may start, and by then
  // the trees and directories of this transaction should be gone.
  legacy_tree.reset();
  system_directory.reset();
  user_directory.reset();
  ticket.reset();
}

// ---- Public write transaction ------------------------------------------------------

WritableTransaction::WritableTransaction(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WritableTransaction::WritableTransaction(WritableTransaction&&) noexcept = default;

WritableTransaction::~WritableTransaction() {
  if (!impl_) return;
  // A failed invariant may throw, and an exception leaving a destructor would end the process, so
  // it is caught and logged here.
  try {
    impl_->release();
  } catch (const std::exception& e) {
    common::log::error(kLogTarget, "releasing a write transaction failed", {{"error", e.what()}});
  }
}

common::Result<WritableTable, TableError> WritableTransaction::open_table(const TableSpec& spec, SourceLocation where) {
  // Passes the shared pointer along so that the table can become a co-owner of the transaction's
  // state.
  return impl_->open_table(impl_, spec, where);
}

common::Result<void, CommitFailure> WritableTransaction::commit() { return impl_->commit(true); }
common::Result<void, CommitFailure> WritableTransaction::commit_without_sync() { return impl_->commit(false); }
common::Result<void, StoreError> WritableTransaction::abort() { return impl_->abort(); }
std::uint64_t WritableTransaction::id() const { return impl_->id.value; }
void WritableTransaction::set_save_allocator_state_for_test() { impl_->save_allocator_state = true; }

// ---- Read transactions --------------------------------------------------------------

common::Result<std::shared_ptr<ReadTransaction::Impl>, TxnError> ReadTransaction::Impl::create(
    std::shared_ptr<PageStore> store, SharedTicket ticket) {
  auto impl = std::make_shared<Impl>();
  // The ticket must carry an id, which is read without a check.
  impl->id = *ticket->id;
  // The ticket's hold has to be registered before this root is read; otherwise commits could free
  // the pages below it before the snapshot is counted.
  auto reader = ReadOnlyTree::create(store->user_root(), true, ticket, store, text_table_shape());
  if (!reader) return common::unexpected(TxnError(std::move(reader).error()));
  impl->user_directory.emplace(std::move(*reader));
  impl->store = std::move(store);
  impl->ticket = std::move(ticket);
  return impl;
}

struct SnapshotTable::Impl {
  Impl(std::string n, ReadOnlyTree t) : name(std::move(n)), tree(std::move(t)) {}

  // What keeps a view read in place from the file map meaningful: that
  // map and the snapshot (whose pages are not reused before it ends). One
  // is made per map a table's views come from, not per view, so a read
  // allocates nothing.
  std::shared_ptr<const void> keeper_of_mapped(std::shared_ptr<const void> map) const {
    // Lookups are const and may run on several threads at once, so the cached pair is read and
    // replaced under the lock.
    std::lock_guard lock(keeper_lock);
    // Neither pointer ordered before the other means that both share one owner, hence the same
    // map, and the pair is reused. For another map a new pair takes its place, while views already
    // handed out keep the old one alive.
    if (!mapped_keeper || map.owner_before(mapped_keeper->first) || mapped_keeper->first.owner_before(map))
      mapped_keeper =
          std::make_shared<const std::pair<std::shared_ptr<const void>, TicketRef>>(std::move(map), tree.ticket());
    return mapped_keeper;
  }

  std::string name;
  ReadOnlyTree tree;
  mutable std::mutex keeper_lock;
  mutable std::shared_ptr<const std::pair<std::shared_ptr<const void>, TicketRef>> mapped_keeper;
};

ReadTransaction::ReadTransaction(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction& ReadTransaction::operator=(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;

common::Result<SnapshotTable, TableError> ReadTransaction::open_table(const TableSpec& spec) const {
  auto found = lookup_table(*impl_->user_directory, spec.name, TableKind::Normal, &spec);
  if (!found) return common::unexpected(std::move(found).error());
  // A reader cannot add a table, so a missing one is an error here, unlike in a write transaction.
  if (!*found) return common::unexpected(TableError::TableDoesNotExist{spec.name});
  // The tree takes the ticket, so an open table keeps the snapshot held even after its
  // `ReadTransaction` is gone.
  auto tree = ReadOnlyTree::create((*found)->root, true, impl_->ticket, impl_->store, spec_shape(spec));
  if (!tree) return common::unexpected(TableError(std::move(tree).error()));
  return SnapshotTable(std::make_unique<SnapshotTable::Impl>(spec.name, std::move(*tree)));
}

std::uint64_t ReadTransaction::id() const { return impl_->id.value; }

SnapshotTable::SnapshotTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SnapshotTable::SnapshotTable(SnapshotTable&&) noexcept = default;
SnapshotTable& SnapshotTable::operator=(SnapshotTable&&) noexcept = default;
SnapshotTable::~SnapshotTable() = default;

common::Result<std::optional<Bytes>, StoreError> SnapshotTable::get(ByteView key) const {
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> found, impl_->tree.get(key));
  if (!found) return std::optional<Bytes>{};
  return std::optional<Bytes>(copy_of(found->value()));
}

common::Result<std::optional<ValueView>, StoreError> SnapshotTable::get_view(ByteView key) const {
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> found, impl_->tree.get(key));
  if (!found) return std::optional<ValueView>{};
  // For bytes that do not lie in the file map this keeper is enough, since it owns the memory they
  // are read from.
  std::shared_ptr<const void> keeper = found->keeper();
  // Bytes read in place from the file keep their meaning only while the
  // snapshot lives (its pages are not reused before), so the view keeps
  // the snapshot as well.
  // A large page's bytes leave memory with its last reference, so its view
  // keeps a pair of its own rather than one the table holds on to.
  if (found->in_file_map()) {
    if (found->page_length() <= BufferedPageFile::kLargestCachedPage) {
      keeper = impl_->keeper_of_mapped(std::move(keeper));
    } else {
      keeper = std::make_shared<const std::pair<std::shared_ptr<const void>, TicketRef>>(std::move(keeper),
                                                                                         impl_->tree.ticket());
    }
  }
  return std::optional<ValueView>(ValueView(std::move(keeper), found->value()));
}

common::Result<TableIter, StoreError> SnapshotTable::iter() const {
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, impl_->tree.range(RangeBounds::all()));
  return TableIter(std::make_unique<TableIter::Impl>(TableIter::Impl{std::move(range)}));
}

common::Result<TableIter, StoreError> SnapshotTable::iter_from(ByteView start, std::optional<ByteView> end) const {
  // Without `end` the bound is the highest code point, twice: after every
  // text key but one that begins with it.
  static const std::uint8_t kBeyond[] = {0xf4, 0x8f, 0xbf, 0xbf, 0xf4, 0x8f, 0xbf, 0xbf};
  // A key made of the highest code point alone is four bytes long and still sorts before the
  // eight-byte bound, which a single code point would not ensure if the end is left out.
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, impl_->tree.range(RangeBounds::between(
                                              start, end ? *end : ByteView(kBeyond, sizeof kBeyond), true)));
  return TableIter(std::make_unique<TableIter::Impl>(TableIter::Impl{std::move(range)}));
}

std::uint64_t SnapshotTable::len() const { return impl_->tree.root() ? impl_->tree.root()->length : 0; }
const std::string& SnapshotTable::name() const { return impl_->name; }

}  // namespace lumo
