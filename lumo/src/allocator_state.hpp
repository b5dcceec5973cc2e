// The tree side of the saved allocation state: the "allocator_state" system
// table, which a two-phase commit fills so that an open after an unclean
// end can restore the page allocators without a full repair.
//
// Entries (keys `AllocatorStateKey`, values bytes):
//   Region(r), every region r   the serialised allocator of region r
//   RegionTracker               the serialised region free index
//   TransactionId               the saving commit's id, u64 little-endian
//
// Saving reserves zero-filled values first (inserting may allocate pages,
// which changes what is saved), then fills them in place with the state
// taken after every allocation; when the reserving changed a length the
// caller removes the entries and reserves again.
//
// Thread-safety: inside the single committing write transaction (save) or
// the opening thread (restore).
#pragma once

#include "tree_store/btree.hpp"

namespace lumo {

// Reserves every entry and writes the id; gives the reserved lengths.
StoreResult<PageStore::AllocatorStateLengths> write_allocator_entries(PageStore& store, MutableTree& table,
                                                                      TransactionId id);
// Fills the reserved values; false (nothing written) when a length changed.
StoreResult<bool> store_allocator_state(PageStore& store, MutableTree& table,
                                        const PageStore::AllocatorStateLengths& reserved);
// Removes every entry `write_allocator_entries` made.
StoreResult<void> remove_allocator_entries(MutableTree& table, const PageStore::AllocatorStateLengths& reserved);
// True when the table's id entry is 8 bytes and equals the last committed id.
StoreResult<bool> is_valid_allocator_state(PageStore& store, const ReadOnlyTree& table);
// Rebuilds the page allocators from a valid table. Region entries that are
// not numbered 0, 1, 2 ... or a missing region tracker are `Corrupted`.
StoreResult<void> restore_allocator_state(PageStore& store, const ReadOnlyTree& table);

}  // namespace lumo
