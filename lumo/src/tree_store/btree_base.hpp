// B-tree node formats: readers, checksums, writers and in-place editors.
//
// Every tree of the engine keeps its nodes in two formats, laid out below.
// This module works on node bytes alone (spans), so it can be tested without a
// page store: readers never read outside the span they are given, and damage
// is reported as `StoreError` Corrupted, never as a crash. Widths are run-time
// values (`NodeShape`): the same code serves every key and value type.
//
// Leaf node (n entries, 1..65535), all integers little-endian:
//
// | offset            | size     | field                                          |
// |-------------------|----------|------------------------------------------------|
// | 0                 | 1        | type, 1                                        |
// | 1                 | 1        | zero (not read)                                |
// | 2                 | 2        | n, u16                                         |
// | 4                 | 4n       | key end offsets, u32; only for variable keys   |
// | then              | 4n       | value end offsets, u32; only for variable values|
// | key section start | sum keys | keys back to back                              |
// | then              | sum vals | values back to back                            |
//
// End offsets are absolute (one past the last byte). Used length = end of the
// last value. Bytes after it are not read and not checksummed.
//
// Branch node (k keys, 1..65535, k + 1 children):
//
// | offset         | size      | field                                       |
// |----------------|-----------|---------------------------------------------|
// | 0              | 1         | type, 2                                     |
// | 1              | 1         | zero                                        |
// | 2              | 2         | k, u16                                      |
// | 4              | 4         | zero                                        |
// | 8              | 16(k+1)   | child checksums, u128 (low 64 bits first)   |
// | 8 + 16(k+1)    | 8(k+1)    | child page ids, packed u64                  |
// | 32 + 24k       | 4k        | key end offsets; only for variable keys     |
// | key start      |           | keys back to back                           |
//
// Child i < k holds the keys K with key i-1 < K <= key i; child k the keys
// greater than key k-1.
//
// Thread-safety: readers are views over bytes someone else keeps alive; they
// hold no state of their own. Editors need exclusive use of their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "lumo/types.hpp"
#include "tree_store/page_store/base.hpp"
#include "tree_store/page_store/cached_file.hpp"

namespace lumo {

template <typename T>
using StoreResult = common::Result<T, StoreError>;

using MutableByteView = std::span<std::uint8_t>;

inline constexpr std::uint8_t kLeafType = 1;
inline constexpr std::uint8_t kBranchType = 2;
// Nodes written since the last commit carry this checksum in their parent
// until the commit seals the tree.
inline constexpr PageChecksum kPlaceholderChecksum{999, 0};
inline constexpr std::uint32_t kMaxEntries = 65535;

// The per-tree facts every reader, builder and editor needs.
struct NodeShape {
  KeyKind key;
  std::optional<std::uint32_t> fixed_value_width;
  // Whether the tree's leaves, once written, mostly stay in use for many
  // commits (a user table's records), unlike its branches and the leaves of
  // the engine's own trees, which change at nearly every commit. Only a hint
  // for where the page store places new leaves; nothing on disk depends on
  // it.
  bool long_lived_leaves = false;

