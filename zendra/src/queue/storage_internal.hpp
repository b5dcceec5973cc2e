// What the three files of the queue's storage share, and nothing else
// includes but the storage's test: storage.cpp (the core's life, the
// operations and the handle that forwards to them), storage_open.cpp
// (opening the database, indexing it, reopening it after a failure) and
// storage_committer.cpp (the committer and the sync thread).
//
// `StorageCore` is what a `QueueStorage` hides: its database, its index, its
// threads and their locks. Engine, file and decode failures become
// `QueueError`s through the helpers here and nowhere else. The core's own
// types are a change (`Op`), the write transaction its batch shares
// (`Batch`), how that transaction ended (`Committed`), a commit waiting for
// its sync (`Unsynced`) and a database opened and indexed, not yet in use
// (`Opened`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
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

// What a `QueueStorage` is made of: the database handle, the index beside
// it, the pipeline of changes with its committer and sync threads, and the
// recovery thread that opens a failed database again. The public operations
// are in storage.cpp, the opening and the recovery in storage_open.cpp, the
// committer and the sync thread in storage_committer.cpp.
class StorageCore {
 public:
  using Change = QueueStorage::Change;
  using Admission = QueueStorage::Admission;
  template <typename T>
  using Completion = QueueStorage::Completion<T>;

  // Defined below.
  struct Op;
  struct Batch;
  struct Committed;
  struct Opened;
  struct Unsynced;

  StorageCore(std::filesystem::path path, StorageOptions options);
  // Stops the threads and joins them (but the committer, when this runs on
  // it: see `release`).
  ~StorageCore();
  StorageCore(const StorageCore&) = delete;
  StorageCore& operator=(const StorageCore&) = delete;
  // Deletes `core`. The last holder of a storage may let go inside a
  // completion, on the committer itself, whose round still uses the core:
  // it is then deleted by the committer once that has left its loop.
  static void release(StorageCore* core);
  // Starts the recovery thread, the sync thread and the committer over the
  // database `open_database` has opened.
  void start();

  // The operations of `QueueStorage`, which forwards to them.
  common::Result<void, QueueError> save(const QueuedMessage& record);
  void save_async(QueuedMessage record, Completion<void> done);
  common::Result<std::optional<QueuedMessage>, QueueError> get(const common::Uuid& id);
  common::Result<void, QueueError> update_state(const common::Uuid& id, MessageState state, bool releases_claim);
  common::Result<MessagePage, QueueError> list(std::optional<MessageState> filter, std::uint64_t limit,
                                               std::uint64_t offset);
  common::Result<MessagePageReader, QueueError> read_page(std::optional<MessageState> filter, std::uint64_t limit,
                                                          std::uint64_t offset);
  std::size_t large_size(const common::Uuid& id);
  common::Result<QueueStats, QueueError> count_by_state();
  lumo::CacheUse cache_use() const;
  common::Result<void, QueueError> check_readable();
  std::size_t waiting_changes();
  bool available() const;
  common::Result<QueuedMessage, QueueError> modify(const common::Uuid& id, const Change& change, bool releases_claim);
  common::Result<void, QueueError> modify_fields(const common::Uuid& id, const Change& change, bool releases_claim);
  void modify_fields_async(const common::Uuid& id, Change change, bool releases_claim, Completion<void> done);
  common::Result<std::optional<QueuedMessage>, QueueError> claim_next_due(common::UtcTime now);
  void claim_next_due_async(common::UtcTime now, Completion<std::optional<QueuedMessage>> done, Admission admit_large);
  void return_to_pending_async(std::vector<common::Uuid> ids, Completion<std::size_t> done);
  common::Result<std::size_t, QueueError> take_requeued_at_open();

