// The database handle's inner steps: the quick restore of the saved
// allocator state, the full repair after an unclean close, and the checks
// the developer tool shares with them.
//
// The full repair rebuilds the page allocators from the trees alone and
// changes no tree: it verifies the active commit slot's trees against their
// checksums (falling back once to the other slot, when that slot's own
// checksum verified and the last commit was not two-phase), marks every
// page free, then marks every page a committed tree reaches and every page a
// pending freed-page list names. Nothing is written before the final step,
// so an aborted or failed repair leaves the file as the open found it.
//
// Thread-safety: runs on the opening thread before any transaction exists.
#pragma once

#include <optional>

#include "lumo/db.hpp"
#include "tree_store/btree.hpp"

namespace lumo {

struct RepairedRoots {
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
};

// The "allocator_state" table as a read-only tree when it may be trusted
// (the last commit was two-phase and saved the state under its own id).
StoreResult<std::optional<ReadOnlyTree>> stored_allocator_state(const std::shared_ptr<PageStore>& store);

// Whether the active slot's trees all match their checksums.
StoreResult<bool> check_active_slot(const std::shared_ptr<PageStore>& store);

common::Result<RepairedRoots, OpenError> repair(const std::shared_ptr<PageStore>& store,
                                                const RepairCallback& on_repair);

// Calls `visit` with every page the active slot's trees reach and every page
// a pending freed-page list names (the pages a repair marks in use).
StoreResult<void> visit_reachable_pages(const std::shared_ptr<PageStore>& store,
                                        const std::function<StoreResult<void>(PageId)>& visit);

// The engine's consistency rule: every page is reachable exactly once (from
// a committed tree, a pending freed-page list or, in format 2, as the region
// tracker), or free.
struct ConsistencyReport {
  std::uint64_t reachable_pages = 0;  // base pages
  std::uint64_t allocated_pages = 0;  // base pages the allocator holds
  std::vector<PageId> leaked;         // allocated, reached by nothing (base pages)
  std::vector<PageId> doubly_used;    // reached twice
  std::vector<PageId> reachable_but_free;
  bool ok() const { return leaked.empty() && doubly_used.empty() && reachable_but_free.empty(); }
};
StoreResult<ConsistencyReport> check_consistency(const std::shared_ptr<PageStore>& store);

}  // namespace lumo
