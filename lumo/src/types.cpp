// Codecs of the built-in and engine key types; see lumo/types.hpp.
#include "lumo/types.hpp"

#include <algorithm>
#include <cstring>

namespace lumo {
namespace {

// Reads eight little-endian bytes from the highest down, so the result does not depend on the
// host's byte order or on alignment. There is no bounds check: callers make sure that `at` + 8
// lies within `bytes`.
std::uint64_t load_u64(ByteView bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

// The inverse of `load_u64`; `out` must have room for eight bytes. 256 is written as 00 01
// followed by six zeros.
void store_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Compares rather than subtracts, since an unsigned difference would wrap when a < b.
KeyOrder order_of(std::uint64_t a, std::uint64_t b) {
  return a < b ? KeyOrder::Less : (a > b ? KeyOrder::Greater : KeyOrder::Equal);
}

}  // namespace

TypeName internal_type_name(std::string_view name) { return TypeName{TypeClassification::Internal, std::string(name)}; }

// The name follows the classification byte with neither length nor terminator, so whoever stores
// the result must keep its size.
std::vector<std::uint8_t> encode_type_name(const TypeName& name) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + name.name.size());
  out.push_back(name.classification == TypeClassification::Internal ? 1 : 2);
  out.insert(out.end(), name.name.begin(), name.name.end());
  return out;
}

common::Result<TypeName, StoreError> decode_type_name(ByteView bytes) {
  // Guards the read of bytes[0] and the `subspan(1)` below. A lone classification byte is accepted
  // and gives an empty name.
  if (bytes.empty()) return common::unexpected(StoreError::corrupted("Stored type name is empty"));
  TypeName out;
  switch (bytes[0]) {
    case 1: out.classification = TypeClassification::Internal; break;
    case 2: out.classification = TypeClassification::UserDefined; break;
    default:
      return common::unexpected(
          StoreError::corrupted("Stored type name has unknown classification " + std::to_string(bytes[0])));
  }
  ByteView rest = bytes.subspan(1);
  if (!is_valid_utf8(rest)) return common::unexpected(StoreError::corrupted("Stored type name is not valid UTF-8"));
  out.name.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  return out;
}

// Only the stored key is validated, so damage is reported for stored bytes alone; the query is
// taken as valid text.
KeyOrder compare_str_keys(ByteView query, ByteView stored) {
  if (!is_valid_utf8(stored)) return KeyOrder::Damaged;
  return compare_checked_str_keys(query, stored);
}

// Does no validation, for stored keys already known to be UTF-8. `memcmp` compares unsigned bytes,
// which for UTF-8 is also code point order.
KeyOrder compare_checked_str_keys(ByteView query, ByteView stored) {
  const std::size_t common_len = std::min(query.size(), stored.size());
  // An empty view may carry a null pointer, which `memcmp` must not be given even for length 0.
  if (common_len > 0) {
    const int c = std::memcmp(query.data(), stored.data(), common_len);
    if (c < 0) return KeyOrder::Less;
    if (c > 0) return KeyOrder::Greater;
  }
  // With equal shared bytes the shorter key sorts first: "abc" before "abcd".
  return order_of(query.size(), stored.size());
}

std::array<std::uint8_t, 8> SavepointIdCodec::encode(std::uint64_t id) {
  std::array<std::uint8_t, 8> out{};
  store_u64(out.data(), id);
  return out;
}

// Loads both ids as numbers because little-endian bytes do not sort numerically: 256 begins with
// 00 and 255 with FF. The size check has to come first, as `load_u64` has none.
KeyOrder SavepointIdCodec::compare(ByteView query, ByteView stored) {
  if (query.size() != 8 || stored.size() != 8) return KeyOrder::Damaged;
  return order_of(load_u64(query, 0), load_u64(stored, 0));
}

