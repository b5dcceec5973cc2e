// Persistent savepoint records; see savepoint.hpp.
#include "tree_store/page_store/savepoint.hpp"

#include <string>

#include "tree_store/page_store/header.hpp"

namespace lumo {
namespace {

StoreError damaged(const std::string& what) { return StoreError::corrupted("Savepoint record is damaged: " + what); }

// The presence byte at `at` and the root after it. All offsets are small
// constants, and `len` was checked to cover them by the caller.
common::Result<std::optional<TreeRoot>, StoreError> root_at(ByteView bytes, std::size_t at) {
  if (bytes[at] > 1) return common::unexpected(damaged("presence byte " + std::to_string(bytes[at])));
  if (bytes[at] == 0) return std::optional<TreeRoot>{};
  return std::optional<TreeRoot>(TreeRoot::decode(bytes.data() + at + 1));
}

}  // namespace

common::Result<RestorePoint, StoreError> decode_serialized_savepoint(ByteView bytes) {
  const std::uint64_t len = bytes.size();
  if (len < 1) return common::unexpected(damaged("empty"));
  RestorePoint point;
  point.version = bytes[0];
  if (point.version != FILE_FORMAT_VERSION2 && point.version != FILE_FORMAT_VERSION3)
    return common::unexpected(damaged("version " + std::to_string(point.version)));
  if (len < 50) return common::unexpected(damaged(std::to_string(len) + " bytes"));
  point.savepoint_id = load_le64(bytes.data() + 1);
  point.transaction_id = TransactionId{load_le64(bytes.data() + 9)};
  ZENDRA_TRY_ASSIGN(point.user_root, root_at(bytes, 17));
  std::uint64_t end = 50;
  if (point.version == FILE_FORMAT_VERSION2) {
    if (len < 124) return common::unexpected(damaged(std::to_string(len) + " bytes"));
    ZENDRA_TRY_ASSIGN(point.system_root, root_at(bytes, 50));
    ZENDRA_TRY_ASSIGN(point.freed_root, root_at(bytes, 83));
    const std::uint64_t n = load_le32(bytes.data() + 116);
    const std::uint64_t l = load_le32(bytes.data() + 120);
    // No file has more regions than page ids can address.
    if (n > (1u << 20)) return common::unexpected(damaged(std::to_string(n) + " region states"));
    // Both are below 2^32, so the product fits 64 bits; it must also fit the
    // record before anything is allocated for it.
    if (n * l > len - 124) return common::unexpected(damaged("its region states run past its end"));
    end = 124 + n * l;
    if (end != len) return common::unexpected(damaged(std::to_string(len - end) + " bytes after its end"));
    point.regional_allocators.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* at = bytes.data() + 124 + i * l;
      point.regional_allocators.emplace_back(at, at + l);
    }
  }
  if (end != len) return common::unexpected(damaged(std::to_string(len - end) + " bytes after its end"));
  return point;
}

}  // namespace lumo
