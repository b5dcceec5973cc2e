// Key and value codecs of the storage engine, and the names they are stored
// under.
//
// Every table is typed by a key codec and a value codec. A codec turns a value
// into the bytes the B-trees store and back, says whether all encodings share
// one fixed width, and names itself with a `TypeName`. A key codec also orders
// two encoded keys without decoding them. The B-tree code does not know the
// codecs: it is given a `KeyKind` (fixed width and compare) and a fixed value
// width at run time, which is what every codec below exposes as `kind()`.
//
// Thread-safety: everything here is a pure function or an immutable value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "lumo/error.hpp"

namespace lumo {

using ByteView = std::span<const std::uint8_t>;

// The order of two encoded keys, or `Damaged` when a stored key breaks its
// codec's rules (only a damaged file can hold such a key). The tree code turns
// `Damaged` into `StoreError` Corrupted naming the page that held the key.
enum class KeyOrder : std::int8_t { Less = -1, Equal = 0, Greater = 1, Damaged = 2 };

// Compares a query key (first) with a stored key (second). Query keys always
// come from the tree's own codec; only the stored side is validated.
using KeyCompare = KeyOrder (*)(ByteView query, ByteView stored);

// What the tree code needs of a key codec: the fixed width (absent for
// variable-width keys), the compare, and a short phrase for damaged keys.
struct KeyKind {
  std::optional<std::uint32_t> fixed_width;
  KeyCompare compare;
  const char* damage;  // e.g. "is not valid UTF-8"
  // For keys whose stored bytes can be invalid (text): the check of one
  // stored key, and the compare without that check. The trees check every
  // stored key of a page once, when the page is first read from the file,
  // and then compare without checking again.
  bool (*stored_key_valid)(ByteView stored) = nullptr;
  KeyCompare compare_checked = nullptr;
};

// `TypeName` itself (classification and name, compared by both) is declared
// with the errors that show it; this is its stored form and constructor.
using TypeNameKind = TypeClassification;

// An Internal name holding a copy of `name`.
TypeName internal_type_name(std::string_view name);
// Stored form: one classification byte (1 Internal, 2 UserDefined), then the
// name's UTF-8 bytes. No length and no terminator: the enclosing record
// gives the length.
std::vector<std::uint8_t> encode_type_name(const TypeName& name);
// Empty input, an unknown classification byte or a name that is not UTF-8 is
// Corrupted.
common::Result<TypeName, StoreError> decode_type_name(ByteView bytes);

// Strict UTF-8 (common/utf8.hpp): the check of a stored text key.
using common::is_valid_utf8;

// Text keys: UTF-8 bytes compared as unsigned bytes, a proper prefix first.
KeyOrder compare_str_keys(ByteView query, ByteView stored);
// The same order for a stored key already known to be valid UTF-8.
KeyOrder compare_checked_str_keys(ByteView query, ByteView stored);

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// ---- Built-in codecs ------------------------------------------------------

// Text, stored as its UTF-8 bytes, variable width.
struct TextCodec {
  static constexpr std::optional<std::uint32_t> stored_width = std::nullopt;
  static TypeName type_name() { return internal_type_name("&str"); }
  static ByteView encode(std::string_view value) { return bytes_of(value); }
  static std::string_view decode(ByteView bytes) { return text_of(bytes); }
  static KeyKind kind() {
    return {std::nullopt, &compare_str_keys, "is not valid UTF-8", &is_valid_utf8, &compare_checked_str_keys};
  }
};

// Byte strings, stored as they are, variable width. Used only for values.
struct BytesCodec {
  static constexpr std::optional<std::uint32_t> stored_width = std::nullopt;
  static TypeName type_name() { return internal_type_name("&[u8]"); }
  static ByteView encode(ByteView value) { return value; }
  static ByteView decode(ByteView bytes) { return bytes; }
};

// The unit value: no bytes; as a key every comparison is equal.
struct UnitCodec {
  static constexpr std::optional<std::uint32_t> stored_width = 0;
  static TypeName type_name() { return internal_type_name("()"); }
  static KeyOrder compare(ByteView, ByteView) { return KeyOrder::Equal; }
  static KeyKind kind() { return {0, &UnitCodec::compare, "is not a unit key"}; }
};

// ---- The engine's own key types -------------------------------------------

// Savepoint numbers: 8 bytes, unsigned 64-bit little-endian.
struct SavepointIdCodec {
  static constexpr std::optional<std::uint32_t> stored_width = 8;
  static TypeName type_name() { return internal_type_name("lumo::SavepointId"); }
  static std::array<std::uint8_t, 8> encode(std::uint64_t id);
  static KeyOrder compare(ByteView query, ByteView stored);
  static KeyKind kind() { return {8, &SavepointIdCodec::compare, "is not an 8-byte savepoint id"}; }
};

// Key of the "allocator_state" table, always 5 bytes:
//
// | offset | size | field                                                    |
// |--------|------|----------------------------------------------------------|
// | 0      | 1    | tag: 0 region entry, 1 region tracker, 2 transaction id  |
// | 1      | 4    | region number u32 LE for tag 0; zero for tags 1 and 2    |
//
// Order: by tag; region entries by region number.
struct AllocatorStateKey {
  static constexpr std::optional<std::uint32_t> stored_width = 5;
  enum class Tag : std::uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };
  Tag tag = Tag::Region;
  std::uint32_t region = 0;

  static AllocatorStateKey for_region(std::uint32_t region) { return {Tag::Region, region}; }
  std::array<std::uint8_t, 5> encode() const;
  // A tag above 2, or a region key that is not 5 bytes, is Corrupted.
  static common::Result<AllocatorStateKey, StoreError> decode(ByteView bytes);
  static KeyOrder compare(ByteView query, ByteView stored);
  static TypeName type_name() { return internal_type_name("lumo::AllocatorStateKey"); }
  static KeyKind kind() { return {5, &AllocatorStateKey::compare, "is not a valid allocator state key"}; }
  bool operator==(const AllocatorStateKey&) const = default;
};

// Key of the page-list tables: 16 bytes, the transaction id (u64 LE) then a
// pagination index (u64 LE), ordered by the first word, then the second.
struct TransactionIdWithPagination {
  static constexpr std::optional<std::uint32_t> stored_width = 16;
  std::uint64_t transaction_id = 0;
  std::uint64_t pagination_id = 0;

  std::array<std::uint8_t, 16> encode() const;
  static common::Result<TransactionIdWithPagination, StoreError> decode(ByteView bytes);
  static KeyOrder compare(ByteView query, ByteView stored);
  static TypeName type_name() { return internal_type_name("lumo::TransactionIdWithPagination"); }
  static KeyKind kind() { return {16, &TransactionIdWithPagination::compare, "is not a 16-byte transaction id key"}; }
  bool operator==(const TransactionIdWithPagination&) const = default;
};

// Key of the legacy freed-page tree (format version 2): the same 16-byte form
// and order as `TransactionIdWithPagination`.
struct LegacyFreedKey {
  static constexpr std::optional<std::uint32_t> stored_width = 16;
  std::uint64_t transaction_id = 0;
  std::uint64_t pagination_id = 0;

  std::array<std::uint8_t, 16> encode() const;
  static KeyOrder compare(ByteView query, ByteView stored) {
    return TransactionIdWithPagination::compare(query, stored);
  }
  static KeyKind kind() { return {16, &LegacyFreedKey::compare, "is not a 16-byte freed-page key"}; }
};

}  // namespace lumo
