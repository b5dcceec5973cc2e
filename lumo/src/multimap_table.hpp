// Multimap tables, as far as this engine meets them: it never creates, opens
// or changes one, but a directory may list one (written by other software of
// the same format), and the full repair must verify and mark every page of
// it, nested value trees included.
//
// Value collection of an outer-tree entry (little-endian):
//
// | offset | size | field                                           |
// |--------|------|-------------------------------------------------|
// | 0      | 1    | tag: 1 inline collection, 3 nested-tree reference|
// | 1      | 8    | tag 3: PageId of the nested tree's root, packed |
// | 9      | 16   | tag 3: its checksum, u128 (low 64 bits first)   |
// | 25     | 8    | tag 3: its entry count, u64                     |
//
// A nested value tree is keyed by the table's values (the table's fixed
// value width as key width) with empty values. Any other tag, an empty
// value, or a reference shorter than 33 bytes is `Corrupted`.
//
// Also here: walking every page of any stored table, normal or multimap.
//
// Thread-safety: pure functions over the page store's reads.
#pragma once

#include <optional>
#include <vector>

#include "table_def.hpp"
#include "tree_store/btree.hpp"

namespace lumo {

// The shape a stored definition's tree is read with. Walks and checksum
// checks need the widths only; the compare orders bytes.
NodeShape stored_table_shape(std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width);

// The nested-tree roots referenced from one outer-tree page (none for a
// branch).
StoreResult<std::vector<TreeRoot>> nested_tree_roots(ByteView page, PageId id, std::optional<std::uint32_t> key_width);

StoreResult<bool> check_nested_value_trees(PageStore& store, const std::optional<TreeRoot>& root,
                                           std::optional<std::uint32_t> key_width,
                                           std::optional<std::uint32_t> value_width);

// Calls `visit` with every page of the outer tree and of each nested tree.
StoreResult<void> walk_multimap_pages(PageStore& store, const std::optional<TreeRoot>& root,
                                      std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width,
                                      const std::function<StoreResult<void>(PageId)>& visit);

// Every page of a stored table (`StoredTableDef::visit_pages`).
StoreResult<void> visit_table_pages(PageStore& store, const StoredTableDef& def,
                                    const std::function<StoreResult<void>(PageId)>& visit);

// Whether every page checksum of a stored table matches.
StoreResult<bool> check_table_checksums(PageStore& store, const StoredTableDef& def);

}  // namespace lumo