// The key is five bytes for every tag; outside `Region` the last four stay zero. Region 9 gives 0,
// 9, 0, 0, 0.
std::array<std::uint8_t, 5> AllocatorStateKey::encode() const {
  std::array<std::uint8_t, 5> out{};
  out[0] = static_cast<std::uint8_t>(tag);
  if (tag == Tag::Region) {
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(region >> (8 * i));
  }
  return out;
}

// A region key must have exactly five bytes. Tags 1 and 2 are recognised by the first byte alone
// and come back with region 0.
common::Result<AllocatorStateKey, StoreError> AllocatorStateKey::decode(ByteView bytes) {
  if (bytes.empty()) return common::unexpected(StoreError::corrupted("Allocator state key is empty"));
  switch (bytes[0]) {
    case 0: {
      if (bytes.size() != 5)
        return common::unexpected(
            StoreError::corrupted("Allocator state region key has " + std::to_string(bytes.size()) + " bytes, not 5"));
      std::uint32_t region = 0;
      for (int i = 3; i >= 0; --i) region = (region << 8) | bytes[1 + static_cast<std::size_t>(i)];
      return AllocatorStateKey{Tag::Region, region};
    }
    case 1: return AllocatorStateKey{Tag::RegionTracker, 0};
    case 2: return AllocatorStateKey{Tag::TransactionId, 0};
    default:
      return common::unexpected(
          StoreError::corrupted("Allocator state key has unknown tag " + std::to_string(bytes[0])));
  }
}

KeyOrder AllocatorStateKey::compare(ByteView query, ByteView stored) {
  // Turns a key into one number: region n ranks as n, tags 1 and 2 as 2^32 + 1 and 2^32 + 2. The
  // rank needs 64 bits to stay above the largest region, 2^32 - 1. False means the key is
  // malformed.
  auto rank = [](ByteView k, std::uint64_t& out) {
    if (k.empty() || k[0] > 2) return false;
    if (k[0] == 0) {
      if (k.size() != 5) return false;
      std::uint32_t region = 0;
      for (int i = 3; i >= 0; --i) region = (region << 8) | k[1 + static_cast<std::size_t>(i)];
      out = region;
    } else {
      // Tags 1 and 2 sort after every region, in tag order.
      out = (std::uint64_t{1} << 32) + k[0];
    }
    return true;
  };
  std::uint64_t a = 0, b = 0;
  // A malformed key on either side gives `Damaged`, the query included.
  if (!rank(query, a) || !rank(stored, b)) return KeyOrder::Damaged;
  return order_of(a, b);
}

// The transaction id fills bytes 0 to 7 and the pagination id bytes 8 to 15; `decode` and
// `compare` rely on these offsets.
std::array<std::uint8_t, 16> TransactionIdWithPagination::encode() const {
  std::array<std::uint8_t, 16> out{};
  store_u64(out.data(), transaction_id);
  store_u64(out.data() + 8, pagination_id);
  return out;
}

common::Result<TransactionIdWithPagination, StoreError> TransactionIdWithPagination::decode(ByteView bytes) {
  if (bytes.size() != 16)
    return common::unexpected(
        StoreError::corrupted("Transaction id key has " + std::to_string(bytes.size()) + " bytes, not 16"));
  return TransactionIdWithPagination{load_u64(bytes, 0), load_u64(bytes, 8)};
}

KeyOrder TransactionIdWithPagination::compare(ByteView query, ByteView stored) {
  if (query.size() != 16 || stored.size() != 16) return KeyOrder::Damaged;
  // The pagination id only breaks ties, so {1, 500} sorts before {2, 0} and all entries of one
  // transaction are adjacent.
  const KeyOrder first = order_of(load_u64(query, 0), load_u64(stored, 0));
  if (first != KeyOrder::Equal) return first;
  return order_of(load_u64(query, 8), load_u64(stored, 8));
}

std::array<std::uint8_t, 16> LegacyFreedKey::encode() const {
  // Delegates so that both key types keep the same 16-byte layout.
  return TransactionIdWithPagination{transaction_id, pagination_id}.encode();
}

}  // namespace lumo
