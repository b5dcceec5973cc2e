// The database handle: opening, the quick restore and the full repair,
// transaction starts and the closing commit; see lumo/db.hpp and repair.hpp.
#include <unistd.h>

#include <atomic>
#include <exception>
#include <set>
#include <string>

#include "allocator_state.hpp"
#include "common/log.hpp"
#include "multimap_table.hpp"
#include "platform/files.hpp"
#include "repair.hpp"
#include "transactions.hpp"
#include "tree_store/page_store/file_backend/linux.hpp"
#include "tree_store/page_store/header.hpp"

namespace lumo {
namespace {

constexpr std::string_view kLogTarget = "lumo::db";

using PageVisit = std::function<StoreResult<void>(PageId)>;

StoreResult<ReadOnlyTree> directory_reader(const std::shared_ptr<PageStore>& store, std::optional<TreeRoot> root) {
  return ReadOnlyTree::create(root, false, nullptr, store, text_table_shape());
}

StoreResult<void> visit_page_list_values(const std::shared_ptr<PageStore>& store, const ReadOnlyTree& tree,
                                         const PageVisit& visit) {
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, tree.range(RangeBounds::all()));
  while (true) {
    ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
    if (!entry) return {};
    ZENDRA_TRY_ASSIGN(std::vector<PageId> pages, decode_page_list(entry->value()));
    for (PageId page : pages) ZENDRA_TRY(visit(page));
  }
  (void)store;
}

// Every page of a directory tree, then every page of each table it lists.
StoreResult<void> visit_directory_tables(const std::shared_ptr<PageStore>& store, const TreeRoot& root,
                                         const PageVisit& visit) {
  ZENDRA_TRY(ReadOnlyTree::walk_pages(*store, text_table_shape(), root.root,
                                      [&](std::span<const PageId> path) { return visit(path.back()); }));
  ZENDRA_TRY_ASSIGN(ReadOnlyTree reader, directory_reader(store, root));
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, reader.range(RangeBounds::all()));
  while (true) {
    ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
    if (!entry) return {};
    ZENDRA_TRY_ASSIGN(StoredTableDef def, StoredTableDef::decode(entry->value()));
    ZENDRA_TRY(visit_table_pages(*store, def, visit));
  }
}

StoreResult<void> visit_page_list_table(const std::shared_ptr<PageStore>& store,
                                        const std::optional<TreeRoot>& system_root, std::string_view name,
                                        const PageVisit& visit) {
  ZENDRA_TRY_ASSIGN(ReadOnlyTree system, directory_reader(store, system_root));
  const TableSpec spec = page_list_spec(name);
  auto found = lookup_table(system, name, TableKind::Normal, &spec);
  if (!found) {
    TableError error = std::move(found).error();
    if (error.is<TableError::TableDoesNotExist>()) return {};
    if (auto* storage = error.get_if<TableError::Storage>()) return common::unexpected(storage->error);
    return common::unexpected(StoreError::corrupted("Unable to open " + std::string(name)));
  }
  if (!*found) return {};
  ZENDRA_TRY_ASSIGN(ReadOnlyTree table, ReadOnlyTree::create((*found)->root, false, nullptr, store, spec_shape(spec)));
  return visit_page_list_values(store, table, visit);
}

bool report(const RepairCallback& on_repair, double fraction) {
  RepairProgress progress{fraction, false};
  if (on_repair) on_repair(progress);
  return progress.abort_requested;
}

}  // namespace

// ---- Quick restore --------------------------------------------------------------------

