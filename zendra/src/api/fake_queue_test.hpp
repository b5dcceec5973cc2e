// An in-memory `QueueService` for the API's tests. It keeps records in a map
// ordered by their key text, the way the queue table does, and follows the
// service's contract for the list (every match newest first, equal times in
// key order, then the page), read from a copy taken when the list opens.
// Failures are switched on per operation, one stored record can be made
// undecodable and the read of one record in a list can fail, so the 500
// answers and the broken ones can be driven without a storage engine. A
// record of `kLargeMessage` bytes or more is known as large, with its stored
// size, unless the test hides the sizes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/invariant.hpp"
#include "list_oracle_test.hpp"
#include "zendra/api/handlers.hpp"
#include "zendra/memory.hpp"

namespace zendra::api::testing {

class FakeQueue final : public QueueService {
 public:
  // Called at each read of a list's record, with its place on the page.
  using ReadHook = std::function<void(std::size_t)>;

  void put(QueuedMessage m) {
    std::lock_guard lock(mutex_);
    records_[m.key()] = std::move(m);
  }
  // The record under this id reads back as a decode failure with `error`;
  // a list leaves it out, as the queue does a value it cannot decode.
  void corrupt(const common::Uuid& id, std::string error) {
    std::lock_guard lock(mutex_);
    corrupt_[id.to_string()] = std::move(error);
  }
  void fail_reads(std::string error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  // A list's read of this record fails with `error` (the page is chosen);
  // an empty text ends that.
  void fail_list_read(const common::Uuid& id, std::string error) {
    std::lock_guard lock(mutex_);
    list_read_error_[id.to_string()] = std::move(error);
  }
  // A list's read of this record breaks an invariant.
  void break_list_read(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    list_read_break_ = id.to_string();
  }
  // The queue no longer knows which records are large.
  void hide_sizes() {
    std::lock_guard lock(mutex_);
    hide_sizes_ = true;
  }
  void on_list_read(ReadHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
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

  common::Result<std::unique_ptr<ListReader>> open_list(std::optional<MessageState> filter, std::uint64_t limit,
                                                        std::uint64_t offset) override {
    std::unique_lock lock(mutex_);
    ++lists_started_;
    started_.notify_all();
    released_.wait(lock, [&] { return !hold_; });
    if (!read_error_.empty()) return common::unexpected(common::Error{read_error_});
    std::vector<QueuedMessage> all;
    for (const auto& [key, m] : records_) all.push_back(m);
    auto reader = std::make_unique<Reader>();
    reader->page = expected_page(std::move(all), filter, limit, offset);
    for (const auto& m : reader->page.messages) {
      const auto key = m.key();
      reader->large.push_back(hide_sizes_ ? 0 : large_of(m));
      reader->damaged.push_back(corrupt_.count(key) != 0);
      auto failing = list_read_error_.find(key);
      reader->failing.push_back(failing == list_read_error_.end() ? std::string() : failing->second);
      reader->breaking.push_back(key == list_read_break_);
    }
    reader->hook = hook_;
    return std::unique_ptr<ListReader>(std::move(reader));
  }

  std::size_t large_size(const common::Uuid& id) override {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id.to_string());
    return it == records_.end() || hide_sizes_ ? 0 : large_of(it->second);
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
  static std::size_t large_of(const QueuedMessage& m) {
    const std::size_t stored = m.stored_size();
    return stored >= kLargeMessage ? stored : 0;
  }

  struct Reader final : ListReader {
    MessagePage page;
    std::vector<std::size_t> large;
    std::vector<bool> damaged;
    std::vector<std::string> failing;
    std::vector<bool> breaking;
    ReadHook hook;

    std::uint64_t total() const override { return page.total; }
    std::size_t size() const override { return page.messages.size(); }
    std::size_t large_size(std::size_t i) const override { return large.at(i); }
    common::Result<std::optional<QueuedMessage>> read(std::size_t i) override {
      if (hook) hook(i);
      if (!failing.at(i).empty()) return common::unexpected(common::Error{failing[i]});
      ZENDRA_INVARIANT(!breaking.at(i), "a record read past its page");
      if (damaged.at(i)) return std::optional<QueuedMessage>();
      return std::optional<QueuedMessage>(page.messages.at(i));
    }
  };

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
  std::map<std::string, std::string> list_read_error_;
  std::string list_read_break_;
  bool hide_sizes_ = false;
  ReadHook hook_;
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
