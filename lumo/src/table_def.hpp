// The stored definition of a table, `StoredTableDef`, and its checks.
//
// Every named table is one entry of a table directory: the key is the
// table's name, the value this definition in the byte form below. The
// definition records the kind, the entry count, the root of the table's
// B-tree, and the widths, alignments and names of its key and value codecs.
// Each open checks it against what the caller asks for and refuses a
// mismatch with a `TableError` before any byte of the table is read.
//
// Stored form (all integers little-endian):
//
// | offset | size | field                                                     |
// |--------|------|-----------------------------------------------------------|
// | 0      | 1    | kind: 3 Normal, 4 Multimap                                |
// | 1      | 8    | length (entries), u64                                     |
// | 9      | 1    | root present 1 / absent 0                                 |
// | 10     | 8    | root page id, packed                                      |
// | 18     | 16   | root checksum, u128 (low 64 bits first)                   |
// | 34     | 8    | root entry count, u64                                     |
// | 42     | 1    | fixed key width present 1 / absent 0                      |
// | 43     | 4    | fixed key width, u32 (0 when absent)                      |
// | 47     | 1    | fixed value width present 1 / absent 0                    |
// | 48     | 4    | fixed value width, u32 (0 when absent)                    |
// | 52     | 4    | key alignment, u32                                        |
// | 56     | 4    | value alignment, u32                                      |
// | 60     | 4    | m = byte length of the stored key type name, u32          |
// | 64     | m    | key type name, stored form                                |
// | 64 + m | rest | value type name, stored form                              |
//
// With the root absent bytes 10..41 are zero. The empty "messages" table
// ("&str" keys, "&[u8]" values) is 64 + 5 + 6 = 75 bytes.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "lumo/types.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {

enum class TableKind : std::uint8_t { Normal, Multimap };

struct StoredTableDef {
  TableKind kind = TableKind::Normal;
  std::uint64_t length = 0;
  std::optional<TreeRoot> root;
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  std::uint32_t key_align = 1;
  std::uint32_t value_align = 1;
  TypeName key_type_name;
  TypeName value_type_name;

  // A new definition for a key and value codec pair: widths and names from
  // the codecs, both alignments 1.
  template <typename K, typename V>
  static StoredTableDef for_types(TableKind kind, std::optional<TreeRoot> root, std::uint64_t length) {
    return StoredTableDef{kind, length, root, K::stored_width, V::stored_width, 1, 1, K::type_name(), V::type_name()};
  }

  std::vector<std::uint8_t> encode() const;
  // A wrong kind byte, a short record or a bad type name is Corrupted.
  static common::Result<StoredTableDef, StoreError> decode(ByteView bytes);

  // Kind, then key alignment, then value alignment; the first failure wins.
  common::Result<void, TableError> check_against(TableKind asked, std::string_view table_name) const;
  // `check_against`, then the type names (key first), then the fixed widths,
  // against the caller's codecs.
  common::Result<void, TableError> check_types(TableKind asked, std::string_view table_name, const TypeName& key_type,
                                               std::optional<std::uint32_t> key_width, const TypeName& value_type,
                                               std::optional<std::uint32_t> value_width) const;
  template <typename K, typename V>
  common::Result<void, TableError> check_types(TableKind asked, std::string_view table_name) const {
    return check_types(asked, table_name, K::type_name(), K::stored_width, V::type_name(), V::stored_width);
  }

  TypeName key_type() const { return key_type_name; }
  TypeName value_type() const { return value_type_name; }

  bool operator==(const StoredTableDef&) const = default;
};

}  // namespace lumo
