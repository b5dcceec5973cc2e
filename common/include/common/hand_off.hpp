// Gathers the hand-offs one thread makes while it finishes many operations
// at once, so that each receiver gets its share in one go.
//
// The queue's committer opens a `HandOffBatch` around the reports of one
// shared commit. A reporter that would wake an event loop once per
// operation (the runtime's completions post to the loop, and every post
// from outside it wakes a thread) adds its work to the open batch instead;
// when the batch ends, each target's `deliver` runs once with all of that
// target's work, so the finishing thread pays one wake-up per target.
//
// Thread-safety: a batch belongs to the thread that opened it; `current()`
// sees only the calling thread's own.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace common {

class HandOffBatch {
 public:
  using Work = std::function<void()>;
  // Hands a target's gathered work on, taking the items out of the vector;
  // each must run once. Items it leaves in the vector, because it threw or
  // refused them, are run here instead, one by one.
  using Deliver = std::function<void(std::vector<Work>&)>;

  HandOffBatch() : outer_(current_) { current_ = this; }
  ~HandOffBatch() {
    flush();
    current_ = outer_;
  }
  HandOffBatch(const HandOffBatch&) = delete;
  HandOffBatch& operator=(const HandOffBatch&) = delete;

  // The batch open on this thread, or null.
  static HandOffBatch* current() { return current_; }

  // Queues `work` for `target`. For a target's first work, `make_deliver()`
  // gives the `Deliver` that hands the target's share on.
  template <typename MakeDeliver>
  void add(const void* target, MakeDeliver&& make_deliver, Work work) {
    for (auto& group : groups_) {
      if (group.target == target) {
        group.work.push_back(std::move(work));
        return;
      }
    }
    groups_.push_back(Group{target, Deliver(make_deliver()), {}});
    groups_.back().work.push_back(std::move(work));
  }

  // Delivers what was gathered, target by target, in the order of each
  // target's first work.
  void flush() noexcept {
    auto groups = std::move(groups_);
    groups_.clear();
    for (auto& group : groups) {
      try {
        group.deliver(group.work);
      } catch (...) {
      }
      // Nothing may be dropped: what was not taken goes on its own.
      for (auto& item : group.work) item();
    }
  }

 private:
  struct Group {
    const void* target;
    Deliver deliver;
    std::vector<Work> work;
  };
  std::vector<Group> groups_;
  HandOffBatch* outer_;
  static inline thread_local HandOffBatch* current_ = nullptr;
};

}  // namespace common
