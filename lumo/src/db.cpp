// The database handle: opening, the quick restore and the full repair,
// transaction starts and the closing commit; see lumo/db.hpp and repair.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "allocator_state.hpp"
#include "common/log.hpp"
#include "multimap_table.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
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

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Passes every call to a backend it shares, so that the page store that
// owns it can close while the file, and its lock, stay with the caller.
class LentBackend final : public BackingStore {
 public:
  explicit LentBackend(std::shared_ptr<BackingStore> backend) : backend_(std::move(backend)) {}
  std::string debug() const override { return backend_->debug(); }
  IoResult<std::uint64_t> len() override { return backend_->len(); }
  IoResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return backend_->read(offset, out);
  }
  IoResult<void> set_len(std::uint64_t length) override { return backend_->set_len(length); }
  IoResult<void> sync_data(bool eventual) override { return backend_->sync_data(eventual); }
  IoResult<void> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return backend_->write(offset, data);
  }
  int map_descriptor() const override { return backend_->map_descriptor(); }
  IoResult<void> fill_holes(std::uint64_t offset, std::uint64_t length) override {
    return backend_->fill_holes(offset, length);
  }
  IoResult<void> write_vectored(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    return backend_->write_vectored(offset, pieces);
  }

 private:
  std::shared_ptr<BackingStore> backend_;
};

constexpr std::string_view kCreationMark = ".new-";

// Makes a new, empty database at `path`, whole or not at all: it is
// written under a name of its own in the same folder (`<name>.new-<pid>-<n>`),
// synced, renamed into place (never over a file that is there) and the
// folder synced. A power cut leaves no file at `path` or a whole one; what
// it may leave under the temporary name is never opened, and the next open
// removes it (`remove_creation_leftovers`). From right after its creation
// until it has been renamed or removed, the temporary file is held under
// the exclusive lock, and nothing is written to it before the lock is
// taken: that is how the removal tells it from a leftover. A file that
// appears at `path` meanwhile is kept, and opened instead.
common::Result<void, OpenError> create_database_file(const std::filesystem::path& path,
                                                     const DatabaseSettings& settings) {
  static std::atomic<std::uint64_t> creations{0};
  const std::filesystem::path folder = folder_of(path);
  std::filesystem::path temporary;
  platform::IoResult<platform::File> created = common::unexpected(platform::IoError{});
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path;
    temporary += std::string(kCreationMark) + std::to_string(::getpid()) + "-" + std::to_string(creations.fetch_add(1));
    created = platform::File::open(temporary, platform::OpenMode::CreateNew);
    if (created || created.error().kind != platform::IoErrorKind::AlreadyExists) break;
  }
  if (!created) return common::unexpected(platform_error(created.error()));
  std::shared_ptr<FileBackend> held;
  auto made = [&]() -> common::Result<void, OpenError> {
    ZENDRA_TRY_ASSIGN(std::unique_ptr<FileBackend> locked, FileBackend::create(std::move(created).value()));
    held = std::move(locked);
    // The creation syncs the new file before it returns; the store's clean
    // close, before the rename, writes its allocation state again.
    ZENDRA_TRY_ASSIGN(std::shared_ptr<PageStore> store,
                      PageStore::open(std::make_unique<LentBackend>(held), store_options(settings, true)));
    store.reset();
    return {};
  }();
  auto renamed = made ? platform::rename_no_replace(temporary, path) : platform::IoResult<void>{};
  if (!made || !renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    held.reset();
    if (!made) return made;
    // Another open made the file meanwhile: it is kept, and opened.
    if (renamed.error().kind == platform::IoErrorKind::AlreadyExists) return {};
    return common::unexpected(platform_error(renamed.error()));
  }
  // Renamed, the file is the database: its lock goes before the open takes
  // it again.
  held.reset();
  auto synced = platform::sync_directory(folder);
  if (!synced) return common::unexpected(platform_error(synced.error()));
  return {};
}