  std::optional<std::uint32_t> key_width() const { return key.fixed_width; }
  std::optional<std::uint32_t> value_width() const { return fixed_value_width; }
  // The shape the trees work with: every page they compare keys on was
  // either checked with its keys when it came from the file (`NodeCheck`)
  // or written by this process from checked keys, so the compare need not
  // check the stored key again.
  NodeShape for_checked_pages() const {
    NodeShape out = *this;
    if (key.compare_checked != nullptr) out.key.compare = key.compare_checked;
    return out;
  }
};

StoreError corrupted(std::string text);
StoreError unknown_page_type(PageId page, std::uint8_t type);
// A stored key the tree's compare cannot read.
StoreError damaged_key(PageId page, const KeyKind& kind);

// Little-endian access at a byte offset; callers check the bounds.
inline std::uint16_t load_u16(ByteView b, std::size_t at) { return load_le16(b.data() + at); }
inline std::uint32_t load_u32(ByteView b, std::size_t at) { return load_le32(b.data() + at); }
inline std::uint64_t load_u64(ByteView b, std::size_t at) { return load_le64(b.data() + at); }
inline PageChecksum load_u128(ByteView b, std::size_t at) { return load_le128(b.data() + at); }
inline void store_u16(MutableByteView b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(MutableByteView b, std::size_t at, std::uint32_t v) { store_le32(b.data() + at, v); }
inline void store_u64(MutableByteView b, std::size_t at, std::uint64_t v) { store_le64(b.data() + at, v); }
inline void store_u128(MutableByteView b, std::size_t at, PageChecksum v) { store_le128(b.data() + at, v); }

// The node type byte, or Corrupted when the page is too short for a header.
StoreResult<std::uint8_t> node_type(ByteView page, PageId id);

struct EntryRanges {
  std::size_t key_start, key_end, value_start, value_end;
};

class LeafPageReader {
 public:
  LeafPageReader(ByteView page, PageId id, const NodeShape& shape);

  std::uint32_t num_pairs() const { return n_; }
  std::optional<EntryRanges> entry_ranges(std::uint32_t i) const;
  std::optional<std::pair<ByteView, ByteView>> entry(std::uint32_t i) const;
  StoreResult<ByteView> key(std::uint32_t i) const;
  // For 0 <= i <= n; i = n gives the used length.
  std::optional<std::size_t> value_start(std::uint32_t i) const;
  std::optional<std::pair<std::size_t, std::size_t>> value_range(std::uint32_t i) const;
  StoreResult<std::size_t> value_section_start() const;
  // Key bytes of entries a..b-1.
  StoreResult<std::uint64_t> length_of_keys(std::uint32_t a, std::uint32_t b) const;
  // Key and value bytes of entries a..b-1 (offset arrays not counted).
  StoreResult<std::uint64_t> length_of_pairs(std::uint32_t a, std::uint32_t b) const;
  StoreResult<std::size_t> total_length() const;
  StoreResult<std::pair<ByteView, ByteView>> last_entry() const;
  // Position of `query` among the entries: (index, found). Not found gives
  // the index the key would take.
  StoreResult<std::pair<std::uint32_t, bool>> find(ByteView query) const;

  ByteView bytes() const { return page_; }
  PageId page_id() const { return id_; }

 private:
  std::optional<std::uint64_t> key_end(std::uint32_t i) const;
  std::optional<std::uint64_t> key_start(std::uint32_t i) const;
  std::optional<std::uint64_t> value_end(std::uint32_t i) const;
  std::optional<std::uint64_t> value_begin(std::uint32_t i) const;
  std::optional<std::uint64_t> offset_at(std::uint64_t at) const;
  StoreError pair_error(std::uint32_t i) const;

  ByteView page_;
  PageId id_;
  NodeShape shape_;
  std::uint32_t n_;
};

class BranchPageReader {
 public:
  BranchPageReader(ByteView page, PageId id, const NodeShape& shape);

  std::uint32_t num_keys() const { return k_; }
  std::uint32_t count_children() const { return k_ + 1; }
  std::optional<ByteView> key(std::uint32_t i) const;
  std::optional<PageChecksum> child_checksum(std::uint32_t i) const;
  std::optional<PageId> child_page(std::uint32_t i) const;
  // The child that holds `query`: the smallest i with query <= key i, or k.
  StoreResult<std::pair<std::uint32_t, PageId>> child_for_key(ByteView query) const;
  // Checked forms for the tree code: damage gives Corrupted.
  StoreResult<ByteView> key_checked(std::uint32_t i) const;
  StoreResult<PageId> child_page_checked(std::uint32_t i) const;
  StoreResult<PageChecksum> child_checksum_checked(std::uint32_t i) const;
  // Every child's page id, in order, into `out` (resized), as
  // `child_page_checked` gives them one by one.
  StoreResult<void> child_pages(std::vector<PageId>& out) const;
  // Corrupted unless the header is sane (at least one key, slots inside).
  StoreResult<void> validate() const;

  ByteView bytes() const { return page_; }
  PageId page_id() const { return id_; }

 private:
  ByteView page_;
  PageId id_;
  NodeShape shape_;
  std::uint32_t k_;
};

// XXH3-128 (seed 0) over a node's used bytes, with the node's damage texts.
StoreResult<PageChecksum> leaf_page_hash(ByteView page, PageId id, const NodeShape& shape);
StoreResult<PageChecksum> branch_page_hash(ByteView page, PageId id, const NodeShape& shape);

// The check of a node read through a reference to it (a parent's child slot
// or a tree's root): its checksum must be the one the reference records. A
// node this transaction wrote is still referenced by the placeholder and has
// no checksum to compare yet, so it is not checked (`get` gives none).
class NodeCheck final : public PageCheck {
 public:
  NodeCheck(PageId id, PageChecksum expected, const NodeShape& shape) : id_(id), expected_(expected), shape_(shape) {}
  // The check of child `i` of a branch (whose slot the caller checked lies
  // inside it): the recorded checksum is loaded only when the child is not
  // known checked, so a lookup that finds the child checked already never
  // touches the checksum's cache line. A placeholder there does not apply,
  // as `get` gives none for it.
  static NodeCheck of_child(PageId id, const BranchPageReader& parent, std::uint32_t i, const NodeShape& shape) {
    NodeCheck check(id, kPlaceholderChecksum, shape);
    check.expected_at_ = parent.bytes().data() + 8 + 16ull * i;
    return check;
  }
  StoreResult<void> verify(std::span<const std::uint8_t> bytes) const override;
  bool applies() const override { return expected() != kPlaceholderChecksum; }
  const PageCheck* get() const { return expected_at_ == nullptr && expected_ == kPlaceholderChecksum ? nullptr : this; }

 private:
  PageChecksum expected() const { return expected_at_ != nullptr ? load_le128(expected_at_) : expected_; }

  PageId id_;
  PageChecksum expected_;
  const std::uint8_t* expected_at_ = nullptr;
  const NodeShape& shape_;
};

// ---- Sizes and split rules ---------------------------------------------------

// Bytes a leaf of n pairs with the given key and value byte totals needs.
std::uint64_t leaf_space(const NodeShape& shape, std::uint64_t n, std::uint64_t key_bytes, std::uint64_t value_bytes);
// Bytes a branch of k keys with the given key byte total needs.
std::uint64_t branch_space(const NodeShape& shape, std::uint64_t k, std::uint64_t key_bytes);

// Where a leaf of `lengths` (key + value bytes per pair) splits: the left node
// takes the first m pairs, the smallest m whose running sum reaches half the
// total, never all of them, and never more entries than one node can count.
std::size_t leaf_split_point(std::span<const std::uint64_t> lengths);

// ---- Writers -------------------------------------------------------------------

// A value of `length` bytes that has no bytes yet: the writers and the
// leaf editor lay it down as zeros, to be written in place afterwards
// (the reserving inserts), so no buffer of its size is built first.
inline ByteView reserved_value(std::size_t length) {
  return ByteView(static_cast<const std::uint8_t*>(nullptr), length);
}

// Lays a leaf down, pair by pair. Every byte of the page is written (those
// past the node as zeros), so the page need not be zeroed first.
class LeafPageWriter {
 public:
  LeafPageWriter(MutableByteView page, const NodeShape& shape, std::uint32_t num_pairs,
                 std::uint64_t provisioned_key_bytes);
  void append(ByteView key, ByteView value);
  void finish();

 private:
  MutableByteView page_;
  NodeShape shape_;
  std::uint32_t n_;
  std::uint64_t provisioned_;
  std::uint64_t section_start_;
  std::uint32_t written_ = 0;
  std::uint64_t key_cursor_;
  std::uint64_t value_cursor_;
};

// Lays a branch down; like `LeafPageWriter`, it writes every byte.
class BranchPageWriter {
 public:
  BranchPageWriter(MutableByteView page, const NodeShape& shape, std::uint32_t num_keys);
  void write_first_child(PageId child, PageChecksum checksum);
  void write_nth_key(ByteView key, PageId child, PageChecksum checksum, std::uint32_t n);
  void finish();

 private:
  MutableByteView page_;
  NodeShape shape_;
  std::uint32_t k_;
  std::uint32_t written_ = 0;
  std::uint64_t key_cursor_;
};

struct KeyValue {
  ByteView key;
  ByteView value;
};
struct ChildRef {
  PageId page;
  PageChecksum checksum;
};

// Whole-node writes used by the builders (and by tests that pin bytes).
void write_leaf(MutableByteView page, const NodeShape& shape, std::span<const KeyValue> pairs);
void write_branch(MutableByteView page, const NodeShape& shape, std::span<const ChildRef> children,
                  std::span<const ByteView> keys);

// The branch `old` (k keys, passed `validate`) with child i split in two:
// child i becomes `left`, then come key `separator` and child `right`.
// Written into `out` (a buffer apart from `old`) exactly as `write_branch`
// lays the same node out, every byte; the sections are moved whole rather
// than key by key. False, with `out` unspecified, when the node would not
// fit `out`, would count more than 65535 keys, or `old`'s key offsets do not
// ascend inside it (the caller then takes the key-by-key road, which
// reports the damage).
bool write_branch_split_child(MutableByteView out, ByteView old, const NodeShape& shape, std::uint32_t i, ChildRef left,
                              ByteView separator, ChildRef right);
// Whether `write_branch_split_child` fits `node` with one more separator of
// `separator_length` bytes into a buffer of the node's own size: true only
// when it will (for a node whose key offsets ascend; it checks them again).
bool branch_has_room(ByteView node, const NodeShape& shape, std::size_t separator_length);

// Rewrites child i's slots of a branch in place; keys and count untouched.
class BranchPageEditor {
 public:
  explicit BranchPageEditor(MutableByteView page);
  void write_child(std::uint32_t i, PageId page, PageChecksum checksum);

 private:
  MutableByteView page_;
};

// In-place edits of a leaf that only the running write transaction can see.
// Every precondition is the caller's invariant (checked with
// `fits_in_place` and the leaf's own count), so nothing here returns errors.
class LeafPageEditor {
 public:
  // Whether `insert` may make this change in place: room in the node's
  // buffer, a mid-node insert only into a one-page node, and (so that no
  // field can overflow) at most 65535 entries and offsets that fit 32 bits.
  static bool fits_in_place(ByteView page, std::uint8_t order, std::uint32_t i, bool replacing, const NodeShape& shape,
                            ByteView key, ByteView value);

  LeafPageEditor(MutableByteView page, const NodeShape& shape);
  void insert(std::uint32_t i, bool replacing, ByteView key, ByteView value);
  void remove(std::uint32_t i);

 private:
  struct Layout;
  Layout layout() const;

  MutableByteView page_;
  NodeShape shape_;
};

}  // namespace lumo
