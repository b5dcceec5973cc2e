// Table directories and page lists; see table_tree_base.hpp.
#include "tree_store/table_tree_base.hpp"

#include "multimap_table.hpp"

namespace lumo {
namespace {

// Manages a directory of tables during a write transaction and stores lists of page ids in system
// tables. Lookups read the directory tree and lay the staged roots in pending_ over the result, so
// callers see unwritten table changes. finish writes those roots into the directory, seals its
// checksums, then closes the page tracker and hands over the freed pages. The directory and the
// page-list tables opened on it share one freed-page list and one tracker. verify_checksums and
// store_page_list require that no staged roots are left.
template <typename Guard>
void release_guard(std::optional<Guard>& guard) {
  if (guard) guard->release();
}

// The returned guard holds the lock for as long as the caller keeps it. A poisoned lock breaks an
// invariant here, whereas finish reports it as an error.
FreedPages::Guard lock_list(FreedPages& list) {
  auto guard = list.lock();
  ZENDRA_INVARIANT(guard.has_value(), "freed-page list lock poisoned");
  return std::move(guard).value();
}

}  // namespace

// ---- Page lists -------------------------------------------------------------------

StoreResult<std::vector<PageId>> decode_page_list(ByteView value) {
  if (value.size() < 2) return common::unexpected(corrupted("Page list of " + std::to_string(value.size()) + " bytes"));
  const std::uint64_t count = load_u16(value, 0);
  // The count comes from 16 bits, so the product cannot overflow. Three pages need 2 + 8 * 3 = 26
  // bytes: a 25-byte value is refused, and a 40-byte one is accepted with its tail ignored. Spare
  // bytes are normal, because store_page_list reserves full capacity even for a short last chunk.
  if (2 + 8 * count > value.size())
    return common::unexpected(corrupted("Page list holds " + std::to_string(count) + " pages but only " +
                                        std::to_string(value.size()) + " bytes"));
  std::vector<PageId> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(PageId::unpack(load_u64(value, 2 + 8 * i)));
  return ids;
}

void fill_page_list(MutableByteView value, std::span<const PageId> ids) {
  // The second condition protects the narrowing cast below: 65536 ids would be stored as a count
  // of 0.
  ZENDRA_INVARIANT(2 + 8 * ids.size() <= value.size() && ids.size() <= 0xFFFF, "a page list entry overflowed");
  store_u16(value, 0, static_cast<std::uint16_t>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) store_u64(value, 2 + 8 * i, ids[i].pack());
}

// Takes from the end, so the remaining ids need not be moved. With 10 ids and a capacity of 4,
// successive calls return the last 4, the next 4 and then 2, each chunk in list order. An empty
// list gives an empty chunk.
std::vector<PageId> take_page_list_chunk(std::vector<PageId>& list, std::uint32_t capacity) {
  const std::size_t n = std::min<std::size_t>(capacity, list.size());
  std::vector<PageId> chunk(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
  list.resize(list.size() - n);
  return chunk;
}

// ---- Specs ------------------------------------------------------------------------

TableSpec persistent_savepoints_spec() {
  return TableSpec::of<SavepointIdCodec, SerializedSavepointCodec>(std::string(kPersistentSavepoints));
}
TableSpec next_savepoint_id_spec() { return TableSpec::of<UnitCodec, SavepointIdCodec>(std::string(kNextSavepointId)); }
TableSpec allocator_state_spec() { return TableSpec::of<AllocatorStateKey, BytesCodec>(std::string(kAllocatorState)); }
TableSpec page_list_spec(std::string_view name) {
  return TableSpec::of<TransactionIdWithPagination, PageListCodec>(std::string(name));
}

NodeShape spec_shape(const TableSpec& spec) { return NodeShape{spec.key_kind, spec.value_width}; }
NodeShape legacy_freed_shape() { return NodeShape{LegacyFreedKey::kind(), std::nullopt}; }

namespace {

// The initializers are positional, so their order has to follow the fields of StoredTableDef.
StoredTableDef def_for_spec(const TableSpec& spec, TableKind kind, std::optional<TreeRoot> root, std::uint64_t length) {
  return StoredTableDef{kind, length,        root,           spec.key_kind.fixed_width, spec.value_width, 1,
                        1,    spec.key_type, spec.value_type};
}

}  // namespace

// ---- Lookup ------------------------------------------------------------------------

common::Result<std::optional<StoredTableDef>, TableError> lookup_table(const ReadOnlyTree& reader,
                                                                       std::string_view name, TableKind kind,
                                                                       const TableSpec* types) {
  auto found = reader.get(bytes_of(name));
  if (!found) return common::unexpected(TableError(std::move(found).error()));
  if (!*found) return std::optional<StoredTableDef>{};
  auto def = StoredTableDef::decode((*found)->value());
  if (!def) return common::unexpected(TableError(std::move(def).error()));
  // With a spec, the stored type names and widths must match too. Callers that have none, such as
  // delete_table, pass null and get a check based on kind and name.
  if (types) {
    auto fits = def->check_types(kind, name, types->key_type, types->key_kind.fixed_width, types->value_type,
                                 types->value_width);
    if (!fits) return common::unexpected(std::move(fits).error());
  } else {
    auto fits = def->check_against(kind, name);
    if (!fits) return common::unexpected(std::move(fits).error());
  }
  return std::optional<StoredTableDef>(std::move(*def));
}

// ---- TableDirectory ----------------------------------------------------------------

TableDirectory::TableDirectory(std::optional<TreeRoot> root, TicketRef ticket, std::shared_ptr<PageStore> store,
                               SharedFreedPages freed_pages, SharedPageTracker allocated_pages)
    : tree_(root, store, ticket, freed_pages, allocated_pages, text_table_shape()),
      ticket_(std::move(ticket)),
      store_(std::move(store)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

common::Result<std::optional<StoredTableDef>, TableError> TableDirectory::get_table(std::string_view name,
                                                                                    TableKind kind,
                                                                                    const TableSpec* types) {
  std::optional<StoredTableDef> def;
  {
    auto reader = tree_.view();
    if (!reader) return common::unexpected(TableError(std::move(reader).error()));
    auto found = lookup_table(*reader, name, kind, types);
    if (!found) return common::unexpected(std::move(found).error());
    def = std::move(*found);
  }
  // The staged root replaces the stored one only when the directory has an entry; a staged record
  // alone does not make a table exist.
  if (def) {
    if (auto staged = pending_.find(std::string(name)); staged != pending_.end()) {
      def->root = staged->second.root;
      def->length = staged->second.length;
    }
  }
  return def;
}

common::Result<StoredTableDef, TableError> TableDirectory::find_or_add_table(std::string_view name, TableKind kind,
                                                                             const TableSpec& spec) {
  auto found = get_table(name, kind, &spec);
  if (!found) return common::unexpected(std::move(found).error());
  if (*found) return std::move(**found);
  StoredTableDef fresh = def_for_spec(spec, kind, std::nullopt, 0);
  // The entry is written at once rather than staged, because apply_staged_roots expects to find
  // one for each staged name.
  auto inserted = tree_.insert(bytes_of(name), fresh.encode());
  if (!inserted) return common::unexpected(TableError(std::move(inserted).error()));
  release_guard(*inserted);
  return fresh;
}

void TableDirectory::stage_root_update(std::string_view name, std::optional<TreeRoot> root, std::uint64_t length) {
  // Staging the same name again replaces the earlier record, so the last root wins.
  pending_.insert_or_assign(std::string(name), StagedRoot{root, length});
}

StoreResult<void> TableDirectory::apply_staged_roots() {
  // Moving the map out leaves pending_ empty even if a later step fails, and empty is what
  // store_page_list and verify_checksums require afterwards.
  auto staged = std::exchange(pending_, {});
  for (auto& [name, update] : staged) {
    StoredTableDef def;
    {
      ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> stored, tree_.get(bytes_of(name)));
      // Only a table opened in this transaction stages a root, and opening
      // creates its entry; a missing entry means the directory was damaged
      // under us.
      if (!stored)
        return common::unexpected(corrupted("Table '" + name + "' has a staged root but no directory entry"));
      // Decoding must come before the release, since the bytes are read through the guard.
      ZENDRA_TRY_ASSIGN(def, StoredTableDef::decode(stored->value()));
      stored->release();
    }
    // An unchanged root needs no directory write, so a table that was opened but not modified
    // leaves its entry alone.
    if (def.root == update.root) continue;
    if (def.kind != TableKind::Normal)
      return common::unexpected(corrupted("Table '" + name + "' is stored as a multimap but had a root staged"));
    std::optional<TreeRoot> root = update.root;
    // The table is sealed before its definition is encoded, because the definition carries the
    // root checksum. finish seals the directory after this, so checksums are computed from the
    // tables upwards. A root that is already committed keeps the checksum it came with.
    if (root && store_->uncommitted(root->root)) {
      ZENDRA_TRY_ASSIGN(root->checksum,
                        MutableTree::seal_checksums_below(
                            *store_, stored_table_shape(def.fixed_key_width, def.fixed_value_width), root->root));
    }
    def.root = root;
    def.length = update.length;
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> replaced, tree_.insert(bytes_of(name), def.encode()));
    release_guard(replaced);
  }
  return {};
}

StoreResult<TableDirectory::Finished> TableDirectory::finish() {
  auto applied = apply_staged_roots();
  // A failure to apply is carried in sealed instead of returned here, so that the tracker below is
  // closed on that path as well.
  StoreResult<std::optional<TreeRoot>> sealed =
      applied.has_value() ? tree_.seal_checksums()
                          : StoreResult<std::optional<TreeRoot>>(common::unexpected(applied.error()));
  Finished out;
  {
    auto tracker = allocated_pages_->lock();
    if (!tracker.has_value()) return common::unexpected(StoreError::lock_poisoned());
    // Closing comes after the last tree changes, so pages allocated while applying roots and
    // sealing are part of the result.
    out.allocated = (*tracker)->close();
  }
  if (!sealed.has_value()) return common::unexpected(std::move(sealed).error());
  out.root = *sealed;
  {
    auto freed = freed_pages_->lock();
    if (!freed.has_value()) return common::unexpected(StoreError::lock_poisoned());
    // The shared list is left empty, and its ids now belong to the caller. When sealing failed,
    // this point is not reached and the list keeps its contents.
    out.freed = std::exchange(**freed, {});
  }
  return out;
}

void TableDirectory::discard_staged() {
  pending_.clear();
  auto tracker = allocated_pages_->lock();
  ZENDRA_INVARIANT(tracker.has_value(), "page tracker lock poisoned");
  // A finish that failed may already have closed the tracker, so its state is tested first. The
  // returned pages are dropped here.
  if ((*tracker)->state() != PageTracker::State::Closed) (void)(*tracker)->close();
}

common::Result<bool, TableError> TableDirectory::delete_table(std::string_view name, TableKind kind) {
  auto found = get_table(name, kind, nullptr);
  if (!found) return common::unexpected(std::move(found).error());
  if (!*found) return false;
  {
    // Pages are gathered in a local list first: a visit that fails halfway adds nothing to the
    // freed pages, and the lock is held just for the append. Because get_table applied any staged
    // root, the visit covers the table's latest tree.
    std::vector<PageId> pages;
    auto visited = visit_table_pages(*store_, **found, [&](PageId page) -> StoreResult<void> {
      pages.push_back(page);
      return {};
    });
    if (!visited) return common::unexpected(TableError(std::move(visited).error()));
    auto freed = lock_list(*freed_pages_);
    freed->insert(freed->end(), pages.begin(), pages.end());
  }
  // A staged root left behind would make apply_staged_roots report corruption, since the directory
  // entry is about to go.
  pending_.erase(std::string(name));
  auto removed = tree_.remove(bytes_of(name));
  if (!removed) return common::unexpected(TableError(std::move(removed).error()));
  const bool was_there = removed->has_value();
  release_guard(*removed);
  return was_there;
}

StoreResult<bool> TableDirectory::verify_checksums() {
  ZENDRA_INVARIANT(pending_.empty(), "checksums verified with staged roots pending");
  const std::optional<TreeRoot> root = tree_.root();
  if (!root) return true;
  // The directory's own pages are checked before its entries are decoded and followed to the
  // tables. A mismatch yields false, while a failed read or decode yields an error.
  ZENDRA_TRY_ASSIGN(bool ok, ReadOnlyTree::check_checksums(*store_, text_table_shape(), root->root, root->checksum));
  if (!ok) return false;
  ZENDRA_TRY_ASSIGN(ReadOnlyTree reader, ReadOnlyTree::create(root, false, ticket_, store_, text_table_shape()));
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, reader.range(RangeBounds::all()));
  while (true) {
    ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
    if (!entry) return true;
    ZENDRA_TRY_ASSIGN(StoredTableDef def, StoredTableDef::decode(entry->value()));
    ZENDRA_TRY_ASSIGN(bool table_ok, check_table_checksums(*store_, def));
    if (!table_ok) return false;
  }
}

