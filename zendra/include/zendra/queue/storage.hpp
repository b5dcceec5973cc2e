// The queue's adapter to the storage engine.
//
// `QueueStorage` owns the broker's one database file, "queue.lumo" in the
// data folder, and the one table in it, "messages": keys are record ids as
// 36-character lower-case hyphenated text, values are records in their
// stored binary form (zendra/queue/record.hpp). Look-ups and lists are read
// transactions, which never wait for the writer. Engine, file and decode
// failures become `QueueError`s here and nowhere else.
//
// Shared commits. Every change (a save, a change of one record, a claim) is
// handed to one pipeline: a committer thread of the storage runs a write
// transaction with every change that waits, up to a bound, and commits them
// once; changes that arrive while it commits wait for the next round.
// Each caller returns only after the commit that holds its change has
// returned, and a failed commit fails every change in it. A change that
// fails on its own (an id that no record has, a value that does not decode
// or is too large) fails alone; the others still commit. A lone change
// commits at once. Claims (Pending or Retrying to Processing) need no sync
// of their own: a batch holding only claims commits without sync, and the
// next durable commit carries it; a record found Processing at open goes
// back to Pending, so a lost claim only means a second delivery.
//
// Beside the table the storage keeps an in-memory index of every record's
// state, priority, creation and due time (src/queue/index.hpp). It is built
// by one scan when the file opens and changed only after each commit has
// returned, so choosing the next record, counting records by state and
// choosing a page of the list never decode the table. The file format does
// not change.
//
// Recovery. After an I/O failure the engine refuses every write until the
// database is opened again. The storage then closes it and opens it again
// (the open repairs the file as after a crash) on a thread of its own, with
// a back-off that doubles up to a bound, logging at error level why and when
// it tries next. Meanwhile every change fails at once, claims find nothing
// (so workers pause), and `check_readable` fails; once the database is open
// again everything resumes by itself. Records that a worker still holds are
// not handed out again; records left Processing by a delivery whose outcome
// could not be stored go back to Pending.
//
// Thread-safety: every operation may be called from any thread, and from
// many at once. Operations block their thread (a change waits for its
// commit), so callers on the asynchronous runtime run them on its blocking
// pool, or use the `_async` forms of the changes, which return at once and
// report on the committer thread. Lock order: `writer_` (held by the
// committer while it runs a batch, or by a reopen), then the engine's writer
// slot, then `index_`, then `db_mutex_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
struct IndexAction;
}  // namespace detail

enum class QueueErrorKind : std::uint8_t {
  Io,           // the data folder or the database file
  Storage,      // the storage engine
  Decode,       // a stored value that is not a record
  NotFound,     // "Message {id} not found"
  Internal,     // the index's lock was poisoned by a broken invariant
  Unavailable,  // the database failed and is being opened again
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
// How the storage opens its database and recovers from a failed one.
struct StorageOptions {
  std::shared_ptr<common::Clock> clock = common::system_clock();
  // Opens the database at the given path; the engine's file open unless a
  // test supplies another backend. Called again by each reopen.
  std::function<common::Result<lumo::DatabaseHandle, lumo::OpenError>(const std::filesystem::path&)> open_database;
  // The first pause before a reopen, doubled after every failed attempt up
  // to `max_reopen_delay`.
  std::chrono::milliseconds min_reopen_delay{250};
  std::chrono::milliseconds max_reopen_delay{10000};
  // Most changes in one shared commit, and most bytes of record values.
  std::size_t max_batch_changes = 256;
  std::size_t max_batch_bytes = 16u << 20;
};

class QueueStorage {
 public:
  // Opens (creating when missing) "queue.lumo" in `data_dir`, or, when it is
  // absent, in the private folder "zendra" of the system's temporary folder
  // (0700; refused when it is a symbolic link or belongs to another user).
  // The file is 0600; an existing file of length 0 is made a new database
  // with a warning naming it. Creates the table "messages" and builds the
  // index.
  static common::Result<std::shared_ptr<QueueStorage>, QueueError> open(const LumoConfig& config,
                                                                        StorageOptions options);
  static common::Result<std::shared_ptr<QueueStorage>, QueueError> open(
      const LumoConfig& config, std::shared_ptr<common::Clock> clock = common::system_clock()) {
    StorageOptions options;
    options.clock = std::move(clock);
    return open(config, std::move(options));
  }

  ~QueueStorage();
  QueueStorage(const QueueStorage&) = delete;
  QueueStorage& operator=(const QueueStorage&) = delete;

  // Inserts or replaces the whole record; durable when it returns.
  common::Result<void, QueueError> save(const QueuedMessage& record);
  // Called once with the outcome of an `_async` change, on the committer
  // thread, after the commit that holds the change has returned (or the
  // change failed). It must not block: it hands the outcome on.
  template <typename T>
  using Completion = std::function<void(common::Result<T, QueueError>)>;
  // As `save`, without waiting.
  void save_async(QueuedMessage record, Completion<void> done);