  // Opens the database, creates the table, builds a fresh index and returns
  // Processing records that no worker holds to Pending; the handle and the
  // index, not yet in use.
  common::Result<Opened, QueueError> open_database();
  // Makes the index of a freshly opened database the one the queue uses,
  // logging each damaged record once.
  common::Result<void, QueueError> adopt_index(Opened& opened);
  // Indexes every record of the table that can be read; damaged values and
  // unreadable pages are noted as damage.
  // Large records go into `large` with the size of their stored value.
  static common::Result<void, QueueError> index_table(const lumo::SnapshotTable& table, detail::QueueIndex& index,
                                                      std::map<common::Uuid, std::size_t>& large);
  // Hands `change` to the pipeline and waits for the commit that holds it.
  common::Result<void, QueueError> submit(Op& op);
  // Hands `op` to the pipeline; the committer calls its `finished` and then
  // destroys it.
  void submit_async(std::unique_ptr<Op> op);
  // The committer thread: takes what waits and runs it as one batch (the
  // claims among durable changes as one of their own first), reports.
  void commit_loop();
  // Runs one batch (holding `writer_`). Changes it leaves for the next
  // batch (after a large record) move from `batch` to `deferred`. A durable
  // batch committed while others wait, or while the sync of the last one
  // runs, commits without a sync and is returned: the sync thread makes it
  // durable while the next batch runs.
  std::unique_ptr<Unsynced> run_batch(std::vector<Op*>& batch, std::vector<Op*>& deferred);
  // The steps of `run_batch`, in their order.
  //
  // Applies each change of `live` in one table of `txn`, in order, and
  // closes the table. The changes after a large record move from `live` and
  // `batch` to `deferred`; a change that breaks the transaction marks the
  // batch `broken`, and none after it is applied.
  static common::Result<Batch, QueueError> apply_changes(lumo::WritableTransaction& txn, std::vector<Op*>& batch,
                                                         std::vector<Op*>& live, std::vector<Op*>& deferred);
  // Applies one change, noting how it failed; false when the failure left
  // the transaction unusable.
  static bool apply_change(Batch& state, Op& op);
  // Commits what the changes wrote (throws the transaction away when they
  // wrote nothing): at once and durable for a lone durable change, without
  // a sync for claims alone and for a durable batch whose sync runs beside
  // the next one.
  common::Result<Committed, QueueError> commit_batch(lumo::WritableTransaction& txn, const std::vector<Op*>& live,
                                                     const Batch& state);
  // Whether a durable commit of `changes` changes leaves its sync to the
  // sync thread: it holds more than one, others wait behind it, or an
  // earlier commit handed over is not yet finished.
  bool sync_beside_next(std::size_t changes);
  // The commit, its changes and its index changes, for the sync thread.
  static std::unique_ptr<Unsynced> hand_over(const std::shared_ptr<lumo::DatabaseHandle>& db,
                                             const std::vector<Op*>& batch, Committed committed, Batch& state);
  // Makes the index changes of a batch the sync thread has no part in
  // (committed durably, or without a sync for claims alone, or not at all)
  // and lets go of the claims its changes end.
  void finish_at_once(const std::vector<Op*>& batch, Batch& state, const Committed& committed);
  // Lets go of the claims that the changes of `batch` end.
  void release_claims(const std::vector<Op*>& batch);
  // Fails each change of `failed` that has no error of its own, and lets go
  // of the claims of `batch`; `fail_write` then checks the handle.
  void fail_batch(const std::vector<Op*>& batch, const std::vector<Op*>& failed, const QueueError& error);
  void fail_write(lumo::DatabaseHandle& db, const std::vector<Op*>& batch, const std::vector<Op*>& failed,
                  const QueueError& error);
  // Runs `batch` and reports to each of its callers, or hands it to the
  // sync thread, which reports once its sync has returned.
  void commit_and_report(std::vector<Op*>& batch, std::vector<Op*>& deferred);
  // Wakes each caller of `batch` after the commit that holds its change.
  void report(std::vector<Op*>& batch);
  // Finishes the commits handed over whose sync has returned, oldest
  // first, waiting for their syncs until no more than `keep` are left (the
  // caller holds `lock` on `batch_mutex_`).
  void finish_synced(std::unique_lock<std::mutex>& lock, std::size_t keep);
  // Makes the index changes of `done` and reports its changes, or fails
  // them when its sync failed.
  void finish(std::unique_ptr<Unsynced> done);
  // The sync thread: makes the commits handed over durable, each sync
  // carrying all that wait.
  void sync_loop();
  // The changes themselves, shared by the waiting and the `_async` forms.
  struct OpFailure;
  using OpResult = common::Result<void, OpFailure>;
  static OpFailure store_failure(const lumo::StoreError& error);
  // `encoded`: the record's stored form made beforehand, or none.
  // `release`: the record's content, emptied once it is safely in its page.
  static OpResult apply_save(Batch& batch, const QueuedMessage& record, const std::string& key,
                             const lumo::Bytes* encoded, std::string* release);
  static OpResult apply_modify_fields(Batch& batch, const common::Uuid& id, const std::string& key,
                                      const Change& change);
  OpResult apply_claim(Batch& batch, common::UtcTime now, std::optional<QueuedMessage>& result,
                       const Admission* admit_large);
  // Whether a claim can find anything: an idle poll touches no transaction.
  common::Result<bool, QueueError> anything_due(common::UtcTime now);
  // After a failed write: if the handle now refuses writes, marks the
  // storage unavailable and wakes the recovery thread.
  void check_health(lumo::DatabaseHandle& db, const std::string& cause);
  // Applies the index changes of a batch in their order, notes the records
  // it claimed and the commit the index now describes, and lets go of the
  // claims that the changes of `releasing` end.
  void apply_actions(std::vector<detail::IndexAction>& actions, const std::set<common::Uuid>* claimed,
                     std::optional<std::uint64_t> commit_id, const std::vector<Op*>* releasing = nullptr);
  // Logs a record that cannot be read, once for each key.
  void report_damage(const std::string& key, const std::string& error);
  // Takes the snapshot away from every open page reader, so that none keeps
  // the old handle's file locked, and tells each that asked with `cause`.
  void end_readers(const QueueError& cause);
  void recovery_loop();
  std::shared_ptr<lumo::DatabaseHandle> database() const;
  QueueError unavailable_error() const;

