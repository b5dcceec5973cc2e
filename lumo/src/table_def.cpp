// Stored table definitions; see table_def.hpp.
#include "table_def.hpp"

namespace lumo {
namespace {

// Turns table definitions into their stored bytes and back, and compares a stored definition with
// what a caller asks for. The encoder appends fields in sequence while the decoder reads them at
// fixed offsets, so a change to one side must be mirrored in the other. Decoding checks the
// record's length in stages before it touches the bytes concerned. The type check builds on the
// kind and alignment check, and both stop at the first mismatch.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

StoreError short_record(std::size_t have, std::size_t need) {
  return StoreError::corrupted("Table definition is " + std::to_string(have) + " bytes long, need at least " +
                               std::to_string(need));
}

// Converts to the 64-bit width the error type takes, keeping an absent width absent instead of
// turning it into 0.
std::optional<std::uint64_t> widen(std::optional<std::uint32_t> w) {
  if (!w) return std::nullopt;
  return *w;
}

}  // namespace

std::vector<std::uint8_t> StoredTableDef::encode() const {
  const std::vector<std::uint8_t> key_name = encode_type_name(key_type_name);
  const std::vector<std::uint8_t> value_name = encode_type_name(value_type_name);
  std::vector<std::uint8_t> out;
  out.reserve(64 + key_name.size() + value_name.size());
  out.push_back(kind == TableKind::Normal ? 3 : 4);
  put_u64(out, length);
  out.push_back(root ? 1 : 0);
  // The root's space is written even when there is no root, as zeros, so that the later fields
  // keep their offsets.
  std::uint8_t root_bytes[TreeRoot::kEncodedSize] = {};
  if (root) root->encode(root_bytes);
  out.insert(out.end(), root_bytes, root_bytes + TreeRoot::kEncodedSize);
  // The flag is what tells an absent width from a fixed width of 0, since both store 0 in the next
  // four bytes.
  out.push_back(fixed_key_width ? 1 : 0);
  put_u32(out, fixed_key_width.value_or(0));
  out.push_back(fixed_value_width ? 1 : 0);
  put_u32(out, fixed_value_width.value_or(0));
  put_u32(out, key_align);
  put_u32(out, value_align);
  // Only the key name's length is stored; the value name runs to the end of the record, so nothing
  // may be appended after it.
  put_u32(out, static_cast<std::uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

common::Result<StoredTableDef, StoreError> StoredTableDef::decode(ByteView bytes) {
  StoredTableDef def;
  // Ten bytes cover the kind, the length and the root flag. A 20-byte record passes this test,
  // then is reported as needing 42 bytes if the flag is set and 64 if it is clear.
  if (bytes.size() < 10) return common::unexpected(short_record(bytes.size(), 10));
  switch (bytes[0]) {
    case 3: def.kind = TableKind::Normal; break;
    case 4: def.kind = TableKind::Multimap; break;
    default:
      return common::unexpected(StoreError::corrupted("Table definition has unknown kind " + std::to_string(bytes[0])));
  }
  def.length = load_le64(bytes.data() + 1);
  // A flag counts as set for any nonzero byte, here and for the widths below.
  if (bytes[9] != 0) {
    if (bytes.size() < 42) return common::unexpected(short_record(bytes.size(), 42));
    def.root = TreeRoot::decode(bytes.data() + 10);
  }
  if (bytes.size() < 64) return common::unexpected(short_record(bytes.size(), 64));
  if (bytes[42] != 0) def.fixed_key_width = load_le32(bytes.data() + 43);
  if (bytes[47] != 0) def.fixed_value_width = load_le32(bytes.data() + 48);
  def.key_align = load_le32(bytes.data() + 52);
  def.value_align = load_le32(bytes.data() + 56);
  // Held in 64 bits so that 64 + m cannot wrap, even when a damaged record gives the largest
  // 32-bit length.
  const std::uint64_t m = load_le32(bytes.data() + 60);
  if (bytes.size() < 64 + m) return common::unexpected(short_record(bytes.size(), static_cast<std::size_t>(64 + m)));
  ZENDRA_TRY_ASSIGN(def.key_type_name, decode_type_name(bytes.subspan(64, static_cast<std::size_t>(m))));
  // With a 5-byte key name the value name starts at offset 69, and in a 75-byte record it gets the
  // remaining 6 bytes.
  ZENDRA_TRY_ASSIGN(def.value_type_name, decode_type_name(bytes.subspan(static_cast<std::size_t>(64 + m))));
  return def;
}

common::Result<void, TableError> StoredTableDef::check_against(TableKind asked, std::string_view table_name) const {
  // The error states what the stored table is, not what was asked: opening a stored multimap as a
  // normal table gives TableIsMultimap.
  if (kind != asked) {
    if (kind == TableKind::Multimap) return common::unexpected(TableError::TableIsMultimap{std::string(table_name)});
    return common::unexpected(TableError::TableIsNotMultimap{std::string(table_name)});
  }
  // Only alignment 1 is accepted, regardless of the caller's types; the error carries the stored
  // alignment and width.
  if (key_align != 1)
    return common::unexpected(TableError::TypeDefinitionChanged{key_type_name, key_align, widen(fixed_key_width)});
  if (value_align != 1)
    return common::unexpected(
        TableError::TypeDefinitionChanged{value_type_name, value_align, widen(fixed_value_width)});
  return {};
}

common::Result<void, TableError> StoredTableDef::check_types(TableKind asked, std::string_view table_name,
                                                             const TypeName& key_type,
                                                             std::optional<std::uint32_t> key_width,
                                                             const TypeName& value_type,
                                                             std::optional<std::uint32_t> value_width) const {
  ZENDRA_TRY(check_against(asked, table_name));
  // Both stored names go into the error even when just one differs.
  if (key_type_name != key_type || value_type_name != value_type)
    return common::unexpected(TableError::TableTypeMismatch{std::string(table_name), key_type_name, value_type_name});
  // The names agree by now, so this catches a type whose width changed under the same name. An
  // absent width equals only another absent one, and the error reports the stored width.
  if (fixed_key_width != key_width)
    return common::unexpected(TableError::TypeDefinitionChanged{key_type, key_align, widen(fixed_key_width)});
  if (fixed_value_width != value_width)
    return common::unexpected(TableError::TypeDefinitionChanged{value_type, value_align, widen(fixed_value_width)});
  return {};
}

}  // namespace lumo
