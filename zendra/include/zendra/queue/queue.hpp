// The broker's durable priority queue.
//
// The MLLP intake and the folder watcher enqueue parsed messages; the
// workers take the next due record (`dequeue`) and report each delivery
// (`complete`, `fail`); the monitoring API reads through `storage()` and asks
// for `retry` and `cancel`. Every change is one durable write transaction of
// the storage (zendra/queue/storage.hpp) that reads, changes and writes the
// record, so concurrent changes never overwrite each other. No operation
// checks the state it starts from: a worker's complete or fail lands over a
// cancel made while it was delivering.
//
// When the queue is created, records left Processing by a crash (or a
// stop that could not store them) in the middle of a delivery become
// Pending again, before any worker can start; otherwise an acknowledged
// message would never be delivered. A stop that abandons deliveries under
// way returns their records the same way before it closes the queue.
//
// Log events have the target "zendra::queue" and the field `message_id`.
//
// Thread-safety: shared by reference count between connection and file
// tasks, workers and API handlers; every operation may be called from any
// thread at once. Operations block their thread on the storage engine, so
// tasks of the asynchronous runtime run them on its blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "zendra/config.hpp"
#include "zendra/parser/message_text.hpp"
#include "zendra/queue/record.hpp"
#include "zendra/queue/retry.hpp"
#include "zendra/queue/storage.hpp"

namespace zendra {

class MessageQueue {
 public:
  struct Options {
    // Stamps records and computes retry times.
    std::shared_ptr<common::Clock> clock = common::system_clock();
    // New record ids and the retry jitter.
    std::shared_ptr<common::Random> random = common::system_random();
    // How the storage opens and reopens its database (its clock is `clock`).
    StorageOptions storage;
  };

  // Opens the storage and returns Processing records to Pending. An error
  // of the storage is returned unchanged.
  static common::Result<std::shared_ptr<MessageQueue>, QueueError> create(const LumoConfig& config,
                                                                          std::uint32_t max_attempts, Options options);
  static common::Result<std::shared_ptr<MessageQueue>, QueueError> create(const LumoConfig& config,
                                                                          std::uint32_t max_attempts) {
    return create(config, max_attempts, Options{});
  }

  // Stores a Pending record holding the message's encoding, made in the
  // message's own buffer (`MessageText::encode() &&` moves the lines along
  // inside it and writes the header in front), so a large message becomes
  // the record's content without a second buffer, unless its header's
  // encoding outgrew the room the received header line left; its id.
  common::Result<common::Uuid, QueueError> enqueue(MessageText message, MessagePriority priority, MessageSource source);
  // The due record of highest priority, oldest first, now Processing; none
  // when nothing is due (nothing is written then).
  common::Result<std::optional<QueuedMessage>, QueueError> dequeue();
  // Completed. `complete` and `fail` are a worker's outcome of a record it
  // dequeued: the record may be handed out again afterwards.
  common::Result<void, QueueError> complete(const common::Uuid& id);
  // One more attempt and `error` as the last error; Retrying after the
  // back-off while attempts stay below the record's limit, else Failed.
  common::Result<void, QueueError> fail(const common::Uuid& id, std::string_view error);
  // The same operations without waiting for their commit: each calls
  // `done` once, on the storage's committer thread (`dequeue_async` with
  // nothing due: at once, on this thread). For callers on the asynchronous
  // runtime, so that no thread is held while the commit runs.
  template <typename T>
  using Completion = QueueStorage::Completion<T>;
  void enqueue_async(MessageText message, MessagePriority priority, MessageSource source,
                     Completion<common::Uuid> done);
  // `admit_large` as for `QueueStorage::claim_next_due_async`.
  void dequeue_async(Completion<std::optional<QueuedMessage>> done, QueueStorage::Admission admit_large = nullptr);
  void complete_async(const common::Uuid& id, Completion<void> done);
  void fail_async(const common::Uuid& id, std::string error, Completion<void> done);
  // The records of deliveries that a stop abandoned before their outcome,
  // Pending again in one write, as `create` returns the records an earlier
  // run left Processing (`QueueStorage::return_to_pending_async`); logs how
  // many as `create` does. `done` gets that number.
  void return_abandoned_async(std::vector<common::Uuid> ids, Completion<std::size_t> done);
  // Pending again, with no attempts, error or retry time.
  common::Result<void, QueueError> retry(const common::Uuid& id);
  // Cancelled.
  common::Result<void, QueueError> cancel(const common::Uuid& id);

  const std::shared_ptr<QueueStorage>& storage() const { return storage_; }
  std::uint32_t max_attempts() const { return max_attempts_; }

  MessageQueue(std::shared_ptr<QueueStorage> storage, std::uint32_t max_attempts, Options options);

 private:
  std::chrono::seconds retry_delay(std::uint32_t attempt);
  common::Result<common::Uuid, QueueError> store_new(std::string content, MessagePriority priority,
                                                     MessageSource source);
  QueuedMessage new_record(std::string content, MessagePriority priority, MessageSource source);
  // What `fail` changes in a record.
  QueueStorage::Change failure_change(std::string error);

  std::shared_ptr<QueueStorage> storage_;
  std::uint32_t max_attempts_;
  Options options_;
  RetryPolicy policy_;
  // An injected random source need not be thread-safe.
  std::mutex random_mutex_;
};

}  // namespace zendra
