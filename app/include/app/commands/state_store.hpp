// The application's state store: at most one value of each type, handed out
// by type.
//
// The shell stores what the commands need (the `ServiceMode` at setup, the
// `EmbeddedServiceState` once the launch task is done) and the dispatcher
// reads it back when it fills a command's arguments. A value, once stored,
// is never replaced or removed: `manage` of a second value of the same type
// is refused and leaves the first in place. Values are immutable once
// stored; a type that must change inside (the embedded service) carries its
// own lock.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace app {

class StateStore {
 public:
  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Stores `value` as the one value of type T. False, and `value` dropped,
  // when a T is stored already.
  template <typename T>
  bool manage(T value) {
    auto stored = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<const void>(std::move(stored))).second;
  }

  // The stored T, or null when none is stored yet.
  template <typename T>
  std::shared_ptr<const T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(found->second);
  }

  template <typename T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<const void>> values_;
};

}  // namespace app
