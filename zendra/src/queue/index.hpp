// The queue's in-memory index: for every record of the table "messages",
// what choosing the next delivery, counting records by state and paging
// newest first need, so that none of them decodes the table.
//
// The index is built by one scan of the table when the queue opens and
// changed only after each commit has returned, so it always describes
// committed records. It holds no record contents.
//
// Memory: every record is one 32-byte `Slot` (creation time, id, state,
// priority) in a vector sorted by creation time, which is what paging needs
// and all a Completed, Failed or Cancelled record keeps. Only records that
// can still be delivered cost more:
// - `ready_`: Pending records, and Retrying records whose retry time had
//   come when a dequeue last looked, ordered by priority (highest first),
//   then creation time (earliest first), then id;
// - `waiting_` and `retry_at_`: Retrying records by retry time.
// `best_due(now)` first moves every waiting record that is due into `ready_`.
// If the clock later moves back, a moved record can lead the ready set before
// its time again; the caller checks the stored record and `put`s it back,
// which returns it to `waiting_`.
//
// Records are found by (creation time, id), which never changes for a
// record, so no map from id to record is needed. Ids are compared as bytes,
// which is the order of their key texts.
//
// Thread-safety: none; the storage guards it with a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "zendra/queue/record.hpp"

namespace zendra::detail {

// The counts of records by state, indexed by the state's number.
using StateCounts = std::array<std::uint64_t, 6>;

class QueueIndex {
 public:
  // A due record: what `put` and `erase` need to find it again.
  struct Candidate {
    common::Uuid id;
    common::UtcTime created_at;
  };

  // Adds the record, or replaces what the index knew of it. `known_created`
  // is the creation time the index holds the record under when that may
  // differ from the record's own (a whole record saved over another).
  void put(const QueuedMessage& record, std::optional<common::UtcTime> known_created = std::nullopt);
  // Forgets the record with this id and creation time.
  void erase(const common::Uuid& id, common::UtcTime created_at);
  // Notes a stored value that does not decode, under its key text. It is
  // never a candidate and counts in no state.
  void put_damaged(const std::string& key, std::string error);
  void clear_damaged(const std::string& key) { damaged_.erase(key); }

  // The best candidate due at `now` for which `skip` is false, or none.
  std::optional<Candidate> best_due(common::UtcTime now, const std::function<bool(const common::Uuid&)>& skip);

  StateCounts counts() const { return counts_; }
  std::size_t size() const { return order_.size(); }
  const std::map<std::string, std::string>& damaged() const { return damaged_; }
  // The ids of every record in `state`.
  std::vector<common::Uuid> ids_in_state(MessageState state) const;
  // The state the index holds for the record, when it holds it.
  std::optional<MessageState> state_of(const common::Uuid& id, common::UtcTime created_at) const;

  // One page of the matches of `filter` (every record when absent), newest
  // first and, among equal creation times, in id order; and the number of
  // matches.
  struct Page {
    std::vector<common::Uuid> ids;
    std::uint64_t total = 0;
  };
  Page page(std::optional<MessageState> filter, std::uint64_t limit, std::uint64_t offset) const;

  // While the index is built from a walk of the table (every record once),
  // records are appended unsorted and sorted once at the end.
  void begin_bulk(std::size_t records);
  void end_bulk();

  // Bytes held per record by the paging vector (its capacity included).
  std::size_t slot_bytes() const { return order_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::int64_t created_ns;
    common::Uuid id;
    MessageState state;
    MessagePriority priority;
  };
  static_assert(sizeof(Slot) <= 32);
  // Ascending creation time; among equal times descending id, so that a
  // walk from the back is newest first and then in id order.
  static bool slot_less(const Slot& a, std::int64_t created_ns, const common::Uuid& id);

  struct ReadyKey {
    std::uint8_t priority;
    std::int64_t created_ns;
    common::Uuid id;
    bool operator<(const ReadyKey& other) const;
  };
  struct WaitingKey {
    std::int64_t retry_ns;
    common::Uuid id;
    auto operator<=>(const WaitingKey&) const = default;
  };

  std::vector<Slot>::iterator find(const common::Uuid& id, std::int64_t created_ns);
  std::vector<Slot>::const_iterator find(const common::Uuid& id, std::int64_t created_ns) const;
  // Takes the slot out of the candidate sets and the counts.
  void forget(const Slot& slot);
  // Puts the slot into the candidate sets and the counts.
  void remember(const Slot& slot, std::optional<common::UtcTime> next_retry);

  std::vector<Slot> order_;
  std::set<ReadyKey> ready_;
  std::set<WaitingKey> waiting_;
  // Retrying records: their retry time and creation time.
  std::map<common::Uuid, std::pair<std::int64_t, std::int64_t>> retry_at_;
  std::map<std::string, std::string> damaged_;
  StateCounts counts_{};
  bool bulk_ = false;
};

}  // namespace zendra::detail