StoreResult<void> TableDirectory::store_page_list(std::string_view name, const SharedFreedPages& source,
                                                  TransactionId id, std::uint64_t& counter) {
  ZENDRA_INVARIANT(pending_.empty(), "a page list was stored with staged roots pending");
  const TableSpec spec = page_list_spec(name);
  const StoredTableDef empty_def = def_for_spec(spec, TableKind::Normal, std::nullopt, 0);
  // Inserting makes the directory path to the entry uncommitted, which the
  // in-place rewrite at the end needs; an existing definition is put back.
  {
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> replaced, tree_.insert(bytes_of(name), empty_def.encode()));
    if (replaced) {
      // The old definition is copied because its bytes are viewed through the guard, which is
      // released before the tree is changed again.
      const Bytes old(replaced->value().begin(), replaced->value().end());
      replaced->release();
      ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> again, tree_.insert(bytes_of(name), old));
      release_guard(again);
    }
  }
  StoredTableDef def;
  {
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> stored, tree_.get(bytes_of(name)));
    ZENDRA_INVARIANT(stored.has_value(), "a page-list definition vanished right after it was written");
    ZENDRA_TRY_ASSIGN(def, StoredTableDef::decode(stored->value()));
    stored->release();
  }
  // Only a damaged file can hold another kind or shape under this name.
  if (auto fits = def.check_types(TableKind::Normal, name, spec.key_type, spec.key_kind.fixed_width, spec.value_type,
                                  spec.value_width);
      !fits)
    return common::unexpected(std::move(fits).error().into_store_error("Internal error. System table is corrupted"));

  // Starting from the stored root adds the new entries to lists kept by earlier calls. Sharing the
  // freed list and the tracker with the directory keeps this table's page changes in the same
  // accounts.
  MutableTree table(def.root, store_, ticket_, freed_pages_, allocated_pages_, spec_shape(spec));
  while (true) {
    // The lock lasts just for this test. It must not be held across the insert below, which may
    // itself need to lock the same list to record freed pages; testing again each round also picks
    // up ids added that way.
    if (lock_list(*source)->empty()) break;
    const auto key = TransactionIdWithPagination{id.value, counter}.encode();
    // Space is reserved at full capacity before the chunk is taken, so that ids the insert adds to
    // the source can still go into this entry.
    ZENDRA_TRY_ASSIGN(WritableValue value, table.insert_reserved(key, page_list_length(kSystemPageListCapacity)));
    {
      auto list = lock_list(*source);
      const std::vector<PageId> chunk = take_page_list_chunk(*list, kSystemPageListCapacity);
      fill_page_list(value.mem(), chunk);
    }
    value.release();
    // The counter is part of the key, so chunks of one transaction get distinct keys: starting at
    // 0, three chunks use 0, 1 and 2. It is the caller's variable, and a later call with the same
    // id continues at 3 instead of overwriting.
    ++counter;
  }
  ZENDRA_TRY_ASSIGN(std::optional<TreeRoot> root, table.seal_checksums());
  const StoredTableDef final_def = def_for_spec(spec, TableKind::Normal, root, root ? root->length : 0);
  // The definition is overwritten in place because another insert could change the page lists
  // after the source has been drained.
  return tree_.overwrite_value(bytes_of(name), final_def.encode());
}

}  // namespace lumo
