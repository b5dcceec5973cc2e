// LruPageCache: a map from file offset to a cached page with a second-chance
// eviction order.
//
// Every entry carries a `recently_used` flag. `pop_lowest_priority` walks the
// order queue from the front: a stale key (its entry removed) is dropped, an
// entry that was used recently loses its flag and goes to the back, and the
// first entry without the flag is evicted. Keys in the queue may be stale or
// repeated; `remove` compacts the queue so that it stays within about twice
// the number of entries.
//
// Thread-safety: none of its own. The owner holds a lock around every call;
// `get_shared` only sets the atomic `recently_used` flag, so it may run under
// a shared (reader) lock while other readers do the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/random.hpp"

namespace lumo {

// A hash of file offsets seeded per map, so that the layout of one cache
// cannot be predicted from the offsets alone.
class SeededOffsetHash {
 public:
  SeededOffsetHash() : seed_(common::system_random()->next_u64()) {}
  std::size_t operator()(std::uint64_t key) const {
    // splitmix64 finaliser over the seeded key.
    std::uint64_t z = key ^ seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }

 private:
  std::uint64_t seed_;
};

template <typename V>
class LruPageCache {
 public:
  struct Entry {
    Entry(V v, std::uint64_t l) : value(std::move(v)), len(l) {}
    V value;
    std::uint64_t len;
    mutable std::atomic<bool> recently_used{false};
  };

  // What leaves the cache: the stored value and its length.
  struct Removed {
    V value;
    std::uint64_t len;
  };

  // A new key gets an entry with the flag clear at the back of the queue; an
  // existing key keeps its queue position, has its value replaced and its
  // flag cleared, and the old value is returned.
  std::optional<Removed> insert(std::uint64_t key, V value, std::uint64_t len) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value), len);
    if (inserted) {
      queue_.push_back(key);
      return std::nullopt;
    }
    Removed old{std::move(it->second.value), it->second.len};
    it->second.value = std::move(value);
    it->second.len = len;
    it->second.recently_used.store(false, std::memory_order_relaxed);
    return old;
  }

  // The entry for `key`, marked recently used; nullptr when absent. Safe
  // under a shared lock as long as the caller only reads the entry.
  const Entry* get_shared(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.recently_used.store(true, std::memory_order_relaxed);
    return &it->second;
  }

  // The entry for `key` for changing in place (exclusive lock), marked
  // recently used; nullptr when absent.
  Entry* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.recently_used.store(true, std::memory_order_relaxed);
    return &it->second;
  }

  // The entry for `key` without touching its flag; nullptr when absent.
  const Entry* peek(std::uint64_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  std::optional<Removed> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Removed out{std::move(it->second.value), it->second.len};
    map_.erase(it);
    compact_queue();
    return out;
  }

  // Evicts by the second-chance rule; nothing when the cache is empty.
  std::optional<std::pair<std::uint64_t, Removed>> pop_lowest_priority() {
    while (!queue_.empty()) {
      if (map_.empty()) {
        queue_.clear();
        break;
      }
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      bool expected = true;
      if (it->second.recently_used.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, Removed> out{key, Removed{std::move(it->second.value), it->second.len}};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Calls `fn(key, entry)` for every entry in the map's own order.
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (auto& [key, entry] : map_) fn(key, entry);
  }

  // Empties the map and the queue.
  void clear() {
    map_.clear();
    queue_.clear();
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  std::size_t queue_length() const { return queue_.size(); }

 private:
  void compact_queue() {
    if (queue_.size() <= 2 * map_.size()) return;
    for (int i = 0; i < 2 && !queue_.empty(); ++i) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      it->second.recently_used.store(false, std::memory_order_relaxed);
      queue_.push_back(key);
    }
  }

  std::unordered_map<std::uint64_t, Entry, SeededOffsetHash> map_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace lumo