// Removing what cut-short creations left (`remove_creation_leftovers`). A
// creation (`create_database_file`) that a power cut or a kill stops before
// its rename leaves its file, `<name>.new-<pid>-<n>`, beside the database,
// and each such stop adds one. An open that holds the database's lock
// removes every regular file in the folder whose name is the database's
// name followed by ".new-" and anything, unless a creation may still be
// writing it:
// - A leftover whose exclusive lock cannot be taken at once is kept: a
//   creation holds that lock from right after it made the file until the
//   file is renamed into place or removed.
// - Between a creation's open and its lock the file is empty (nothing is
//   written before the lock). So an empty leftover is kept while the
//   process its name names may be alive: when that id is this process's, or
//   `kill(pid, 0)` does not fail with ESRCH (EPERM: a process of another
//   user has it). An empty file whose name carries no process id is no
//   creation's, since every creation names its file so.
// - The name must still be the file that was locked when it is removed
//   (same device and inode): a creation renames its file only while holding
//   the lock, so once the lock is ours the name stays.
// Everything goes through the folder's descriptor: the entry is looked at
// with `lstat` (a symbolic link, a folder or anything but a regular file is
// never touched), opened without following a link and without waiting,
// checked to be the file looked at, and removed with `unlinkat`. No file of
// another name is ever touched. A leftover removed is logged with one
// warning that names it; an empty one whose process id was taken again by
// another process stays until that process is gone.
namespace leftovers {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a creation named by `suffix` (what follows ".new-") may still be
// between its open and its lock.
bool creator_may_be_alive(std::string_view suffix) {
  const std::size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == suffix.size()) return false;
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid_text = suffix.substr(0, dash);
  if (!digits(pid_text) || !digits(suffix.substr(dash + 1)) || pid_text.size() > 9) return false;
  const auto pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

enum class Outcome { Kept, Removed, Failed };

Outcome remove_one(int folder, const std::string& name, std::string_view suffix, int& error) {
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return Outcome::Kept;
  if (seen.st_size == 0 && creator_may_be_alive(suffix)) return Outcome::Kept;
  platform::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !same_file(opened, seen)) return Outcome::Kept;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return Outcome::Kept;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, seen)) return Outcome::Kept;
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    error = errno;
    return Outcome::Failed;
  }
  return Outcome::Removed;
}

std::vector<std::string> names_with_prefix(int folder, const std::string& prefix) {
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own, which it closes.
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return names;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace leftovers

void remove_creation_leftovers(const std::filesystem::path& path) {
  using namespace leftovers;
  const std::filesystem::path folder = folder_of(path);
  platform::UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (descriptor.get() < 0) {
    common::log::debug(kLogTarget, "the database's folder cannot be read for leftovers of creations",
                       {{"folder", folder.string()}, {"error", std::strerror(errno)}});
    return;
  }
  const std::string prefix = path.filename().string() + std::string(kCreationMark);
  for (const std::string& name : names_with_prefix(descriptor.get(), prefix)) {
    const std::string shown = (folder / name).string();
    int error = 0;
    switch (remove_one(descriptor.get(), name, std::string_view(name).substr(prefix.size()), error)) {
      case Outcome::Kept: break;
      case Outcome::Removed:
        common::log::warn(kLogTarget, "removed a file left by a cut-short creation of the database file",
                          {{"file", shown}});
        break;
      case Outcome::Failed:
        common::log::warn(kLogTarget, "could not remove a file left by a cut-short creation of the database file",
                          {{"file", shown}, {"error", std::strerror(error)}});
        break;
    }
  }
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
  remove_creation_leftovers(path);
  return open(std::move(backend), true, std::move(settings));
}

namespace {

// The checks the writable open makes in its savepoint transaction (below),
// made on the committed trees without a transaction: the savepoint records
// and the page lists that a file of its format must not hold. So the
// read-only open refuses what the writable open refuses.
StoreResult<void> check_open_records(const std::shared_ptr<PageStore>& store) {
  ZENDRA_TRY_ASSIGN(ReadOnlyTree system, directory_reader(store, store->system_root()));
  auto open_table = [&](const TableSpec& spec) -> StoreResult<std::optional<ReadOnlyTree>> {
    auto found = lookup_table(system, spec.name, TableKind::Normal, &spec);
    if (!found)
      return common::unexpected(std::move(found).error().into_store_error("Internal error. System table is corrupted"));
    if (!*found) return std::optional<ReadOnlyTree>{};
    ZENDRA_TRY_ASSIGN(ReadOnlyTree tree, ReadOnlyTree::create((*found)->root, false, nullptr, store, spec_shape(spec)));
    return std::optional<ReadOnlyTree>(std::move(tree));
  };
  ZENDRA_TRY_ASSIGN(std::optional<ReadOnlyTree> next, open_table(next_savepoint_id_spec()));
  if (next) {
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> value, next->get(ByteView{}));
    if (value) ZENDRA_TRY(decode_next_savepoint_id(value->value()));
  }
  ZENDRA_TRY_ASSIGN(std::optional<ReadOnlyTree> savepoints, open_table(persistent_savepoints_spec()));
  if (savepoints) {
    ZENDRA_TRY_ASSIGN(EntryRangeIter range, savepoints->range(RangeBounds::all()));
    while (true) {
      ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
      if (!entry) break;
      ZENDRA_TRY(decode_savepoint_key(entry->key()));
      ZENDRA_TRY(decode_serialized_savepoint(entry->value()));
    }
  }
  if (store->format_version() == FILE_FORMAT_VERSION3) {
    const std::optional<TreeRoot> legacy = store->freed_tree_root();
    if (legacy && legacy->length != 0) return common::unexpected(unused_page_list_error({}));
    return {};
  }
  for (std::string_view name : {kDataPagesAllocated, kDataPagesUnreachable, kSystemPagesUnreachable}) {
    ZENDRA_TRY_ASSIGN(std::optional<ReadOnlyTree> list, open_table(page_list_spec(name)));
    if (!list) continue;
    ZENDRA_TRY_ASSIGN(EntryRangeIter range, list->range(RangeBounds::all()));
    ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> first, range.next());
    if (first) return common::unexpected(unused_page_list_error(name));
  }
  return {};
}

}  // namespace

