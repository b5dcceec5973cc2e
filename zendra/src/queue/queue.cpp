/*
 * Moves message records through their delivery states on top of QueueStorage, which holds them. An
 * enqueue builds a Pending record and saves it, a dequeue claims the next due record, and the
 * worker's complete or fail then sets the new state and releases the claim. Blocking and
 * completion-based calls share the code that builds a record and the code that applies a failure.
 * Ids and retry delays draw on one random source, guarded by random_mutex_.
 */
#include "zendra/queue/queue.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "common/log.hpp"

namespace zendra {

namespace {

constexpr const char* kTarget = "zendra::queue";

// Records a delivery held when it ended without an outcome (an earlier
// run's, found at the open, or one a stop abandoned), Pending again.
void log_returned(std::size_t count) {
  // An open or stop that returned nothing writes no warning.
  if (count == 0) return;
  common::log::warn(kTarget, "Returned interrupted deliveries to Pending",
                    {{"count", static_cast<std::uint64_t>(count)}});
}

}  // namespace

MessageQueue::MessageQueue(std::shared_ptr<QueueStorage> storage, std::uint32_t max_attempts, Options options)
    : storage_(std::move(storage)), max_attempts_(max_attempts), options_(std::move(options)) {}

// Opens the storage, takes and logs the count of requeued records, and only then builds the queue;
// if either storage step fails, its error is returned and no queue exists.
common::Result<std::shared_ptr<MessageQueue>, QueueError> MessageQueue::create(const LumoConfig& config,
                                                                               std::uint32_t max_attempts,
                                                                               Options options) {
  // A copy, because options is still needed whole for the constructor below. Its clock is replaced
  // by the queue's own, so storage and queue go by the same time.
  StorageOptions storage_options = options.storage;
  storage_options.clock = options.clock;
  ZENDRA_TRY_ASSIGN(auto storage, QueueStorage::open(config, std::move(storage_options)));
  // A record still Processing was handed to a worker of an earlier run that
  // stopped before reporting; it was acknowledged to its sender, so it must
  // be delivered. The open has already returned them to Pending, before any
  // worker of this run existed.
  ZENDRA_TRY_ASSIGN(auto requeued, storage->take_requeued_at_open());
  log_returned(requeued);
  return std::make_shared<MessageQueue>(std::move(storage), max_attempts, std::move(options));
}

// The count given to done can be smaller than the number of ids, since a record changed during its
// delivery is left alone. An error reaches done without a log line.
void MessageQueue::return_abandoned_async(std::vector<common::Uuid> ids, Completion<std::size_t> done) {
  storage_->return_to_pending_async(std::move(ids),
                                    [done = std::move(done)](common::Result<std::size_t, QueueError> returned) {
                                      if (returned) log_returned(*returned);
                                      done(std::move(returned));
                                    });
}

common::Result<common::Uuid, QueueError> MessageQueue::enqueue(MessageText message, MessagePriority priority,
                                                               MessageSource source) {
  return store_new(std::move(message).encode(), priority, std::move(source));
}

// The attempt limit is copied into the record and failures are judged by that copy, so reopening
// the queue with another limit does not change it for records already stored.
QueuedMessage MessageQueue::new_record(std::string content, MessagePriority priority, MessageSource source) {
  QueuedMessage record;
  {
    // The generator is shared with retry_delay, so each draw needs the lock; nothing else is done
    // under it.
    std::lock_guard lock(random_mutex_);
    record.id = common::Uuid::v4(*options_.random);
  }
  // One reading serves both times, so a new record has created_at equal to updated_at.
  auto now = options_.clock->now_utc();
  record.content = std::move(content);
  record.state = MessageState::Pending;
  record.attempts = 0;
  record.max_attempts = max_attempts_;
  record.priority = priority;
  record.source = std::move(source);
  record.created_at = now;
  record.updated_at = now;
  return record;
}

namespace {

void log_enqueued(const common::Uuid& id, MessagePriority priority) {
  common::log::debug(kTarget, "Message enqueued",
                     {{"message_id", id.to_string()}, {"priority", std::string(to_string(priority))}});
}

}  // namespace

// The id is returned only once the save has succeeded; a failed save returns its error and logs
// nothing.
common::Result<common::Uuid, QueueError> MessageQueue::store_new(std::string content, MessagePriority priority,
                                                                 MessageSource source) {
  auto record = new_record(std::move(content), priority, std::move(source));
  ZENDRA_TRY(storage_->save(record));
  log_enqueued(record.id, priority);
  return record.id;
}

void MessageQueue::enqueue_async(MessageText message, MessagePriority priority, MessageSource source,
                                 Completion<common::Uuid> done) {
  auto record = new_record(std::move(message).encode(), priority, std::move(source));
  // Copied before the record is moved into the save, as the completion still needs it.
  const auto id = record.id;
  storage_->save_async(std::move(record),
                       [id, priority, done = std::move(done)](common::Result<void, QueueError> saved) {
                         if (!saved) return done(common::unexpected(std::move(saved).error()));
                         log_enqueued(id, priority);
                         done(id);
                       });
}

void MessageQueue::dequeue_async(Completion<std::optional<QueuedMessage>> done, QueueStorage::Admission admit_large) {
  storage_->claim_next_due_async(options_.clock->now_utc(), std::move(done), std::move(admit_large));
}

namespace {

void log_completed(const common::Uuid& id) {
  common::log::info(kTarget, "Message completed", {{"message_id", id.to_string()}});
}

}  // namespace

// Sets Completed without looking at the current state, so the outcome lands even over a cancel.
// The log line waits for the change to succeed.
void MessageQueue::complete_async(const common::Uuid& id, Completion<void> done) {
  auto now = options_.clock->now_utc();
  storage_->modify_fields_async(
      id,
      [now](QueuedMessage& record) {
        record.state = MessageState::Completed;
        record.updated_at = now;
      },
      /*releases_claim=*/true,
      [id, done = std::move(done)](common::Result<void, QueueError> changed) {
        if (changed) log_completed(id);
        done(std::move(changed));
      });
}

void MessageQueue::fail_async(const common::Uuid& id, std::string error, Completion<void> done) {
  // The change writes its own log line, so done is passed on unwrapped.
  storage_->modify_fields_async(id, failure_change(std::move(error)), /*releases_claim=*/true, std::move(done));
}

common::Result<std::optional<QueuedMessage>, QueueError> MessageQueue::dequeue() {
  return storage_->claim_next_due(options_.clock->now_utc());
}

common::Result<void, QueueError> MessageQueue::complete(const common::Uuid& id) {
  ZENDRA_TRY(storage_->update_state(id, MessageState::Completed, /*releases_claim=*/true));
  log_completed(id);
  return {};
}

std::chrono::seconds MessageQueue::retry_delay(std::uint32_t attempt) {
  std::lock_guard lock(random_mutex_);
  return policy_.delay_for_attempt(attempt, *options_.random);
}

// Builds the change that storage applies to the record as it stands, so the attempt count builds
// on the stored value. With a limit of 10, the ninth failure gives 9 < 10 and Retrying, the tenth
// gives 10 < 10, false, and Failed; a limit of 1 or 0 fails at the first. The change captures
// this, so the queue must outlive any change still waiting to run.
QueueStorage::Change MessageQueue::failure_change(std::string error) {
  return [this, error = std::move(error)](QueuedMessage& record) {
    auto& clock = *options_.clock;
    // Saturating, so a record can never wrap around to zero attempts.
    if (record.attempts < std::numeric_limits<std::uint32_t>::max()) ++record.attempts;
    // Copied, not moved, because the log calls below still read error.
    record.last_error = error;
    record.updated_at = clock.now_utc();
    const auto key = record.key();
    if (record.attempts < record.max_attempts) {
      record.state = MessageState::Retrying;
      record.next_retry = clock.now_utc() + retry_delay(record.attempts);
      common::log::debug(kTarget, "Message scheduled for retry",
                         {{"message_id", key},
                          {"attempt", record.attempts},
                          {"max_attempts", record.max_attempts},
                          {"next_retry", format_record_time(*record.next_retry)},
                          {"error", error}});
    } else {
      // A Failed record keeps no retry time; only a manual retry makes it deliverable again.
      record.state = MessageState::Failed;
      record.next_retry.reset();
      common::log::warn(kTarget, "Message permanently failed",
                        {{"message_id", key},
                         {"attempts", record.attempts},
                         {"max_attempts", record.max_attempts},
                         {"error", error}});
    }
  };
}

common::Result<void, QueueError> MessageQueue::fail(const common::Uuid& id, std::string_view error) {
  ZENDRA_TRY(storage_->modify_fields(id, failure_change(std::string(error)), /*releases_claim=*/true));
  return {};
}

// Starts the record over from any state: with attempts back at zero it gets its full limit again.
// Unlike the outcome calls, this and cancel do not pass releases_claim.
common::Result<void, QueueError> MessageQueue::retry(const common::Uuid& id) {
  auto now = options_.clock->now_utc();
  ZENDRA_TRY(storage_->modify_fields(id, [now](QueuedMessage& record) {
    record.state = MessageState::Pending;
    record.attempts = 0;
    record.last_error.reset();
    record.next_retry.reset();
    record.updated_at = now;
  }));
  common::log::info(kTarget, "Message reset for manual retry", {{"message_id", id.to_string()}});
  return {};
}

// Only marks the record; a delivery already under way is not interrupted here, and its outcome
// will replace Cancelled.
common::Result<void, QueueError> MessageQueue::cancel(const common::Uuid& id) {
  ZENDRA_TRY(storage_->update_state(id, MessageState::Cancelled));
  common::log::info(kTarget, "Message cancelled", {{"message_id", id.to_string()}});
  return {};
}

}  // namespace zendra
