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
// report on the committer thread.
//
// The committer, the sync thread, the recovery thread and their locks live
// behind this interface (src/queue/storage_internal.hpp). Lock order: the
// writer lock (held by the committer while it runs a batch, or by a
// reopen), then the engine's writer slot, then the index's lock, then the
// lock of the database handle. The lock of the changes waiting for the
// committer and the lock of the recovery state come last: no other lock is
// taken while either is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "lumo/db.hpp"
#include "zendra/config.hpp"
#include "zendra/queue/record.hpp"

namespace zendra {

namespace detail {
class StorageCore;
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

// One page of the list whose records are read one at a time, when the
// caller asks for each: the API writes each record as it reads it, so that
// it holds one record of the page at a time, not the page. The page is
// chosen as `QueueStorage::list` chooses it, and its records are read from a
// snapshot of the commit it was chosen in, which the reader holds until it
// is destroyed. It must not outlive the storage that made it.
//
// Thread-safety: one caller at a time, from any thread.
class MessagePageReader {
 public:
  MessagePageReader(MessagePageReader&&) noexcept;
  MessagePageReader& operator=(MessagePageReader&&) noexcept;
  ~MessagePageReader();

  // The number of matches in the whole table.
  std::uint64_t total() const;
  // The number of records on the page.
  std::size_t size() const;
  // The stored size of the page's record `i` when it is a large record
  // (zendra/memory.hpp), from the index; 0 for a smaller one. It is what a
  // reader charges before it reads the record.
  std::size_t large_size(std::size_t i) const;
  // The page's record `i` as the snapshot holds it; none when its value
  // does not decode or its page is damaged (it is left out, and logged
  // once). Fails when the engine cannot read it otherwise.
  common::Result<std::optional<QueuedMessage>, QueueError> read(std::size_t i) const;

  struct Impl;

 private:
  friend class detail::StorageCore;
  explicit MessagePageReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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
  // match once while nothing changes. A stored value that does not decode,
  // or a damaged page, is left out (and logged once) instead of failing the
  // list; any other failure to read a record fails it.
  common::Result<MessagePage, QueueError> list(std::optional<MessageState> filter, std::uint64_t limit,
                                               std::uint64_t offset);
  // The same page, its records not yet read: `list` reads them all at once.
  common::Result<MessagePageReader, QueueError> read_page(std::optional<MessageState> filter, std::uint64_t limit,
                                                          std::uint64_t offset);
  // The stored size of the record with this id when it is a large record,
  // from the index; 0 for a smaller one or an id that no record has. A
  // reader charges it before it reads the record.
  std::size_t large_size(const common::Uuid& id);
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

  // Makes the records of deliveries that a stop abandoned Pending again,
  // all in one write transaction, as an open does with the records it finds
  // Processing: each that is still Processing becomes Pending (stamped by
  // the clock; attempts, last error and retry time as they were) and its
  // claim ends. A record in another state (cancelled or retried during the
  // delivery), an id that no record has, and a value that does not decode
  // are left as they are. Completes, on the committer thread, with the
  // number of records made Pending.
  void return_to_pending_async(std::vector<common::Uuid> ids, Completion<std::size_t> done);

  // Hands back, once, the count the open took: the number of Processing
  // records it returned to Pending, which a delivery of an earlier run held
  // when that run ended before storing the outcome. It changes no record
  // (the open has already returned them) and answers 0 afterwards, so the
  // caller that logs it logs each open's count once. A reopen after a
  // failure logs its own count and leaves this one alone. The count is not
  // guarded: it is for the one that opened the storage, before sharing it.
  common::Result<std::size_t, QueueError> take_requeued_at_open();

  const std::filesystem::path& path() const;
  common::Clock& clock() const;

 private:
  // The storage's tests read what the index describes.
  friend class QueueStorageTestPeer;
  // The database, its index and the threads that change them
  // (src/queue/storage_internal.hpp). The last handle of a storage may be
  // let go on the committer thread itself, inside a completion: the core is
  // then deleted by the committer once it has left its loop.
  struct CoreRelease {
    void operator()(detail::StorageCore* core) const;
  };

  explicit QueueStorage(std::unique_ptr<detail::StorageCore, CoreRelease> core);

  std::unique_ptr<detail::StorageCore, CoreRelease> core_;
};

}  // namespace zendra
