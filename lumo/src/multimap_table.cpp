// Multimap tables and table page walks; see multimap_table.hpp.
#include "multimap_table.hpp"

#include <algorithm>
#include <cstring>

namespace lumo {
namespace {

// Reads the pages of stored tables using nothing but the widths in their definitions, either to
// verify checksums or to hand each page to a callback. Normal tables go straight to the tree code.
// Multimap tables take two passes: the outer tree is walked first and the nested tree roots found
// in its leaves are collected, then each nested tree is checked or walked in turn. Errors from
// reads, decoding or the callback end the work and are passed up, while a checksum mismatch is a
// plain false result.
KeyOrder compare_bytes(ByteView query, ByteView stored) {
  const std::size_t n = std::min(query.size(), stored.size());
  // The length test keeps memcmp from being called with the pointer of an empty view, which may be
  // null.
  const int c = n == 0 ? 0 : std::memcmp(query.data(), stored.data(), n);
  if (c != 0) return c < 0 ? KeyOrder::Less : KeyOrder::Greater;
  // The shared prefix is equal here, so length decides: "ab" sorts before "abc".
  if (query.size() == stored.size()) return KeyOrder::Equal;
  return query.size() < stored.size() ? KeyOrder::Less : KeyOrder::Greater;
}

constexpr std::uint8_t kInlineCollection = 1;
constexpr std::uint8_t kNestedReference = 3;
// One tag byte plus the 32 bytes of an encoded root: 8 for the page id, 16 for the checksum and 8
// for the entry count.
constexpr std::size_t kReferenceSize = 33;

}  // namespace

NodeShape stored_table_shape(std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width) {
  return NodeShape{KeyKind{key_width, &compare_bytes, "is damaged"}, value_width};
}

StoreResult<std::vector<TreeRoot>> nested_tree_roots(ByteView page, PageId id, std::optional<std::uint32_t> key_width) {
  ZENDRA_TRY_ASSIGN(std::uint8_t type, node_type(page, id));
  std::vector<TreeRoot> roots;
  // Value collections are stored in leaves only, so a branch page has no references to offer; its
  // children are met by the tree walk itself.
  if (type == kBranchType) return roots;
  if (type != kLeafType) return common::unexpected(unknown_page_type(id, type));
  // Outer values are collections of variable width.
  LeafPageReader reader(page, id, stored_table_shape(key_width, std::nullopt));
  for (std::uint32_t i = 0; i < reader.num_pairs(); ++i) {
    auto entry = reader.entry(i);
    if (!entry)
      return common::unexpected(corrupted("Multimap leaf " + id.to_string() + " has no entry " + std::to_string(i)));
    ByteView value = entry->second;
    // Must come before the tag is read, because value[0] on an empty view is out of bounds.
    if (value.empty())
      return common::unexpected(corrupted("Multimap leaf " + id.to_string() + " has an empty value collection"));
    // An inline collection keeps its values inside this leaf, so it leads to no further page.
    if (value[0] == kInlineCollection) continue;
    if (value[0] != kNestedReference)
      return common::unexpected(corrupted("Multimap leaf " + id.to_string() +
                                          " has a value collection of unknown tag " + std::to_string(value[0])));
    // The decode below takes 32 bytes starting after the tag, so 33 bytes must be present. Bytes
    // beyond those are ignored.
    if (value.size() < kReferenceSize)
      return common::unexpected(
          corrupted("Multimap leaf " + id.to_string() + " has a truncated nested-tree reference"));
    roots.push_back(TreeRoot::decode(value.data() + 1));
  }
  return roots;
}

// Returns true for a table without a root, false at the first tree whose checksums do not match,
// and an error when a page cannot be read or an outer leaf is malformed.
StoreResult<bool> check_nested_value_trees(PageStore& store, const std::optional<TreeRoot>& root,
                                           std::optional<std::uint32_t> key_width,
                                           std::optional<std::uint32_t> value_width) {
  if (!root) return true;
  const NodeShape outer = stored_table_shape(key_width, std::nullopt);
  // The outer tree is verified before its leaves are searched, so the nested roots and checksums
  // used below come from pages that matched.
  ZENDRA_TRY_ASSIGN(bool outer_ok, ReadOnlyTree::check_checksums(store, outer, root->root, root->checksum));
  if (!outer_ok) return false;
  // Nested trees use the table's value width as their key width; their own values are empty, hence
  // the fixed width 0.
  const NodeShape nested = stored_table_shape(value_width, 0);
  std::vector<TreeRoot> roots;
  ZENDRA_TRY(ReadOnlyTree::walk_pages(store, outer, root->root, [&](std::span<const PageId> path) -> StoreResult<void> {
    ZENDRA_TRY_ASSIGN(PageView page, store.read_page(path.back()));
    ZENDRA_TRY_ASSIGN(auto found, nested_tree_roots(page.bytes(), path.back(), key_width));
    roots.insert(roots.end(), found.begin(), found.end());
    return {};
  }));
  for (const TreeRoot& nested_root : roots) {
    ZENDRA_TRY_ASSIGN(bool ok, ReadOnlyTree::check_checksums(store, nested, nested_root.root, nested_root.checksum));
    if (!ok) return false;
  }
  return true;
}

// Pages of the outer tree are visited first, then those of the nested trees in the order their
// references were found. An outer tree of one leaf with two references yields that leaf, the first
// nested tree's pages, then the second's. No checksum is compared here.
StoreResult<void> walk_multimap_pages(PageStore& store, const std::optional<TreeRoot>& root,
                                      std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width,
                                      const std::function<StoreResult<void>(PageId)>& visit) {
  if (!root) return {};
  const NodeShape outer = stored_table_shape(key_width, std::nullopt);
  const NodeShape nested = stored_table_shape(value_width, 0);
  std::vector<TreeRoot> roots;
  ZENDRA_TRY(ReadOnlyTree::walk_pages(store, outer, root->root, [&](std::span<const PageId> path) -> StoreResult<void> {
    // The callback runs before the page is read for references, so its error stops the walk ahead
    // of that read.
    ZENDRA_TRY(visit(path.back()));
    ZENDRA_TRY_ASSIGN(PageView page, store.read_page(path.back()));
    ZENDRA_TRY_ASSIGN(auto found, nested_tree_roots(page.bytes(), path.back(), key_width));
    roots.insert(roots.end(), found.begin(), found.end());
    return {};
  }));
  for (const TreeRoot& nested_root : roots) {
    ZENDRA_TRY(ReadOnlyTree::walk_pages(store, nested, nested_root.root,
                                        [&](std::span<const PageId> path) { return visit(path.back()); }));
  }
  return {};
}

StoreResult<void> visit_table_pages(PageStore& store, const StoredTableDef& def,
                                    const std::function<StoreResult<void>(PageId)>& visit) {
  // Multimap tables need the longer route because a plain walk of the outer tree would miss the
  // nested trees' pages. That route handles an absent root itself.
  if (def.kind == TableKind::Multimap)
    return walk_multimap_pages(store, def.root, def.fixed_key_width, def.fixed_value_width, visit);
  if (!def.root) return {};
  return ReadOnlyTree::walk_pages(store, stored_table_shape(def.fixed_key_width, def.fixed_value_width), def.root->root,
                                  [&](std::span<const PageId> path) { return visit(path.back()); });
}

StoreResult<bool> check_table_checksums(PageStore& store, const StoredTableDef& def) {
  if (def.kind == TableKind::Multimap)
    return check_nested_value_trees(store, def.root, def.fixed_key_width, def.fixed_value_width);
  // A table without a root has no pages, so there is nothing that could mismatch.
  if (!def.root) return true;
  return ReadOnlyTree::check_checksums(store, stored_table_shape(def.fixed_key_width, def.fixed_value_width),
                                       def.root->root, def.root->checksum);
}

}  // namespace lumo