common::Result<ReadOnlyOpen, OpenError> DatabaseHandle::open_read_only(const std::filesystem::path& path,
                                                                       DatabaseSettings settings) {
  ZENDRA_TRY_ASSIGN(std::unique_ptr<FileBackend> backend, FileBackend::open_read_only(path));
  return open_read_only(std::unique_ptr<BackingStore>(std::move(backend)), std::move(settings));
}

common::Result<ReadOnlyOpen, OpenError> DatabaseHandle::open_read_only(std::unique_ptr<BackingStore> backend,
                                                                       DatabaseSettings settings) {
  // As `open_file` opens it: a file without a database is made anew there.
  ZENDRA_TRY_ASSIGN(PageStore::ReadOnlyOpened opened,
                    PageStore::open_read_only(std::move(backend), store_options(settings, true)));
  ReadOnlyOpen out;
  out.write_needed = opened.write_needed;
  if (!opened.store) return out;
  std::shared_ptr<PageStore> store = std::move(opened.store);
  // A read-only store needs no recovery (its open refused such a file); a
  // format-3 file's allocation state comes from its saved table, restored
  // in memory, or the writable open would repair and commit.
  if (store->format_version() == FILE_FORMAT_VERSION3) {
    ZENDRA_TRY_ASSIGN(std::optional<ReadOnlyTree> saved, stored_allocator_state(store));
    if (!saved) {
      out.write_needed = WriteAtOpen::AllocatorStateStale;
      return out;
    }
    ZENDRA_TRY(restore_allocator_state(*store, *saved));
  }
  ZENDRA_TRY(check_open_records(store));
  ZENDRA_TRY_ASSIGN(TransactionId last, store->last_committed_id());
  out.handle.emplace(DatabaseHandle(store, std::make_shared<TransactionRegistry>(last.next())));
  return out;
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
  if (store_->read_only()) {
    return common::unexpected(
        TxnError(StoreError(IoError{IoErrorKind::Other, std::nullopt, "the database was opened read-only"})));
  }
  auto refused = [&] { return store_->file().io_failed() || store_->needs_recovery(); };
  if (refused()) return common::unexpected(TxnError(StoreError::previous_io()));
  const TransactionId id = registry_->start_write();
  auto ticket = std::make_shared<TransactionTicket>(registry_, id, true);
  // The writer before this one may have failed while this one waited.
  if (refused()) return common::unexpected(TxnError(StoreError::previous_io()));
  return WritableTransaction(WritableTransaction::Impl::create(std::move(ticket), registry_, store_));
}

common::Result<void, StoreError> DatabaseHandle::sync_commits() {
  // A read-only handle has no commit of its own to sync.
  if (store_->read_only()) return {};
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
  if (store_->read_only()) {
    // Nothing is ever written through a read-only handle.
  } else if (common::invariant_unwinding() || std::uncaught_exceptions() > 0) {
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