  // The record with this id as last committed, or none.
  common::Result<std::optional<QueuedMessage>, QueueError> get(const common::Uuid& id);
  // Sets the state and `updated_at`; "Message {id} not found" when no record
  // has the id. `releases_claim`: a worker reports the outcome of a record
  // it claimed, which may be handed out again afterwards.
  common::Result<void, QueueError> update_state(const common::Uuid& id, MessageState state,
                                                bool releases_claim = false);
  // The matches of `filter` (all when absent), newest first by `created_at`
  // and, among equal times, in key order; `offset` matches skipped, at most
  // `limit` kept; and the number of matches. The page is chosen from the
  // index and only its records are read, in a snapshot that shows the same
  // commit as the index, so consecutive pages are disjoint and cover every
  // match once while nothing changes. A stored value that does not decode is
  // left out (and logged once) instead of failing the list.
  common::Result<MessagePage, QueueError> list(std::optional<MessageState> filter, std::uint64_t limit,
                                               std::uint64_t offset);
  // From the index; a stored value that does not decode counts in no state.
  common::Result<QueueStats, QueueError> count_by_state();
  // What the engine's page cache holds (the memory benchmark prints it);
  // nothing while the database is being opened again.
  lumo::CacheUse cache_use() const;
  // Whether the queue can be read and written: fails while the database is
  // being opened again, else begins a read transaction and opens "messages".
  common::Result<void, QueueError> check_readable();
  // How many changes wait for the committer's next round.
  std::size_t waiting_changes();
  // False from a failure of the database until it has been opened again.
  bool available() const;

  // What the queue builds its operations on.

  // Reads the record, lets `change` alter it and stores it, all in one write
  // transaction; returns the stored record. "Message {id} not found" when no
  // record has the id (nothing is written then).
  // `releases_claim` as for `update_state`.
  using Change = std::function<void(QueuedMessage&)>;
  common::Result<QueuedMessage, QueueError> modify(const common::Uuid& id, const Change& change,
                                                   bool releases_claim = false);
  // As `modify`, for a change of the fields other than the content: the
  // record `change` sees has an empty content, and the stored content is
  // kept as it is without being decoded or copied again.
  common::Result<void, QueueError> modify_fields(const common::Uuid& id, const Change& change,
                                                 bool releases_claim = false);
  // As `modify_fields`, without waiting; `change` runs on the committer.
  void modify_fields_async(const common::Uuid& id, Change change, bool releases_claim, Completion<void> done);

  // Marks the best record due at `now` Processing (stamped by the clock) in
  // one write transaction and returns it; none, with nothing written, when
  // no record is due. Pending records and Retrying records whose retry time
  // is not after `now` are due; the best is the highest priority, then the
  // earliest created, then the first in key order. A record claimed and not
  // yet released (`releases_claim`) is not handed out again. While the
  // database is being opened again nothing is due.
  common::Result<std::optional<QueuedMessage>, QueueError> claim_next_due(common::UtcTime now);
  // As `claim_next_due`, without waiting. An idle poll completes at once,
  // on the calling thread.
  //
  // `admit_large`, when given, is asked on the committer before a large
  // record (a stored value of `kLargeMessage` bytes or more,
  // zendra/memory.hpp) is claimed, with the size of its stored value; when
  // it answers false the record is left for a later claim and the next
  // candidate is tried. It must not block.
  using Admission = std::function<bool(std::size_t stored_bytes)>;
  void claim_next_due_async(common::UtcTime now, Completion<std::optional<QueuedMessage>> done,
                            Admission admit_large = nullptr);

  // The number of Processing records the open returned to Pending (once;
  // 0 afterwards). They were handed to a delivery of an earlier run that
  // ended before storing its outcome.
  common::Result<std::size_t, QueueError> requeue_processing();

  const std::filesystem::path& path() const { return path_; }
  common::Clock& clock() const { return *clock_; }

 private:
  // The storage's tests read what the index describes.
  friend class QueueStorageTestPeer;

  // Defined in src/queue/storage_internal.hpp.
  struct Op;
  struct Batch;
  struct Committed;
  struct Opened;
  struct Unsynced;

  QueueStorage(std::filesystem::path path, StorageOptions options);
  // The deleter of the handles `open` returns. The last holder may let go
  // inside a completion, on the committer itself, whose round still uses the
  // storage: it is then deleted by the committer once that has left its
  // loop.
  static void release(QueueStorage* storage);

  // Opens the database, creates the table, builds a fresh index and returns
  // Processing records that no worker holds to Pending; the handle and the
  // index, not yet in use.
  common::Result<Opened, QueueError> open_database();
  // Makes the index of a freshly opened database the one the queue uses,
  // logging each damaged record once.
  common::Result<void, QueueError> adopt_index(Opened& opened);
  // Indexes every record of the table that can be read; damaged values and
  // unreadable pages are noted as damage.
  // Large records that can still be delivered go into `large` with the
  // size of their stored value.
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
  // it claimed and the commit the index now describes.
  void apply_actions(std::vector<detail::IndexAction>& actions, const std::set<common::Uuid>* claimed,
                     std::optional<std::uint64_t> commit_id);
  void recovery_loop();
  std::shared_ptr<lumo::DatabaseHandle> database() const;
  QueueError unavailable_error() const;

  std::filesystem::path path_;
  StorageOptions options_;
  std::shared_ptr<common::Clock> clock_;

  // The open database; empty while it is being opened again.
  mutable std::mutex db_mutex_;
  std::shared_ptr<lumo::DatabaseHandle> db_;

  std::mutex writer_;
  // The index, and the records claimed by workers and not yet released.
  struct Indexed {
    std::unique_ptr<detail::QueueIndex> index;
    std::set<common::Uuid> claimed;
    // The commit the index describes.
    std::uint64_t commit_id = 0;
    // Damaged keys already logged.
    std::set<std::string> reported;
    // Large records that can still be delivered, and their stored sizes.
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
};

}  // namespace zendra
