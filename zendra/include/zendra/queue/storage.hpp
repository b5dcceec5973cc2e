// The queue's adapter to the storage engine.
//
// `QueueStorage` owns the broker's one database file, "queue.lumo" in the
// data folder, and the one table in it, "messages": keys are record ids as
// 36-character lower-case hyphenated text, values are records in their
// stored binary form (zendra/queue/record.hpp). Every change is one durable
// write transaction; look-ups and lists are read transactions, which never
// wait for the writer. Engine, file and decode failures become `QueueError`s
// here and nowhere else.
//
// Beside the table the storage keeps an in-memory index of every record's
// state, priority and due time (src/queue/index.hpp). It is built by one
// scan when the file opens and changed only after each commit has returned,
// so choosing the next record to deliver and counting records by state
// never decode the table. The file format does not change.
//
// A change of one record (`modify`, `update_state`) reads, changes and
// writes the record inside one write transaction, so two changes made at
// the same time are never lost.
//
// Thread-safety: every operation may be called from any thread, and from
// many at once. Operations block their thread (a change waits for the
// engine's single writer), so callers on the asynchronous runtime run them
// on its blocking pool. Lock order: `writer_` (held across a whole write
// transaction and the index change after it), then the engine's writer
// slot, then `index_`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/mutex.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "lumo/db.hpp"
#include "zendra/config.hpp"
#include "zendra/queue/record.hpp"

namespace zendra {

namespace detail {
class QueueIndex;
}

enum class QueueErrorKind : std::uint8_t {
  Io,        // the data folder or the database file
  Storage,   // the storage engine
  Decode,    // a stored value that is not a record
  NotFound,  // "Message {id} not found"
  Internal,  // the index's lock was poisoned by a broken invariant
};

// An error of the queue or its storage. The text is the cause's own text,
// unchanged; callers name the failed step themselves.
struct QueueError {
  QueueErrorKind kind = QueueErrorKind::Storage;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const QueueError&) const = default;

  // "Message {id} not found".
  static QueueError not_found(const common::Uuid& id);
};

// The number of records in each state.
struct QueueStats {
  std::uint64_t pending = 0;
  std::uint64_t processing = 0;
  std::uint64_t retrying = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

// One page of a list and the number of matches in the whole table.
struct MessagePage {
  std::vector<QueuedMessage> messages;
  std::uint64_t total = 0;
};

// The database file's name inside the data folder.
inline constexpr const char* kQueueFileName = "queue.lumo";
// The queue's table.
inline constexpr const char* kMessagesTable = "messages";

class QueueStorage {
 public:
  // Opens (creating when missing) "queue.lumo" in `data_dir`, or, when it is
  // absent, in the private folder "zendra" of the system's temporary folder
  // (0700; refused when it is a symbolic link or belongs to another user).
  // The file is 0600. Creates the table "messages" and builds the index.
  static common::Result<std::shared_ptr<QueueStorage>, QueueError> open(
      const LumoConfig& config, std::shared_ptr<common::Clock> clock = common::system_clock());

  ~QueueStorage();
  QueueStorage(const QueueStorage&) = delete;
  QueueStorage& operator=(const QueueStorage&) = delete;

  // Inserts or replaces the whole record; durable when it returns.
  common::Result<void, QueueError> save(const QueuedMessage& record);
  // The record with this id as last committed, or none.
  common::Result<std::optional<QueuedMessage>, QueueError> get(const common::Uuid& id);
  // Sets the state and `updated_at`; "Message {id} not found" when no record
  // has the id.
  common::Result<void, QueueError> update_state(const common::Uuid& id, MessageState state);
  // Walks the whole table in key order in one snapshot; matches `filter`
  // (all when absent); skips `offset` matches, keeps up to `limit`; then
  // newest first, stably. Every match counts in the total, so the walk goes
  // on after the page is full, and a value that does not decode anywhere in
  // the table fails the list with its decode error. Only the page is held.
  common::Result<MessagePage, QueueError> list(std::optional<MessageState> filter, std::uint64_t limit,
                                               std::uint64_t offset);
  // From the index. A stored value that does not decode makes it fail with
  // that decode error, as a walk of the table would.
  common::Result<QueueStats, QueueError> count_by_state();
  // Begins a read transaction and opens the table "messages", changing
  // nothing: whether the queue can be read at all.
  common::Result<void, QueueError> check_readable();

  // What the queue builds its operations on.

  // Reads the record, lets `change` alter it and stores it, all in one write
  // transaction; returns the stored record. "Message {id} not found" when no
  // record has the id (nothing is written then).
  using Change = std::function<void(QueuedMessage&)>;
  common::Result<QueuedMessage, QueueError> modify(const common::Uuid& id, const Change& change);

  // Marks the best record due at `now` Processing (stamped by the clock) in
  // one write transaction and returns it; none, with nothing written, when
  // no record is due. Pending records and Retrying records whose retry time
  // is not after `now` are due; the best is the highest priority, then the
  // earliest created, then the first in key order.
  common::Result<std::optional<QueuedMessage>, QueueError> claim_next_due(common::UtcTime now);

  // Makes every Processing record Pending again, in one write transaction;
  // the number of records changed.
  common::Result<std::size_t, QueueError> requeue_processing();

  const std::filesystem::path& path() const { return path_; }
  common::Clock& clock() const { return *clock_; }

 private:
  QueueStorage(lumo::DatabaseHandle db, std::filesystem::path path, std::shared_ptr<common::Clock> clock);

  common::Result<void, QueueError> build_index();
  // Commits `txn` and then records `changed` in the index.
  common::Result<void, QueueError> commit(lumo::WritableTransaction& txn, const std::vector<QueuedMessage>& changed);

  lumo::DatabaseHandle db_;
  std::filesystem::path path_;
  std::shared_ptr<common::Clock> clock_;
  std::mutex writer_;
  common::PoisonableMutex<std::unique_ptr<detail::QueueIndex>> index_;
};

}  // namespace zendra
