/*
 * Keeps a sorted vector of slots as the main list and derives the per-state counts and candidate
 * sets from it. A slot leaving the vector goes through `forget` and one entering it through
 * `remember`, which keeps counts and sets in step with the vector. Lookups are binary searches, so
 * after `begin_bulk` nothing may be looked up until `end_bulk` has sorted the slots. Choosing a
 * delivery moves due retries into the ready set and returns the first record there that is not
 * skipped, without removing it.
 */
#include "index.hpp"

#include <algorithm>
#include <tuple>

#include "common/invariant.hpp"

namespace zendra::detail {

namespace {

std::size_t slot_of(MessageState state) { return static_cast<std::size_t>(state); }

std::int64_t ns_of(common::UtcTime time) { return time.time_since_epoch().count(); }

common::UtcTime time_of(std::int64_t ns) { return common::UtcTime(std::chrono::nanoseconds(ns)); }

}  // namespace

bool QueueIndex::ReadyKey::operator<(const ReadyKey& other) const {
  // Higher priority first, so the priorities compare the other way round.
  return std::tie(other.priority, created_ns, id) < std::tie(priority, other.created_ns, other.id);
}

// With ids 1 and 2 at the same time, 2 is stored before 1, and the backward walk in `page` gives
// 1, then 2.
bool QueueIndex::slot_less(const Slot& a, std::int64_t created_ns, const common::Uuid& id) {
  if (a.created_ns != created_ns) return a.created_ns < created_ns;
  return a.id > id;
}

std::vector<QueueIndex::Slot>::iterator QueueIndex::find(const common::Uuid& id, std::int64_t created_ns) {
  // The 0 is a placeholder the comparison ignores; the sought key comes in through the capture.
  auto it = std::lower_bound(order_.begin(), order_.end(), 0,
                             [&](const Slot& s, int) { return slot_less(s, created_ns, id); });
  if (it != order_.end() && it->created_ns == created_ns && it->id == id) return it;
  return order_.end();
}

std::vector<QueueIndex::Slot>::const_iterator QueueIndex::find(const common::Uuid& id, std::int64_t created_ns) const {
  return const_cast<QueueIndex*>(this)->find(id, created_ns);
}

void QueueIndex::forget(const Slot& slot) {
  --counts_[slot_of(slot.state)];
  // A Retrying record may sit in either set, depending on whether a dequeue
  // has seen it due; erasing from both is harmless.
  ready_.erase(ReadyKey{static_cast<std::uint8_t>(slot.priority), slot.created_ns, slot.id});
  // The slot holds no retry time, so `retry_at_` supplies the one needed to build the exact key in
  // `waiting_`. The entry stays after `best_due` has moved the record to `ready_`, and erasing an
  // absent waiting key then does nothing.
  if (auto it = retry_at_.find(slot.id); it != retry_at_.end()) {
    waiting_.erase(WaitingKey{it->second.first, slot.id});
    retry_at_.erase(it);
  }
}

// A Retrying record without a retry time is counted but enters no candidate set, so `best_due`
// does not offer it.
void QueueIndex::remember(const Slot& slot, std::optional<common::UtcTime> next_retry) {
  ++counts_[slot_of(slot.state)];
  if (slot.state == MessageState::Pending) {
    ready_.insert(ReadyKey{static_cast<std::uint8_t>(slot.priority), slot.created_ns, slot.id});
  } else if (slot.state == MessageState::Retrying && next_retry) {
    retry_at_.insert_or_assign(slot.id, std::pair{ns_of(*next_retry), slot.created_ns});
    waiting_.insert(WaitingKey{ns_of(*next_retry), slot.id});
  }
}

void QueueIndex::begin_bulk(std::size_t records) {
  order_.reserve(records);
  bulk_ = true;
}

void QueueIndex::end_bulk() {
  bulk_ = false;
  std::sort(order_.begin(), order_.end(),
            [](const Slot& a, const Slot& b) { return slot_less(a, b.created_ns, b.id); });
}

void QueueIndex::put(const QueuedMessage& record, std::optional<common::UtcTime> known_created) {
  const auto created = ns_of(record.created_at);
  Slot fresh{created, record.id, record.state, record.priority};
  if (bulk_) {
    // A walk of the table meets every key once.
    order_.push_back(fresh);
    remember(fresh, record.next_retry);
    return;
  }
  if (!damaged_.empty()) damaged_.erase(record.key());
  // When a saved record has a new creation time, the old slot can only be found under the time it
  // was indexed with.
  auto it = find(record.id, known_created ? ns_of(*known_created) : created);
  if (it != order_.end()) {
    forget(*it);
    // An equal creation time means an equal sort position, so the slot can be overwritten in
    // place; otherwise it is removed and inserted again below.
    if (it->created_ns == created) {
      *it = fresh;
      remember(fresh, record.next_retry);
      return;
    }
    order_.erase(it);
  }
  // New records are nearly always the newest: appended without a search.
  if (order_.empty() || slot_less(order_.back(), created, record.id)) {
    order_.push_back(fresh);
  } else {
    auto at = std::lower_bound(order_.begin(), order_.end(), 0,
                               [&](const Slot& s, int) { return slot_less(s, created, record.id); });
    order_.insert(at, fresh);
  }
  remember(fresh, record.next_retry);
}

void QueueIndex::erase(const common::Uuid& id, common::UtcTime created_at) {
  auto it = find(id, ns_of(created_at));
  if (it == order_.end()) return;
  forget(*it);
  order_.erase(it);
}

void QueueIndex::put_damaged(const std::string& key, std::string error) {
  if (auto id = common::Uuid::parse(key)) {
    // Whatever the index knew of this key no longer holds.
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->id == *id) {
        forget(*it);
        order_.erase(it);
        break;
      }
    }
  }
  damaged_.insert_or_assign(key, std::move(error));
}

