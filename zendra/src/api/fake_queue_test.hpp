// An in-memory `QueueService` for the API's tests. It keeps records in a map
// ordered by their key text, the way the queue table does, and follows the
// service's contract for the list (every match newest first, equal times in
// key order, then the page).
// Failures are switched on per operation, and one stored record can be made
// undecodable, so the 500 answers can be driven without a storage engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "zendra/api/handlers.hpp"

namespace zendra::api::testing {

class FakeQueue final : public QueueService {
 public:
  void put(QueuedMessage m) {
    std::lock_guard lock(mutex_);
    records_[m.key()] = std::move(m);
  }
  // The record under this id reads back as a decode failure with `error`.
  void corrupt(const common::Uuid& id, std::string error) {
    std::lock_guard lock(mutex_);
    corrupt_[id.to_string()] = std::move(error);
  }
  void fail_reads(std::string error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  std::optional<QueuedMessage> stored(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id.to_string());
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // Makes the next `list` wait until `release` is called, so a test can hold
  // a request in flight.
  void hold_lists() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    released_.notify_all();
  }
  // Blocks until a `list` call has begun (and is held, after `hold_lists`).
  void wait_list_started() {
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return lists_started_ > 0; });
  }

  common::Result<void> check_ready() override {
    std::lock_guard lock(mutex_);
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    return {};
  }

  common::Result<MessagePage> list(std::optional<MessageState> filter, std::uint64_t limit,
                                   std::uint64_t offset) override {
    std::unique_lock lock(mutex_);
    ++lists_started_;
    started_.notify_all();
    released_.wait(lock, [&] { return !hold_; });
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    std::vector<const QueuedMessage*> matches;
    for (const auto& [key, m] : records_) {
      if (auto bad = corrupt_.find(key); bad != corrupt_.end()) return common::unexpected(common::Error{bad->second});
      if (!filter || m.state == *filter) matches.push_back(&m);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const QueuedMessage* a, const QueuedMessage* b) { return a->created_at > b->created_at; });
    MessagePage page;
    page.total = matches.size();
    for (std::uint64_t n = offset; n < matches.size() && page.messages.size() < limit; ++n)
      page.messages.push_back(*matches[n]);
    return page;
  }

  common::Result<std::optional<QueuedMessage>> get(const common::Uuid& id) override {
    std::lock_guard lock(mutex_);
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    if (auto bad = corrupt_.find(id.to_string()); bad != corrupt_.end())
      return common::unexpected(common::Error{bad->second});
    auto it = records_.find(id.to_string());
    if (it == records_.end()) return std::optional<QueuedMessage>();
    return std::optional<QueuedMessage>(it->second);
  }

  common::Result<void> retry(const common::Uuid& id) override {
    return change(id, [](QueuedMessage& m) {
      m.state = MessageState::Pending;
      m.attempts = 0;
      m.last_error.reset();
      m.next_retry.reset();
    });
  }

  common::Result<void> cancel(const common::Uuid& id) override {
    return change(id, [](QueuedMessage& m) { m.state = MessageState::Cancelled; });
  }

  common::Result<QueueStats> count_by_state() override {
    std::lock_guard lock(mutex_);
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    QueueStats stats;
    for (const auto& [key, m] : records_) {
      if (auto bad = corrupt_.find(key); bad != corrupt_.end()) return common::unexpected(common::Error{bad->second});
      switch (m.state) {
        case MessageState::Pending: ++stats.pending; break;
        case MessageState::Processing: ++stats.processing; break;
        case MessageState::Retrying: ++stats.retrying; break;
        case MessageState::Completed: ++stats.completed; break;
        case MessageState::Failed: ++stats.failed; break;
        case MessageState::Cancelled: ++stats.cancelled; break;
      }
    }
    return stats;
  }

 private:
  template <typename F>
  common::Result<void> change(const common::Uuid& id, F f) {
    std::lock_guard lock(mutex_);
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    auto it = records_.find(id.to_string());
    if (it == records_.end()) return common::unexpected(common::Error{"Message " + id.to_string() + " not found"});
    f(it->second);
    it->second.updated_at += std::chrono::seconds(1);
    return {};
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable started_;
  bool hold_ = false;
  int lists_started_ = 0;
  std::map<std::string, QueuedMessage> records_;
  std::map<std::string, std::string> corrupt_;
  std::string read_error_;
};

// A record with fixed times, for exact bodies.
inline QueuedMessage make_record(const common::Uuid& id, MessageState state, std::int64_t created_s) {
  QueuedMessage m;
  m.id = id;
  m.content = "MSH|^~\\&|A|B|C|D|20240101120000||ADT^A01|1|P|2.5\rPID|1";
  m.state = state;
  m.max_attempts = 3;
  m.source = {SourceType::Tcp, "127.0.0.1:50000"};
  m.created_at = common::UtcTime(std::chrono::seconds(created_s));
  m.updated_at = m.created_at;
  return m;
}

}  // namespace zendra::api::testing