  // The state below is what `QueueStorage` hides; the order in which its
  // locks are taken is written in zendra/queue/storage.hpp.

  std::filesystem::path path_;
  StorageOptions options_;
  std::shared_ptr<common::Clock> clock_;

  // The open database; empty while it is being opened again.
  mutable std::mutex db_mutex_;
  std::shared_ptr<lumo::DatabaseHandle> db_;

  // Held by the committer while it runs a batch, and by a reopen.
  std::mutex writer_;
  // The index, and the records claimed by workers and not yet released.
  struct Indexed {
    std::unique_ptr<detail::QueueIndex> index;
    std::set<common::Uuid> claimed;
    // The commit the index describes.
    std::uint64_t commit_id = 0;
    // Damaged keys already logged.
    std::set<std::string> reported;
    // The large records and their stored sizes: a worker's claim and the
    // API's reads charge them before they read the record.
    std::map<common::Uuid, std::size_t> large;
  };
  common::PoisonableMutex<Indexed> index_;

  // The pipeline of changes waiting for the committer.
  std::mutex batch_mutex_;
  std::condition_variable batch_cv_;
  std::deque<Op*> waiting_;
  bool committer_stopping_ = false;
  // Set by `release` on the committer, which alone reads it.
  bool deleted_by_committer_ = false;
  std::thread committer_;
  // Commits handed to the sync thread and not yet finished, oldest first
  // (under `batch_mutex_`), and the records they changed (the committer's
  // alone): a claim passes over those until their index changes are made,
  // so that no claim's index change comes before theirs.
  std::deque<std::unique_ptr<Unsynced>> unsynced_;
  std::map<common::Uuid, int> unsynced_ids_;
  std::condition_variable sync_cv_;
  bool syncer_stopping_ = false;
  // Under `batch_mutex_`: whether the committer waits for changes, so that
  // a change handed in wakes it only then (while it runs a batch, or waits
  // for a sync, it looks at the waiting changes anyway before it waits
  // for more).
  bool committer_waits_ = false;
  std::thread syncer_;

  // Recovery state, under `recovery_mutex_`.
  mutable std::mutex recovery_mutex_;
  std::condition_variable recovery_cv_;
  bool failed_ = false;
  bool stopping_ = false;
  std::string failure_;
  std::atomic<bool> available_{true};
  // The pause before the next reopen, and whether a durable commit has
  // succeeded since the last reopen.
  std::chrono::milliseconds reopen_delay_{0};
  std::atomic<bool> settled_{true};
  std::size_t requeued_at_open_ = 0;
  std::thread recovery_;

  // The page readers that hold a snapshot (each registered once it has
  // one, and taken out when it is destroyed or ended).
  std::mutex readers_mutex_;
  std::set<MessagePageReader::Impl*> readers_;
};

}  // namespace detail

// The three files name these without their namespace.
using detail::decode_error;
using detail::engine;
using detail::engine_error;
using detail::kStorageLogTarget;
using detail::messages_spec;
using detail::poisoned;
using detail::StorageCore;

// How one change failed. `usable`: the change wrote nothing and the
// transaction is sound, so the other changes of its batch go on in it.
struct detail::StorageCore::OpFailure {
  QueueError error;
  bool usable = true;
};

// One write transaction shared by the changes of a batch. It holds the
// table open while the changes are applied; the committer closes it before
// the transaction commits or is thrown away.
struct detail::StorageCore::Batch {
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
struct detail::StorageCore::Op {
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
struct detail::StorageCore::Committed {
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
struct detail::StorageCore::Unsynced {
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

// A page of the list and the snapshot its records are read from. The
// table is declared after the transaction it belongs to, so it goes first.
// `mutex` guards the snapshot, `ended` and `on_ended`: the storage ends a
// reader from its recovery thread while its owner may be reading.
struct MessagePageReader::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (!registered) return;
    std::lock_guard lock(core->readers_mutex_);
    core->readers_.erase(this);
  }

  StorageCore* core = nullptr;  // for the damage report and the register
  bool registered = false;      // in `core->readers_` (set once)
  std::mutex mutex;
  std::optional<lumo::ReadTransaction> txn;
  std::optional<lumo::SnapshotTable> table;
  std::optional<QueueError> ended;  // why the snapshot was taken away
  MessagePageReader::Ended on_ended;
  std::vector<common::Uuid> ids;
  std::vector<std::size_t> large;  // the stored size of each large record, else 0
  std::uint64_t total = 0;
};

// A database opened and indexed, not yet in use.
struct detail::StorageCore::Opened {
  std::shared_ptr<lumo::DatabaseHandle> db;
  std::unique_ptr<detail::QueueIndex> index;
  std::map<common::Uuid, std::size_t> large;
  std::uint64_t commit_id = 0;
  std::size_t requeued = 0;
};

}  // namespace zendra
