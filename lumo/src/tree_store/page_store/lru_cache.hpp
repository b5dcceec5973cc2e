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
// The map is an open-addressing table (see `Slot`): a lookup touches one
// run of adjacent slots instead of chasing list nodes.
//
// Thread-safety: none of its own. The owner holds a lock around every call;
// `get_shared` only sets the atomic `recently_used` flag, so it may run under
// a shared (reader) lock while other readers do the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // Entries move when the table grows or closes a gap; the flag moves
    // with them (the owner's exclusive lock is held then).
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)),
          len(other.len),
          recently_used(other.recently_used.load(std::memory_order_relaxed)),
          verified(other.verified.load(std::memory_order_relaxed)) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      len = other.len;
      recently_used.store(other.recently_used.load(std::memory_order_relaxed), std::memory_order_relaxed);
      verified.store(other.verified.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    V value;
    std::uint64_t len;
    mutable std::atomic<bool> recently_used{false};
    // For the owner: whether the bytes passed the check of their first use
    // (or never came from the file). Like `recently_used`, it may be set
    // under a shared lock; a new value clears it.
    mutable std::atomic<bool> verified{false};
  };

  // What leaves the cache: the stored value and its length.
  struct Removed {
    V value;
    std::uint64_t len;
  };

  // A new key gets an entry with the flag clear at the back of the queue; an
  // existing key keeps its queue position, has its value replaced and its
  // flag cleared, and the old value is returned.
  // `verified` is the new entry's `verified` flag.
  std::optional<Removed> insert(std::uint64_t key, V value, std::uint64_t len, bool verified = false) {
    if (Slot* slot = find_slot(key)) {
      Removed old{std::move(slot->entry->value), slot->entry->len};
      slot->entry->value = std::move(value);
      slot->entry->len = len;
      slot->entry->recently_used.store(false, std::memory_order_relaxed);
      slot->entry->verified.store(verified, std::memory_order_relaxed);
      return old;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    Entry entry(std::move(value), len);
    entry.verified.store(verified, std::memory_order_relaxed);
    place(key, std::move(entry));
    ++count_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // The entry for `key`, marked recently used; nullptr when absent. Safe
  // under a shared lock as long as the caller only reads the entry.
  const Entry* get_shared(std::uint64_t key) const {
    const Slot* slot = find_slot(key);
    if (slot == nullptr) return nullptr;
    // Only a clear flag is written, so that readers sharing a hot page do
    // not keep taking its cache line from each other.
    if (!slot->entry->recently_used.load(std::memory_order_relaxed))
      slot->entry->recently_used.store(true, std::memory_order_relaxed);
    return &*slot->entry;
  }

  // The entry for `key` for changing in place (exclusive lock), marked
  // recently used; nullptr when absent. Valid until the next change.
  Entry* get_mut(std::uint64_t key) {
    Slot* slot = find_slot(key);
    if (slot == nullptr) return nullptr;
    slot->entry->recently_used.store(true, std::memory_order_relaxed);
    return &*slot->entry;
  }

  // The entry for `key` without touching its flag; nullptr when absent.
  const Entry* peek(std::uint64_t key) const {
    const Slot* slot = find_slot(key);
    return slot == nullptr ? nullptr : &*slot->entry;
  }

  std::optional<Removed> remove(std::uint64_t key) {
    Slot* slot = find_slot(key);
    if (slot == nullptr) return std::nullopt;
    Removed out{std::move(slot->entry->value), slot->entry->len};
    erase_slot(static_cast<std::size_t>(slot - slots_.data()));
    compact_queue();
    return out;
  }

  // Evicts by the second-chance rule; nothing when the cache is empty.
  std::optional<std::pair<std::uint64_t, Removed>> pop_lowest_priority() {
    while (!queue_.empty()) {
      if (count_ == 0) {
        queue_.clear();
        break;
      }
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* slot = find_slot(key);
      if (slot == nullptr) continue;
      bool expected = true;
      if (slot->entry->recently_used.compare_exchange_strong(expected, false)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, Removed> out{key, Removed{std::move(slot->entry->value), slot->entry->len}};
      erase_slot(static_cast<std::size_t>(slot - slots_.data()));
      return out;
    }
    return std::nullopt;
  }

  // Calls `fn(key, entry)` for every entry in ascending key order.
  template <typename Fn>
  void for_each(Fn&& fn) {
    std::vector<std::size_t> order;
    order.reserve(count_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].entry) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots_[a].key < slots_[b].key; });
    for (std::size_t i : order) fn(slots_[i].key, *slots_[i].entry);
  }

  // Empties the map and the queue.
  void clear() {
    slots_.clear();
    count_ = 0;
    queue_.clear();
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t queue_length() const { return queue_.size(); }

 private:
  // Open addressing with linear probing over a power-of-two table, at most
  // three quarters full; a removal closes its gap by moving later entries of
  // the same run back, so there are no tombstones.
  struct Slot {
    std::uint64_t key = 0;
    std::optional<Entry> entry;
  };

  std::size_t home_of(std::uint64_t key) const { return hash_(key) & (slots_.size() - 1); }

  const Slot* find_slot(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home_of(key);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.entry) return nullptr;
      if (slot.key == key) return &slot;
    }
  }
  Slot* find_slot(std::uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find_slot(key)); }

  void place(std::uint64_t key, Entry&& entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home_of(key);
    while (slots_[i].entry) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].entry.emplace(std::move(entry));
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    for (Slot& slot : old) {
      if (slot.entry) place(slot.key, std::move(*slot.entry));
    }
  }

  void erase_slot(std::size_t gap) {
    const std::size_t mask = slots_.size() - 1;
    slots_[gap].entry.reset();
    --count_;
    for (std::size_t i = (gap + 1) & mask; slots_[i].entry; i = (i + 1) & mask) {
      // An entry may fill the gap unless its home lies cyclically in (gap, i].
      const std::size_t home = home_of(slots_[i].key);
      const bool home_after_gap = gap <= i ? (home > gap && home <= i) : (home > gap || home <= i);
      if (home_after_gap) continue;
      slots_[gap].key = slots_[i].key;
      slots_[gap].entry.emplace(std::move(*slots_[i].entry));
      slots_[i].entry.reset();
      gap = i;
    }
  }

  void compact_queue() {
    if (queue_.size() <= 2 * count_) return;
    for (int i = 0; i < 2 && !queue_.empty(); ++i) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* slot = find_slot(key);
      if (slot == nullptr) continue;
      slot->entry->recently_used.store(false, std::memory_order_relaxed);
      queue_.push_back(key);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  SeededOffsetHash hash_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace lumo
