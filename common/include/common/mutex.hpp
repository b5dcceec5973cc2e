// A mutex that owns the state it guards and becomes poisoned when a holder
// releases it while a broken invariant unwinds.
//
// A poisoned lock means the guarded state may be half-changed; later
// acquisitions report `LockPoisoned` instead of handing out that state.
// Components map `LockPoisoned` onto their own error where they define one
// (the storage engine has `StoreError::LockPoisoned`).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/invariant.hpp"
#include "common/result.hpp"

namespace common {

struct LockPoisoned {
  bool operator==(const LockPoisoned&) const = default;
};

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && invariant_unwinding()) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // For waiting on a condition variable with this guard held.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock) : owner_(owner), lock_(std::move(lock)) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Result<Guard, LockPoisoned> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return unexpected(LockPoisoned{});
    return Guard(this, std::move(lock));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