StoreResult<std::optional<ReadOnlyTree>> stored_allocator_state(const std::shared_ptr<PageStore>& store) {
  if (!store->last_commit_was_two_phase()) return std::optional<ReadOnlyTree>{};
  ZENDRA_TRY_ASSIGN(ReadOnlyTree system, directory_reader(store, store->system_root()));
  const TableSpec spec = allocator_state_spec();
  auto found = lookup_table(system, kAllocatorState, TableKind::Normal, &spec);
  if (!found) {
    TableError error = std::move(found).error();
    if (auto* storage = error.get_if<TableError::Storage>()) return common::unexpected(storage->error);
    return common::unexpected(StoreError::corrupted("Unexpected TableError: " + error.text()));
  }
  if (!*found) return std::optional<ReadOnlyTree>{};
  ZENDRA_TRY_ASSIGN(ReadOnlyTree table, ReadOnlyTree::create((*found)->root, false, nullptr, store, spec_shape(spec)));
  ZENDRA_TRY_ASSIGN(bool valid, is_valid_allocator_state(*store, table));
  if (!valid) return std::optional<ReadOnlyTree>{};
  return std::optional<ReadOnlyTree>(std::move(table));
}

// ---- Full repair ----------------------------------------------------------------------

StoreResult<bool> check_active_slot(const std::shared_ptr<PageStore>& store) {
  for (const std::optional<TreeRoot>& root : {store->user_root(), store->system_root()}) {
    if (!root) continue;
    TableDirectory directory(root, nullptr, store, std::make_shared<FreedPages>(),
                             make_shared_tracker(PageTracker::not_tracking()));
    ZENDRA_TRY_ASSIGN(bool ok, directory.verify_checksums());
    if (!ok) return false;
  }
  if (const std::optional<TreeRoot> legacy = store->freed_tree_root())
    return ReadOnlyTree::check_checksums(*store, legacy_freed_shape(), legacy->root, legacy->checksum);
  return true;
}

// The user tables, the legacy freed-page tree and the pages its lists name.
StoreResult<void> visit_data_pages(const std::shared_ptr<PageStore>& store, const PageVisit& visit) {
  if (const auto user = store->user_root()) ZENDRA_TRY(visit_directory_tables(store, *user, visit));
  if (const auto legacy = store->freed_tree_root()) {
    ZENDRA_TRY(ReadOnlyTree::walk_pages(*store, legacy_freed_shape(), legacy->root,
                                        [&](std::span<const PageId> path) { return visit(path.back()); }));
  }
  ZENDRA_TRY_ASSIGN(ReadOnlyTree legacy,
                    ReadOnlyTree::create(store->freed_tree_root(), false, nullptr, store, legacy_freed_shape()));
  return visit_page_list_values(store, legacy, visit);
}

// The system tables and the pages their unreachable lists name.
StoreResult<void> visit_system_pages(const std::shared_ptr<PageStore>& store, const PageVisit& visit) {
  const std::optional<TreeRoot> system = store->system_root();
  if (system) ZENDRA_TRY(visit_directory_tables(store, *system, visit));
  ZENDRA_TRY(visit_page_list_table(store, system, kDataPagesUnreachable, visit));
  return visit_page_list_table(store, system, kSystemPagesUnreachable, visit);
}

StoreResult<void> visit_reachable_pages(const std::shared_ptr<PageStore>& store, const PageVisit& visit) {
  ZENDRA_TRY(visit_data_pages(store, visit));
  return visit_system_pages(store, visit);
}

