// PageTracker: a write transaction's record of the pages that the trees of
// one table directory allocate.
//
// States:
//   NotTracking  nothing is recorded (the system directory, and the user
//                directory of a format-2 file)
//   Tracking     the set of pages recorded since tracking began
//   Closed       closed for good; recording, forgetting or closing again is
//                a broken invariant ("Page tracker is closed")
//
// The page store adds every page it allocates to a Tracking tracker and
// removes every page it frees or releases from it.
//
// Thread-safety: none of its own. It is shared behind a mutex
// (`SharedPageTracker`); the caller locks it and passes it, locked, to the
// page store. Lock order: the tracker before the page store's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/invariant.hpp"
#include "common/mutex.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {

class PageTracker {
 public:
  enum class State : std::uint8_t { NotTracking, Tracking, Closed };

  static PageTracker not_tracking() { return PageTracker(State::NotTracking); }
  static PageTracker tracking() { return PageTracker(State::Tracking); }
  static PageTracker closed() { return PageTracker(State::Closed); }

  PageTracker() = default;

  State state() const { return state_; }
  // Empty unless Tracking a non-empty set.
  bool is_empty() const { return pages_.empty(); }
  const std::unordered_set<PageId>& pages() const { return pages_; }

  // A page just allocated: recorded when Tracking; it must be new there.
  void record(PageId page) {
    ZENDRA_INVARIANT(state_ != State::Closed, "Page tracker is closed");
    if (state_ == State::Tracking) {
      bool inserted = pages_.insert(page).second;
      ZENDRA_INVARIANT(inserted, "assertion failed: x.insert(page)");
    }
  }

  // A page freed or released: removed when Tracking; it must be there.
  void forget(PageId page) {
    ZENDRA_INVARIANT(state_ != State::Closed, "Page tracker is closed");
    if (state_ == State::Tracking) {
      bool removed = pages_.erase(page) == 1;
      ZENDRA_INVARIANT(removed, "assertion failed: x.remove(&page)");
    }
  }

  // Gives the recorded set (empty when NotTracking) and leaves the tracker
  // Closed.
  std::unordered_set<PageId> close() {
    ZENDRA_INVARIANT(state_ != State::Closed, "Page tracker is closed");
    state_ = State::Closed;
    return std::exchange(pages_, {});
  }

 private:
  explicit PageTracker(State state) : state_(state) {}

  State state_ = State::NotTracking;
  std::unordered_set<PageId> pages_;
};

// The shared, lock-guarded form a transaction keeps as `allocated_pages`.
using SharedPageTracker = std::shared_ptr<common::PoisonableMutex<PageTracker>>;

inline SharedPageTracker make_shared_tracker(PageTracker tracker) {
  return std::make_shared<common::PoisonableMutex<PageTracker>>(std::move(tracker));
}

}  // namespace lumo