std::optional<QueueIndex::Candidate> QueueIndex::best_due(common::UtcTime now,
                                                          const std::function<bool(const common::Uuid&)>& skip) {
  const auto now_ns = ns_of(now);
  while (!waiting_.empty() && waiting_.begin()->retry_ns <= now_ns) {
    auto due = waiting_.extract(waiting_.begin()).value();
    auto at = retry_at_.find(due.id);
    ZENDRA_INVARIANT(at != retry_at_.end(), "a waiting record has a retry time");
    auto slot = find(due.id, at->second.second);
    ZENDRA_INVARIANT(slot != order_.end(), "a waiting record is indexed");
    ready_.insert(ReadyKey{static_cast<std::uint8_t>(slot->priority), slot->created_ns, slot->id});
  }
  for (const auto& key : ready_) {
    // A skipped record stays in the set and can be offered by a later call.
    if (skip && skip(key.id)) continue;
    return Candidate{key.id, time_of(key.created_ns)};
  }
  return std::nullopt;
}

std::vector<common::Uuid> QueueIndex::ids_in_state(MessageState state) const {
  std::vector<common::Uuid> ids;
  for (const auto& slot : order_) {
    if (slot.state == state) ids.push_back(slot.id);
  }
  return ids;
}

std::optional<MessageState> QueueIndex::state_of(const common::Uuid& id, common::UtcTime created_at) const {
  auto it = find(id, ns_of(created_at));
  if (it == order_.end()) return std::nullopt;
  return it->state;
}

QueueIndex::Page QueueIndex::page(std::optional<MessageState> filter, std::uint64_t limit, std::uint64_t offset) const {
  Page page;
  if (filter) {
    page.total = counts_[slot_of(*filter)];
  } else {
    for (auto c : counts_) page.total += c;
  }
  // This return also keeps the iterator jump below within the vector.
  if (offset >= page.total || limit == 0) return page;
  std::uint64_t skipped = 0;
  auto it = order_.rbegin();
  if (!filter) {
    // Every record matches: the page starts `offset` records from the end.
    it += static_cast<std::ptrdiff_t>(offset);
    skipped = offset;
  }
  for (; it != order_.rend(); ++it) {
    if (filter && it->state != *filter) continue;
    // With a filter, the offset counts matches only: for offset 1 the newest match is passed over
    // and the page starts at the second.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    page.ids.push_back(it->id);
    if (page.ids.size() >= limit) break;
  }
  return page;
}

}  // namespace zendra::detail