common::Result<RepairedRoots, OpenError> repair(const std::shared_ptr<PageStore>& store,
                                                const RepairCallback& on_repair) {
  ZENDRA_TRY_ASSIGN(bool intact, check_active_slot(store));
  if (!intact) {
    if (store->last_commit_was_two_phase())
      return common::unexpected(OpenError(StoreError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (report(on_repair, 0.3)) return common::unexpected(OpenError(OpenError::RepairAborted{}));
    // The other slot is only a fallback when its own checksum held: a slot
    // torn or never written could name any pages at all.
    if (!store->inactive_slot_verified())
      return common::unexpected(OpenError(StoreError::corrupted("Failed to repair database. All roots are corrupted")));
    store->flip_primary();
    store->file().clear_read_cache();
    ZENDRA_TRY_ASSIGN(bool fallback_intact, check_active_slot(store));
    if (!fallback_intact)
      return common::unexpected(OpenError(StoreError::corrupted("Failed to repair database. All roots are corrupted")));
  }
  if (report(on_repair, 0.6)) return common::unexpected(OpenError(OpenError::RepairAborted{}));
  ZENDRA_TRY(store->reset_allocators_for_repair());
  PageStore& pages = *store;
  const PageVisit mark = [&pages](PageId page) { return pages.mark_in_use(page); };
  ZENDRA_TRY(visit_data_pages(store, mark));
  if (report(on_repair, 0.9)) return common::unexpected(OpenError(OpenError::RepairAborted{}));
  ZENDRA_TRY(visit_system_pages(store, mark));
  ZENDRA_TRY(store->finish_repair());
  store->file().clear_read_cache();
  return RepairedRoots{store->user_root(), store->system_root(), store->freed_tree_root()};
}

// ---- Handle ---------------------------------------------------------------------------

DatabaseHandle::DatabaseHandle(std::shared_ptr<PageStore> store, std::shared_ptr<TransactionRegistry> registry)
    : store_(std::move(store)), registry_(std::move(registry)) {}

DatabaseHandle::DatabaseHandle(DatabaseHandle&&) noexcept = default;

DatabaseHandle::~DatabaseHandle() {
  try {
    release();
  } catch (const std::exception& e) {
    common::log::error(kLogTarget, "closing the database failed", {{"error", e.what()}});
  }
}

namespace {

PageStoreOptions store_options(const DatabaseSettings& settings, bool allow_create) {
  PageStoreOptions options;
  options.allow_create = allow_create;
  options.page_size = settings.page_size;
  options.region_size = settings.region_size;
  options.read_cache_bytes = settings.read_cache_bytes;
  options.write_cache_bytes = settings.write_cache_bytes;
  options.format_version_3 = settings.format3_for_new_files;
  return options;
}

OpenError platform_error(const platform::IoError& error) { return OpenError(StoreError(from_platform(error))); }

// Makes a new, empty database at `path`, whole or not at all: it is
// written under a name of its own in the same folder, synced, renamed into
// place (never over a file that is there) and the folder synced. A power
// cut leaves no file at `path` or a whole one; what it may leave under the
// temporary name is never opened. A file that appears at `path` meanwhile
// is kept, and opened instead.
common::Result<void, OpenError> create_database_file(const std::filesystem::path& path,
                                                     const DatabaseSettings& settings) {
  static std::atomic<std::uint64_t> creations{0};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temporary;
  platform::IoResult<platform::File> created = common::unexpected(platform::IoError{});
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path;
    temporary += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(creations.fetch_add(1));
    created = platform::File::open(temporary, platform::OpenMode::CreateNew);
    if (created || created.error().kind != platform::IoErrorKind::AlreadyExists) break;
  }
  if (!created) return common::unexpected(platform_error(created.error()));
  auto made = [&]() -> common::Result<void, OpenError> {
    ZENDRA_TRY_ASSIGN(std::unique_ptr<FileBackend> backend, FileBackend::create(std::move(created).value()));
    // The creation syncs the new file before it returns; the store's clean
    // close, before the rename, writes its allocation state again.
    ZENDRA_TRY_ASSIGN(std::shared_ptr<PageStore> store,
                      PageStore::open(std::move(backend), store_options(settings, true)));
    store.reset();
    return {};
  }();
  auto renamed = made ? platform::rename_no_replace(temporary, path) : platform::IoResult<void>{};
  if (!made || !renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    if (!made) return made;
    // Another open made the file meanwhile: it is kept, and opened.
    if (renamed.error().kind == platform::IoErrorKind::AlreadyExists) return {};
    return common::unexpected(platform_error(renamed.error()));
  }
  auto synced = platform::sync_directory(folder);
  if (!synced) return common::unexpected(platform_error(synced.error()));
  return {};
}

}  // namespace

common::Result<DatabaseHandle, OpenError> DatabaseHandle::open_file(const std::filesystem::path& path,
                                                                    DatabaseSettings settings) {
  auto file = platform::File::open(path, platform::OpenMode::ReadWrite);
  if (!file && file.error().kind == platform::IoErrorKind::NotFound) {
    ZENDRA_TRY(create_database_file(path, settings));
    file = platform::File::open(path, platform::OpenMode::ReadWrite);
  }
  if (!file) return common::unexpected(platform_error(file.error()));
  ZENDRA_TRY_ASSIGN(std::unique_ptr<FileBackend> backend, FileBackend::create(std::move(file).value()));
  return open(std::move(backend), true, std::move(settings));
}

common::Result<DatabaseHandle, OpenError> DatabaseHandle::open(std::unique_ptr<BackingStore> backend, bool allow_create,
                                                               DatabaseSettings settings) {
  ZENDRA_TRY_ASSIGN(std::shared_ptr<PageStore> store,
                    PageStore::open(std::move(backend), store_options(settings, allow_create)));

  // A file that was not closed cleanly, whose length differs from its
  // layout, or of format 3 (whose allocation state lives only in the saved
  // table) gets its allocation state back before anything allocates.
  if (store->recovery_flag() || store->needs_recovery() || store->format_version() == FILE_FORMAT_VERSION3) {
    ZENDRA_TRY_ASSIGN(std::optional<ReadOnlyTree> saved, stored_allocator_state(store));
    if (saved) {
      ZENDRA_TRY(restore_allocator_state(*store, *saved));
    } else {
      if (report(settings.on_repair, 0.0)) return common::unexpected(OpenError(OpenError::RepairAborted{}));
      ZENDRA_TRY_ASSIGN(RepairedRoots roots, repair(store, settings.on_repair));
      ZENDRA_TRY_ASSIGN(TransactionId last, store->last_committed_id());
      ZENDRA_TRY(store->commit(roots.user_root, roots.system_root, roots.freed_root, last.next(), false, true));
    }
  }
  ZENDRA_TRY(store->claim_for_writing());
  ZENDRA_TRY_ASSIGN(TransactionId last, store->last_committed_id());
  DatabaseHandle handle(store, std::make_shared<TransactionRegistry>(last.next()));

  // Restores the savepoint bookkeeping in a transaction that is aborted.
  auto restored = [&]() -> StoreResult<void> {
    auto begun = handle.begin_write();
    if (!begun) return common::unexpected(std::move(begun).error().storage_part());
    WritableTransaction::Impl& txn = *begun->impl_;
    ZENDRA_TRY_ASSIGN(std::optional<SavepointId> next, txn.next_savepoint_id());
    if (next) handle.registry_->set_next_savepoint(*next);
    ZENDRA_TRY_ASSIGN(std::vector<SavepointId> ids, txn.list_persistent_savepoints());
    for (SavepointId id : ids) {
      ZENDRA_TRY_ASSIGN(std::optional<RestorePoint> point, txn.get_persistent_savepoint(id));
      if (!point)
        return common::unexpected(
            StoreError::corrupted("Savepoint " + std::to_string(id) + " is listed but cannot be read"));
      handle.registry_->add_savepoint(point->savepoint_id, point->transaction_id);
    }
    ZENDRA_TRY(txn.check_unused_page_lists());
    return begun->abort();
  }();
  if (!restored) return common::unexpected(OpenError(std::move(restored).error()));
  return handle;
}

common::Result<WritableTransaction, TxnError> DatabaseHandle::begin_write() {
  auto refused = [&] { return store_->file().io_failed() || store_->needs_recovery(); };
  if (refused()) return common::unexpected(TxnError(StoreError::previous_io()));
  const TransactionId id = registry_->start_write();
  auto ticket = std::make_shared<TransactionTicket>(registry_, id, true);
  // The writer before this one may have failed while this one waited.
  if (refused()) return common::unexpected(TxnError(StoreError::previous_io()));
  return WritableTransaction(WritableTransaction::Impl::create(std::move(ticket), registry_, store_));
}

common::Result<void, StoreError> DatabaseHandle::sync_commits() {
  if (store_->file().io_failed()) return common::unexpected(StoreError::previous_io());
  return store_->sync_commits();
}

CacheUse DatabaseHandle::cache_use() const {
  const BufferedPageFile& file = store_->file();
  return {file.read_cache_bytes(), file.read_cache_peak(), file.write_buffer_bytes(), file.write_buffer_peak()};
}

common::Result<ReadTransaction, TxnError> DatabaseHandle::begin_read() {
  auto id = registry_->register_read(*store_);
  if (!id) return common::unexpected(TxnError(std::move(id).error()));
  auto ticket = std::make_shared<TransactionTicket>(registry_, *id, false);
  ZENDRA_TRY_ASSIGN(std::shared_ptr<ReadTransaction::Impl> impl,
                    ReadTransaction::Impl::create(store_, std::move(ticket)));
  return ReadTransaction(std::move(impl));
}

void DatabaseHandle::release() {
  if (!store_) return;
  if (common::invariant_unwinding() || std::uncaught_exceptions() > 0) {
    // Nothing is written while a broken invariant unwinds; the next open
    // repairs.
  } else if (registry_->writer_is_this_thread()) {
    // The closing commit would wait for this thread's own writer forever.
    common::log::warn(kLogTarget,
                      "the database was closed by the thread that holds its write transaction; "
                      "the closing commit is skipped");
  } else {
    auto saved = stored_allocator_state(store_);
    if (saved.has_value() && !*saved && !store_->file().io_failed() && !store_->needs_recovery()) {
      auto begun = begin_write();
      if (begun) {
        begun->impl_->save_allocator_state = true;
        auto committed = begun->commit();
        if (!committed) common::log::debug(kLogTarget, "closing commit failed", {{"error", committed.error().text()}});
      }
    }
  }
  registry_.reset();
  store_.reset();
}

// ---- Consistency check ----------------------------------------------------------------

StoreResult<ConsistencyReport> check_consistency(const std::shared_ptr<PageStore>& store) {
  ConsistencyReport report;
  std::set<std::pair<std::uint32_t, std::uint64_t>> reached;  // (region, base page)
  auto reach = [&](PageId page) -> StoreResult<void> {
    const std::uint64_t first = page.first_base_page();
    const std::uint64_t end = page.end_base_page();
    bool twice = false;
    for (std::uint64_t p = first; p < end; ++p) twice |= !reached.emplace(page.region, p).second;
    if (twice) report.doubly_used.push_back(page);
    const bool is_free = store->with_state([&](FileHeader&, AllocatorSet& a) { return !a.is_allocated(page); });
    if (is_free) report.reachable_but_free.push_back(page);
    return {};
  };
  ZENDRA_TRY(visit_reachable_pages(store, reach));
  if (store->format_version() != FILE_FORMAT_VERSION3) {
    ZENDRA_TRY(reach(store->with_state([](FileHeader& h, AllocatorSet&) { return h.region_tracker(); })));
  }
  report.reachable_pages = reached.size();
  store->with_state([&](FileHeader&, AllocatorSet& a) {
    for (std::uint32_t r = 0; r < a.num_regions(); ++r) {
      const std::uint32_t len = a.region_allocators()[r].len();
      for (std::uint32_t p = 0; p < len; ++p) {
        if (a.is_free(PageId{r, p, 0})) continue;
        ++report.allocated_pages;
        if (!reached.count({r, p})) report.leaked.push_back(PageId{r, p, 0});
      }
    }
  });
  return report;
}

}  // namespace lumo
