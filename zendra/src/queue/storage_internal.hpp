// What the three files of the queue's storage share, and nothing else
// includes: storage.cpp (the handle's life and the public operations),
// storage_open.cpp (opening the database, indexing it, reopening it after a
// failure) and storage_committer.cpp (the committer and the sync thread).
//
// Engine, file and decode failures become `QueueError`s through the helpers
// here and nowhere else. The types are the private ones `QueueStorage`
// names: a change (`Op`), the write transaction its batch shares (`Batch`),
// how that transaction ended (`Committed`), a commit waiting for its sync
// (`Unsynced`) and a database opened and indexed, not yet in use (`Opened`).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "index.hpp"
#include "lumo/db.hpp"
#include "zendra/memory.hpp"
#include "zendra/queue/record.hpp"
#include "zendra/queue/storage.hpp"

namespace zendra {
namespace detail {

inline constexpr const char* kStorageLogTarget = "zendra::queue::storage";

inline const lumo::TableSpec& messages_spec() {
  static const lumo::TableSpec spec = lumo::TableSpec::text_to_bytes(kMessagesTable);
  return spec;
}

template <typename E>
QueueError engine_error(const E& error) {
  return QueueError{QueueErrorKind::Storage, error.text()};
}

inline QueueError decode_error(const RecordError& error) { return QueueError{QueueErrorKind::Decode, error.text()}; }

inline QueueError poisoned() { return QueueError{QueueErrorKind::Internal, "Queue index lock poisoned"}; }

// Maps an engine result onto the queue's error type.
template <typename T, typename E>
common::Result<T, QueueError> engine(common::Result<T, E> result) {
  if (!result) return common::unexpected(engine_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// A record a worker may still be handed.
inline bool deliverable(MessageState state) {
  return state == MessageState::Pending || state == MessageState::Retrying || state == MessageState::Processing;
}

// What the index needs of a record: every field but the content, so that a
// large record is not copied for it.
inline QueuedMessage index_fields(const QueuedMessage& record) {
  QueuedMessage fields;
  fields.id = record.id;
  fields.state = record.state;
  fields.attempts = record.attempts;
  fields.max_attempts = record.max_attempts;
  fields.next_retry = record.next_retry;
  fields.priority = record.priority;
  fields.source = record.source;
  fields.created_at = record.created_at;
  fields.updated_at = record.updated_at;
  fields.last_error = record.last_error;
  return fields;
}

// An index change made once the commit that holds it has returned.
struct IndexAction {
  enum class Kind : std::uint8_t { Put, Erase, Damaged };
  Kind kind = Kind::Put;
  QueuedMessage record;                          // Put
  std::optional<common::UtcTime> known_created;  // Put, Erase
  common::Uuid id;                               // Erase
  std::string key;                               // Damaged
  std::string error;                             // Damaged
  std::optional<std::size_t> stored_size;        // Put, when the value was written
};

}  // namespace detail

// The three files name these without their namespace.
using detail::decode_error;
using detail::deliverable;
using detail::engine;
using detail::engine_error;
using detail::kStorageLogTarget;
using detail::messages_spec;
using detail::poisoned;

// How one change failed. `usable`: the change wrote nothing and the
// transaction is sound, so the other changes of its batch go on in it.
struct QueueStorage::OpFailure {
  QueueError error;
  bool usable = true;
};

// One write transaction shared by the changes of a batch. It holds the
// table open while the changes are applied; the committer closes it before
// the transaction commits or is thrown away.
struct QueueStorage::Batch {
  explicit Batch(lumo::WritableTable opened) : table(std::move(opened)) {}

  lumo::WritableTable table;
  std::vector<detail::IndexAction> actions;
  // Records claimed by this batch, and candidates it found not due.
  std::set<common::Uuid> claimed;
  std::set<common::Uuid> skipped;
  // Records written by this batch, and the bytes of their values.
  std::set<common::Uuid> touched;
  bool wrote = false;
  std::size_t written = 0;
  // A change failed part way: the transaction may hold half of it.
  bool broken = false;

  common::Result<std::optional<QueuedMessage>, OpFailure> read(const std::string& key) const {
    auto bytes = table.get(key);
    if (!bytes) return common::unexpected(store_failure(bytes.error()));
    if (!*bytes) return std::optional<QueuedMessage>{};
    auto record = QueuedMessage::from_stored_bytes(**bytes);
    if (!record) return common::unexpected(OpFailure{decode_error(record.error()), true});
    return std::optional<QueuedMessage>(std::move(record).value());
  }

  // A stored record whose content stays in its stored bytes: a change of
  // state rewrites the fields after the content in the same buffer.
  struct Stored {
    lumo::Bytes bytes;
    QueuedMessage fields;  // without its content
    StoredContent content;
  };

  common::Result<std::optional<Stored>, OpFailure> read_stored(const std::string& key) const {
    auto bytes = table.get(key);
    if (!bytes) return common::unexpected(store_failure(bytes.error()));
    if (!*bytes) return std::optional<Stored>{};
    Stored stored;
    auto fields = QueuedMessage::from_stored_bytes_except_content(**bytes, stored.content);
    if (!fields) return common::unexpected(OpFailure{decode_error(fields.error()), true});
    stored.fields = std::move(fields).value();
    stored.bytes = std::move(**bytes);
    return std::optional<Stored>(std::move(stored));
  }

  OpResult write(const QueuedMessage& record, std::optional<common::UtcTime> known_created) {
    auto bytes = record.to_stored_bytes();
    return insert(record, bytes, known_created);
  }

  // Stores `bytes`, the stored form of `record` (whose content may be gone).
  OpResult write_encoded(const QueuedMessage& record, const lumo::Bytes& bytes,
                         std::optional<common::UtcTime> known_created) {
    return insert(record, bytes, known_created);
  }

  // Stores `stored.fields` with the content `stored.bytes` holds; on
  // success `stored.bytes` is the new stored form.
  OpResult write_stored(Stored& stored, std::optional<common::UtcTime> known_created) {
    stored.bytes = stored.fields.restate_stored_bytes(std::move(stored.bytes), stored.content);
    return insert(stored.fields, stored.bytes, known_created);
  }

  // Stores `record` encoded straight into the page that holds it, with no
  // stored form built elsewhere first.
  OpResult write_in_place(const QueuedMessage& record, std::optional<common::UtcTime> known_created) {
    const std::size_t size = record.stored_size();
    auto inserted = table.insert_in_place(lumo::bytes_of(record.key()), size,
                                          [&record](std::span<std::uint8_t> out) { record.write_stored_bytes(out); });
    if (!inserted) return common::unexpected(store_failure(inserted.error()));
    stored(record, size, known_created);
    return {};
  }

  // True once this batch has written a large record: it commits with no
  // further change, so nothing after that record can make it run again.
  bool ends_here() const { return written >= kLargeMessage; }

 private:
  OpResult insert(const QueuedMessage& record, const lumo::Bytes& bytes, std::optional<common::UtcTime> known_created) {
    auto inserted = table.insert(record.key(), lumo::ByteView(bytes));
    if (!inserted) return common::unexpected(store_failure(inserted.error()));
    stored(record, bytes.size(), known_created);
    return {};
  }

  void stored(const QueuedMessage& record, std::size_t size, std::optional<common::UtcTime> known_created) {
    wrote = true;
    written += size;
    touched.insert(record.id);
    detail::IndexAction action;
    action.record = detail::index_fields(record);
    action.known_created = known_created;
    action.stored_size = size;
    actions.push_back(std::move(action));
  }
};

// One change waiting for, or taking part in, a shared commit.
struct QueueStorage::Op {
  std::function<OpResult(Batch&)> apply;
  // False for claims, which need no sync of their own.
  bool durable = true;
  std::size_t bytes = 0;
  // The claim this change ends (a worker's outcome).
  std::optional<common::Uuid> releases;
  std::optional<QueueError> error;
  // What a broken invariant threw out of `apply`.
  std::exception_ptr failure;
  // A waiting caller: woken under `batch_mutex_` once `done`.
  bool done = false;
  std::condition_variable wake;
  // An `_async` change: called by the committer instead, which then
  // destroys the change.
  std::function<void(Op&)> finished;
};

// How a batch's write transaction ended once its changes were applied.
struct QueueStorage::Committed {
  // The changes it holds: those that did not fail on their own.
  std::vector<Op*> applied;
  // The commit's id; none when nothing was written and nothing committed.
  std::optional<std::uint64_t> id;
  // Whether a change needs its commit durable.
  bool durable = false;
  // Committed without a sync, which the sync thread makes beside the next
  // batch.
  bool apart = false;
};

// A durable batch committed without a sync: it is reported, and its index
// changes are made, once the sync thread's sync has carried it.
struct QueueStorage::Unsynced {
  std::shared_ptr<lumo::DatabaseHandle> db;
  // Every change of the batch, and those the commit holds.
  std::vector<Op*> ops;
  std::vector<Op*> applied;
  std::vector<detail::IndexAction> actions;
  std::set<common::Uuid> claimed;
  std::set<common::Uuid> touched;
  std::uint64_t commit_id = 0;
  // Under `batch_mutex_`: whether a sync that carries it runs, and once one
  // has returned, its outcome (an error's text, or none).
  bool syncing = false;
  std::optional<std::optional<std::string>> outcome;
};

// A database opened and indexed, not yet in use.
struct QueueStorage::Opened {
  std::shared_ptr<lumo::DatabaseHandle> db;
  std::unique_ptr<detail::QueueIndex> index;
  std::map<common::Uuid, std::size_t> large;
  std::uint64_t commit_id = 0;
  std::size_t requeued = 0;
};

}  // namespace zendra
