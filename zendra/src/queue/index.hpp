// The queue's in-memory index: for every record of the table "messages",
// its state, priority, creation time and retry time, so that choosing the
// next record to deliver and counting records by state never decode the
// table.
//
// The index is built by one scan of the table when the queue opens and
// changed only after each commit has returned, so it always describes
// committed records. It holds no record contents.
//
// Candidates for delivery are kept in two ordered sets:
// - `ready_`: Pending records, and Retrying records whose retry time had
//   come when a dequeue last looked, ordered by priority (highest first),
//   then creation time (earliest first), then key text;
// - `waiting_`: Retrying records with a retry time, ordered by that time.
// `best_due(now)` first moves every waiting record that is due into `ready_`.
// If the clock later moves back, a moved record can lead the ready set before
// its time again; the caller checks the stored record and `put`s it back,
// which returns it to `waiting_`.
//
// Thread-safety: none; the storage guards it with a lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "zendra/queue/record.hpp"

namespace zendra::detail {

// The counts of records by state, indexed by the state's number.
using StateCounts = std::array<std::uint64_t, 6>;

class QueueIndex {
 public:
  // Adds the record under `key`, or replaces what the index knew of it.
  void put(const std::string& key, const QueuedMessage& record);
  // Forgets the record under `key`.
  void erase(const std::string& key);
  // Notes a stored value that does not decode. It is never a candidate and
  // counts in no state.
  void put_damaged(const std::string& key, std::string error);

  // The key of the best candidate due at `now`, or none.
  std::optional<std::string> best_due(common::UtcTime now);

  StateCounts counts() const { return counts_; }
  std::size_t size() const { return entries_.size(); }
  // The decode error of a damaged record (the first in key order), when
  // there is one.
  std::optional<std::string> damage() const;
  // The keys of every record in `state`, in key order.
  std::vector<std::string> keys_in_state(MessageState state) const;

 private:
  struct Entry {
    MessageState state;
    MessagePriority priority;
    common::UtcTime created_at;
    std::optional<common::UtcTime> next_retry;
  };
  // Ordered best first: higher priority, then earlier creation, then key.
  struct ReadyKey {
    std::uint32_t priority;
    common::UtcTime created_at;
    std::string key;
    bool operator<(const ReadyKey& other) const;
  };
  using WaitingKey = std::pair<common::UtcTime, std::string>;

  void forget(const std::string& key, const Entry& entry);

  std::map<std::string, Entry> entries_;
  std::set<ReadyKey> ready_;
  std::set<WaitingKey> waiting_;
  std::map<std::string, std::string> damaged_;
  StateCounts counts_{};
};

}  // namespace zendra::detail
