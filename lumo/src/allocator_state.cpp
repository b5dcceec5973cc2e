// The saved allocation state's table; see allocator_state.hpp.
#include "allocator_state.hpp"

namespace lumo {
namespace {

StoreError damaged_state(const std::string& what) {
  return StoreError::corrupted("Saved allocator state is damaged: " + what);
}

std::array<std::uint8_t, 5> tracker_key() {
  return AllocatorStateKey{AllocatorStateKey::Tag::RegionTracker, 0}.encode();
}
std::array<std::uint8_t, 5> id_key() { return AllocatorStateKey{AllocatorStateKey::Tag::TransactionId, 0}.encode(); }

// An entry already stored under the key is replaced, and the guard on its old value is released at
// once.
StoreResult<void> insert_value(MutableTree& table, ByteView key, ByteView value) {
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> replaced, table.insert(key, value));
  if (replaced) replaced->release();
  return {};
}

}  // namespace

// Reserves the table's entries before the real state is known: one zero-filled value per region,
// one for the tracker, then the id. The lengths are read once, before the inserts, and returned
// because `store_allocator_state` and `remove_allocator_entries` take them as `reserved`.
StoreResult<PageStore::AllocatorStateLengths> write_allocator_entries(PageStore& store, MutableTree& table,
                                                                      TransactionId id) {
  const PageStore::AllocatorStateLengths lengths = store.allocator_state_lengths();
  for (std::uint32_t r = 0; r < lengths.regions.size(); ++r) {
    const std::vector<std::uint8_t> zeros(lengths.regions[r], 0);
    ZENDRA_TRY(insert_value(table, AllocatorStateKey::for_region(r).encode(), zeros));
  }
  const std::vector<std::uint8_t> zeros(lengths.region_tracker, 0);
  ZENDRA_TRY(insert_value(table, tracker_key(), zeros));
  std::array<std::uint8_t, 8> id_bytes;
  // Little-endian, as `is_valid_allocator_state` reads it back.
  store_le64(id_bytes.data(), id.value);
  ZENDRA_TRY(insert_value(table, id_key(), id_bytes));
  return lengths;
}

// Fills the reserved entries by overwriting their values, so every key must already be in the
// table. The id entry is not touched here.
StoreResult<bool> store_allocator_state(PageStore& store, MutableTree& table,
                                        const PageStore::AllocatorStateLengths& reserved) {
  std::optional<PageStore::AllocatorStateBytes> bytes = store.allocator_state_bytes(reserved);
  // On false the zero-filled values and the id entry are still in the table;
  // `remove_allocator_entries` takes them out.
  if (!bytes) return false;
  for (std::uint32_t r = 0; r < bytes->regions.size(); ++r)
    ZENDRA_TRY(table.overwrite_value(AllocatorStateKey::for_region(r).encode(), bytes->regions[r]));
  ZENDRA_TRY(table.overwrite_value(tracker_key(), bytes->region_tracker));
  return true;
}

StoreResult<void> remove_allocator_entries(MutableTree& table, const PageStore::AllocatorStateLengths& reserved) {
  auto remove = [&](ByteView key) -> StoreResult<void> {
    ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> removed, table.remove(key));
    if (removed) removed->release();
    return {};
  };
  // The id goes first: if a later removal fails, the partly emptied table no longer passes
  // `is_valid_allocator_state`.
  ZENDRA_TRY(remove(id_key()));
  ZENDRA_TRY(remove(tracker_key()));
  // Counts down without wrapping below zero: three regions give 2, 1, 0, and no regions give no
  // pass.
  for (std::uint32_t r = static_cast<std::uint32_t>(reserved.regions.size()); r-- > 0;)
    ZENDRA_TRY(remove(AllocatorStateKey::for_region(r).encode()));
  return {};
}

// A missing id or one that is not 8 bytes means "not valid", not an error; only failed reads are
// errors.
StoreResult<bool> is_valid_allocator_state(PageStore& store, const ReadOnlyTree& table) {
  ZENDRA_TRY_ASSIGN(std::optional<ValueGuard> entry, table.get(id_key()));
  if (!entry || entry->value().size() != 8) return false;
  ZENDRA_TRY_ASSIGN(TransactionId last, store.last_committed_id());
  return load_le64(entry->value().data()) == last.value;
}

// The caller must have found the state valid beforehand, since a stale one breaks the invariant
// here instead of returning an error.
StoreResult<void> restore_allocator_state(PageStore& store, const ReadOnlyTree& table) {
  ZENDRA_TRY_ASSIGN(bool valid, is_valid_allocator_state(store, table));
  ZENDRA_INVARIANT(valid, "assertion failed: self.is_valid_allocator_state(tree)?");
  ZENDRA_TRY_ASSIGN(EntryRangeIter range, table.range(RangeBounds::all()));
  std::vector<RangeEntry> regions;
  std::optional<RangeEntry> tracker;
  while (true) {
    ZENDRA_TRY_ASSIGN(std::optional<RangeEntry> entry, range.next());
    if (!entry) break;
    ZENDRA_TRY_ASSIGN(AllocatorStateKey key, AllocatorStateKey::decode(entry->key()));
    if (key.tag == AllocatorStateKey::Tag::Region) {
      // Keys arrive by tag, then region number, so each region must equal the count so far. With
      // regions 0, 1 and 3 stored, key 3 arrives when 2 is due and is reported as damage.
      if (key.region != regions.size())
        return common::unexpected(damaged_state("region " + std::to_string(key.region) + " where " +
                                                std::to_string(regions.size()) + " was due"));
      regions.push_back(std::move(*entry));
    } else if (key.tag == AllocatorStateKey::Tag::RegionTracker) {
      tracker = std::move(*entry);
    }
  }
  if (!tracker) return common::unexpected(damaged_state("the region tracker entry is missing"));
  std::vector<std::span<const std::uint8_t>> region_bytes;
  region_bytes.reserve(regions.size());
  // The spans only borrow from `regions`, which must stay alive and unchanged until the restore
  // returns.
  for (const RangeEntry& entry : regions) region_bytes.push_back(entry.value());
  return store.restore_allocator_state(region_bytes, tracker->value());
}

}  // namespace lumo
