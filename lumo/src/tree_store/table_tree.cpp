// Table handles over trees; see table_tree.hpp.
#include "tree_store/table_tree.hpp"

namespace lumo {

// Turns a table name into a checked definition or a readable tree, and screens writes before they
// reach a tree. The read path and the write path share lookup_checked, which fetches the directory
// entry, decodes it and compares its types. After that, find_or_add_table lays a staged root over
// the result or inserts an empty definition, while open_snapshot_table builds a read-only tree on
// the stored root. OpenTables is separate bookkeeping that these functions do not consult, so
// callers must pair open and release themselves.
NodeShape text_table_shape() { return NodeShape{TextCodec::kind(), BytesCodec::stored_width}; }

StoreResult<void> check_insert_sizes(std::uint64_t key_length, std::uint64_t value_length) {
  if (value_length > kMaxValueBytes) return common::unexpected(StoreError::value_too_large(value_length));
  if (key_length > kMaxValueBytes) return common::unexpected(StoreError::value_too_large(key_length));
  // Both lengths have passed the 3221225472 limit by now, so the sum cannot wrap 64 bits. A 3 GiB
  // value with a 0.75 GiB key is exactly at the limit and passes; one more key byte is refused.
  if (key_length + value_length > kMaxKeyValueBytes)
    return common::unexpected(StoreError::value_too_large(key_length + value_length));
  return {};
}

common::Result<void, TableError> check_table_types(const StoredTableDef& def, TableKind kind, std::string_view name) {
  return def.check_types<TextCodec, BytesCodec>(kind, name);
}

common::Result<std::optional<StoredTableDef>, TableError> lookup_checked(const ReadOnlyTree& directory,
                                                                         std::string_view name, TableKind kind) {
  auto found = directory.get(bytes_of(name));
  if (!found) return common::unexpected(TableError(std::move(found).error()));
  // A missing name is a success with an empty optional, which lets find_or_add_table create the
  // table and open_snapshot_table report TableDoesNotExist.
  if (!*found) return std::optional<StoredTableDef>{};
  auto def = StoredTableDef::decode((*found)->value());
  if (!def) return common::unexpected(TableError(std::move(def).error()));
  auto fits = check_table_types(*def, kind, name);
  if (!fits) return common::unexpected(std::move(fits).error());
  return std::optional<StoredTableDef>(std::move(*def));
}

common::Result<StoredTableDef, TableError> find_or_add_table(MutableTree& directory, const PendingTableUpdates& pending,
                                                             std::string_view name, TableKind kind) {
  std::optional<StoredTableDef> def;
  {
    auto reader = directory.view();
    if (!reader) return common::unexpected(TableError(std::move(reader).error()));
    auto found = lookup_checked(*reader, name, kind);
    if (!found) return common::unexpected(std::move(found).error());
    def = std::move(*found);
  }
  if (def) {
    // The directory entry keeps its old root until commit, so a table released earlier in this
    // transaction must take its root and length from the staged record, or its writes would be
    // lost on reopening.
    if (auto staged = pending.find(name); staged != pending.end()) {
      def->root = staged->second.root;
      def->length = staged->second.length;
    }
    return std::move(*def);
  }
  StoredTableDef fresh = StoredTableDef::for_types<TextCodec, BytesCodec>(kind, std::nullopt, 0);
  auto inserted = directory.insert(bytes_of(name), fresh.encode());
  if (!inserted) return common::unexpected(TableError(std::move(inserted).error()));
  return fresh;
}

common::Result<void, TableError> OpenTables::open(std::string_view name, SourceLocation where) {
  // The error carries the place of the first open, not of the refused one.
  if (auto it = open_.find(name); it != open_.end())
    return common::unexpected(TableError::TableAlreadyOpen{std::string(name), it->second});
  open_.insert_or_assign(std::string(name), where);
  return {};
}

void OpenTables::release(std::string_view name) {
  auto it = open_.find(name);
  ZENDRA_INVARIANT(it != open_.end(), "a table was released that is not open");
  open_.erase(it);
}

StoreResult<std::optional<ValueGuard>> WritableTableTree::insert(std::string_view key, ByteView value) {
  // Sizes come first, so the UTF-8 scan does not run over a key beyond the limit.
  ZENDRA_TRY(check_insert_sizes(key.size(), value.size()));
  if (!is_valid_utf8(bytes_of(key)))
    return common::unexpected(StoreError(IoError::invalid_data("Table key is not valid UTF-8")));
  return tree_.insert(bytes_of(key), value);
}

StoreResult<SnapshotTableTree> SnapshotTableTree::create(std::string name, std::optional<TreeRoot> root,
                                                         std::shared_ptr<PageStore> mem, TicketRef ticket) {
  ZENDRA_TRY_ASSIGN(ReadOnlyTree tree,
                    ReadOnlyTree::create(root, true, std::move(ticket), std::move(mem), text_table_shape()));
  return SnapshotTableTree(std::move(name), std::move(tree));
}

common::Result<SnapshotTableTree, TableError> open_snapshot_table(const ReadOnlyTree& directory, std::string_view name,
                                                                  std::shared_ptr<PageStore> mem, TicketRef ticket) {
  auto found = lookup_checked(directory, name, TableKind::Normal);
  if (!found) return common::unexpected(std::move(found).error());
  if (!*found) return common::unexpected(TableError::TableDoesNotExist{std::string(name)});
  // An existing table may have no root yet; the empty optional is passed on as it is and is not an
  // error.
  auto table = SnapshotTableTree::create(std::string(name), (*found)->root, std::move(mem), std::move(ticket));
  if (!table) return common::unexpected(TableError(std::move(table).error()));
  return std::move(*table);
}

}  // namespace lumo
