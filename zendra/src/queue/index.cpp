#include "index.hpp"

#include <tuple>

namespace zendra::detail {

namespace {

std::size_t slot(MessageState state) { return static_cast<std::size_t>(state); }

}  // namespace

bool QueueIndex::ReadyKey::operator<(const ReadyKey& other) const {
  // Higher priority first, so the priorities compare the other way round.
  return std::tie(other.priority, created_at, key) < std::tie(priority, other.created_at, other.key);
}

void QueueIndex::forget(const std::string& key, const Entry& entry) {
  --counts_[slot(entry.state)];
  // A Retrying record may sit in either set, depending on whether a dequeue
  // has seen it due; erasing from both is harmless.
  ready_.erase(ReadyKey{static_cast<std::uint32_t>(entry.priority), entry.created_at, key});
  if (entry.next_retry) waiting_.erase(WaitingKey{*entry.next_retry, key});
}

void QueueIndex::put(const std::string& key, const QueuedMessage& record) {
  if (auto it = entries_.find(key); it != entries_.end()) forget(key, it->second);
  damaged_.erase(key);
  Entry entry{record.state, record.priority, record.created_at,
              record.state == MessageState::Retrying ? record.next_retry : std::nullopt};
  ++counts_[slot(entry.state)];
  if (entry.state == MessageState::Pending) {
    ready_.insert(ReadyKey{static_cast<std::uint32_t>(entry.priority), entry.created_at, key});
  } else if (entry.next_retry) {
    waiting_.insert(WaitingKey{*entry.next_retry, key});
  }
  entries_.insert_or_assign(key, entry);
}

void QueueIndex::erase(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    forget(key, it->second);
    entries_.erase(it);
  }
  damaged_.erase(key);
}

void QueueIndex::put_damaged(const std::string& key, std::string error) {
  erase(key);
  damaged_.insert_or_assign(key, std::move(error));
}

std::optional<std::string> QueueIndex::best_due(common::UtcTime now) {
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    auto due = waiting_.extract(waiting_.begin());
    const auto& entry = entries_.at(due.value().second);
    ready_.insert(ReadyKey{static_cast<std::uint32_t>(entry.priority), entry.created_at, due.value().second});
  }
  if (ready_.empty()) return std::nullopt;
  return ready_.begin()->key;
}

std::optional<std::string> QueueIndex::damage() const {
  if (damaged_.empty()) return std::nullopt;
  return damaged_.begin()->second;
}

std::vector<std::string> QueueIndex::keys_in_state(MessageState state) const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_) {
    if (entry.state == state) keys.push_back(key);
  }
  return keys;
}

}  // namespace zendra::detail
