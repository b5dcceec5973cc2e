#include "zendra/queue/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/hand_off.hpp"
#include "common/invariant.hpp"
#include "common/log.hpp"
#include "index.hpp"
#include "platform/dirs.hpp"

namespace zendra {

namespace {

constexpr const char* kTarget = "zendra::queue::storage";

// A record value this large has a write transaction of its own.
constexpr std::size_t kLargeRecord = kLargeRecordBytes;

const lumo::TableSpec& messages_spec() {
  static const lumo::TableSpec spec = lumo::TableSpec::text_to_bytes(kMessagesTable);
  return spec;
}

template <typename E>
QueueError engine_error(const E& error) {
  return QueueError{QueueErrorKind::Storage, error.text()};
}

QueueError decode_error(const RecordError& error) { return QueueError{QueueErrorKind::Decode, error.text()}; }

QueueError poisoned() { return QueueError{QueueErrorKind::Internal, "Queue index lock poisoned"}; }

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

common::Result<std::filesystem::path, QueueError> data_folder(const LumoConfig& config) {
  if (!config.data_dir) {
    // The shared temporary folder is writable by every local user: our folder
    // there must be our own real folder, or another user could read or
    // replace the queue.
    auto dir = platform::private_temp_dir("zendra");
    if (!dir) return common::unexpected(QueueError{QueueErrorKind::Io, dir.error().text()});
    return std::move(dir).value();
  }
  auto made = platform::create_private_dirs(*config.data_dir);
  if (!made) return common::unexpected(QueueError{QueueErrorKind::Io, made.error().text()});
  return *config.data_dir;
}

// A due candidate: Pending, or Retrying with a retry time not after `now`.
// A record a worker may still be handed.
bool deliverable(MessageState state) {
  return state == MessageState::Pending || state == MessageState::Retrying || state == MessageState::Processing;
}

bool is_due(const QueuedMessage& record, common::UtcTime now) {
  if (record.state == MessageState::Pending) return true;
  return record.state == MessageState::Retrying && record.next_retry && *record.next_retry <= now;
}

// What the index needs of a record: every field but the content, so that a
// large record is not copied for it.
QueuedMessage index_fields(const QueuedMessage& record) {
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

std::string rfc3339(common::UtcTime time) { return format_record_time(time); }

}  // namespace

namespace detail {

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

// How one change failed. `usable`: the change wrote nothing and the
// transaction is sound, so the other changes of its batch go on in it.
struct QueueStorage::OpFailure {
  QueueError error;
  bool usable = true;
};

QueueStorage::OpFailure QueueStorage::store_failure(const lumo::StoreError& error) {
  // A value too large is refused before anything is written, and a read
  // that meets a damaged page changes nothing.
  bool usable = error.is<lumo::StoreError::ValueTooLarge>() || error.is<lumo::StoreError::Corrupted>();
  return OpFailure{engine_error(error), usable};
}

QueueError QueueError::not_found(const common::Uuid& id) {
  return QueueError{QueueErrorKind::NotFound, fmt::format("Message {} not found", id.to_string())};
}

// One write transaction shared by the changes of a batch.
struct QueueStorage::Batch {
  lumo::WritableTable& table;
  std::vector<detail::IndexAction> actions;
  // Records claimed by this batch, and candidates it found not due.
  std::set<common::Uuid> claimed;
  std::set<common::Uuid> skipped;
  // Records written by this batch, and the bytes of their values.
  std::set<common::Uuid> touched;
  bool wrote = false;
  std::size_t written = 0;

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
  bool ends_here() const { return written >= kLargeRecord; }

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
    action.record = index_fields(record);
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

namespace {

// The outcome of a finished `_async` change; a broken invariant inside it
// is reported as an internal error, since no caller waits to rethrow it.
common::Result<void, QueueError> outcome_of(const std::optional<QueueError>& error, const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& thrown) {
      return common::unexpected(QueueError{QueueErrorKind::Internal, thrown.what()});
    } catch (...) {
      return common::unexpected(QueueError{QueueErrorKind::Internal, "Queue change failed"});
    }
  }
  if (error) return common::unexpected(*error);
  return {};
}

}  // namespace

// A database opened and indexed, not yet in use.
struct QueueStorage::Opened {
  std::shared_ptr<lumo::DatabaseHandle> db;
  std::unique_ptr<detail::QueueIndex> index;
  std::map<common::Uuid, std::size_t> large;
  std::uint64_t commit_id = 0;
  std::size_t requeued = 0;
};

QueueStorage::QueueStorage(std::filesystem::path path, StorageOptions options)
    : path_(std::move(path)), options_(std::move(options)), clock_(options_.clock) {
  if (!options_.open_database) {
    options_.open_database = [](const std::filesystem::path& p) { return lumo::DatabaseHandle::open_file(p); };
  }
}

QueueStorage::~QueueStorage() {
  {
    std::lock_guard lock(batch_mutex_);
    committer_stopping_ = true;
  }
  batch_cv_.notify_all();
  if (committer_.joinable()) {
    // Deleted by the committer after its loop (see `release`).
    if (committer_.get_id() == std::this_thread::get_id()) {
      committer_.detach();
    } else {
      committer_.join();
    }
  }
  {
    std::lock_guard lock(batch_mutex_);
    syncer_stopping_ = true;
  }
  sync_cv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  {
    std::lock_guard lock(recovery_mutex_);
    stopping_ = true;
  }
  recovery_cv_.notify_all();
  if (recovery_.joinable()) recovery_.join();
}

void QueueStorage::release(QueueStorage* storage) {
  if (storage->committer_.joinable() && storage->committer_.get_id() == std::this_thread::get_id()) {
    // No one else holds the storage any more, so nothing but the committer
    // reads these; it may hold `batch_mutex_` right now.
    storage->committer_stopping_ = true;
    storage->deleted_by_committer_ = true;
    return;
  }
  delete storage;
}

common::Result<std::shared_ptr<QueueStorage>, QueueError> QueueStorage::open(const LumoConfig& config,
                                                                             StorageOptions options) {
  ZENDRA_TRY_ASSIGN(auto folder, data_folder(config));
  auto path = folder / kQueueFileName;
  common::log::info(kTarget, "Initializing queue storage",
                    {{"path", path.string()}, {"cache_size", static_cast<std::uint64_t>(config.cache_size)}});
  std::error_code size_error;
  if (std::filesystem::is_regular_file(path, size_error) && std::filesystem::file_size(path, size_error) == 0 &&
      !size_error) {
    // An empty file holds no records, but it may be what is left of a queue
    // that something truncated: say so rather than start afresh silently.
    common::log::warn(kTarget, "Queue database file is empty; creating a new database", {{"path", path.string()}});
  }
  std::shared_ptr<QueueStorage> storage(new QueueStorage(path, std::move(options)), &QueueStorage::release);
  ZENDRA_TRY_ASSIGN(auto opened, storage->open_database());
  // A file made by an older build may be readable by others; the queue holds
  // patient data, so it is narrowed to the owner.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);
  ZENDRA_TRY(storage->adopt_index(opened));
  storage->db_ = std::move(opened.db);
  storage->requeued_at_open_ = opened.requeued;
  storage->recovery_ = std::thread([raw = storage.get()] { raw->recovery_loop(); });
  storage->syncer_ = std::thread([raw = storage.get()] { raw->sync_loop(); });
  storage->committer_ = std::thread([raw = storage.get()] {
    raw->commit_loop();
    if (raw->deleted_by_committer_) delete raw;
  });
  return storage;
}

namespace {

__extension__ typedef unsigned __int128 KeyNumber;
constexpr KeyNumber kLastKey = ~KeyNumber{0};

// Record keys are id texts, whose order is the order of the ids' 128 bits.
std::optional<KeyNumber> number_of_key(std::string_view key) {
  auto id = common::Uuid::parse(key);
  if (!id || key.size() != 36) return std::nullopt;
  KeyNumber value = 0;
  for (auto b : id->bytes()) value = (value << 8) | b;
  return value;
}

std::string key_of_number(KeyNumber value) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return common::Uuid(bytes).to_string();
}

bool is_corrupted(const lumo::StoreError& error) { return error.is<lumo::StoreError::Corrupted>(); }

}  // namespace

common::Result<void, QueueError> QueueStorage::index_table(const lumo::SnapshotTable& table, detail::QueueIndex& index,
                                                           std::map<common::Uuid, std::size_t>& large) {
  // A page that fails its checksum makes every walk that meets it fail: a
  // walk's first and last page are read when it begins, every other page
  // when the walk reaches it. Its records cannot be read, so none of them is
  // indexed (nor ever delivered). The damaged stretch of keys is found by
  // point look-ups, which read only the page a key lies in, with a binary
  // search over the key space (record keys are id texts, whose order is the
  // order of the ids' 128 bits); the walk then goes on around it.
  auto readable = [&](KeyNumber at) -> common::Result<bool, QueueError> {
    auto found = table.get(key_of_number(at));
    if (found) return true;
    if (is_corrupted(found.error())) return false;
    return common::unexpected(engine_error(found.error()));
  };
  // The first key in [low, high] at which `test` becomes `wanted` (high
  // when it never does before).
  auto boundary = [&](const auto& test, KeyNumber low, KeyNumber high,
                      bool wanted) -> common::Result<KeyNumber, QueueError> {
    while (low < high) {
      KeyNumber mid = low + (high - low) / 2;
      ZENDRA_TRY_ASSIGN(bool ok, test(mid));
      if (ok == wanted) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return low;
  };

  // The walk ends before a damaged stretch at the very end of the key space.
  std::optional<KeyNumber> limit;
  ZENDRA_TRY_ASSIGN(bool last_readable, readable(kLastKey));
  if (!last_readable) {
    ZENDRA_TRY_ASSIGN(bool first_readable, readable(0));
    if (!first_readable) {
      // Nothing before it reads either: treat the whole table as one stretch.
      ZENDRA_TRY_ASSIGN(auto any, boundary(readable, 0, kLastKey, true));
      if (any == kLastKey) {
        index.put_damaged("every key", "no page of the table can be read");
        return {};
      }
    }
    // The walk ends at the last key that reads, before the trailing damage.
    KeyNumber low = 0, high = kLastKey;
    while (low < high) {
      KeyNumber mid = low + (high - low) / 2 + 1;
      ZENDRA_TRY_ASSIGN(bool ok, readable(mid));
      if (ok) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    limit = low;
    index.put_damaged("after " + key_of_number(*limit) + " to the end", "a page of the table fails its checksum");
  }

  KeyNumber position = 0;
  for (;;) {
    std::optional<std::string> last;
    std::optional<lumo::StoreError> damage;
    const std::string from = key_of_number(position);
    const std::string until = limit ? key_of_number(*limit) : std::string();
    auto iter = limit ? table.iter_from(from, std::string_view(until)) : table.iter_from(from);
    if (!iter) {
      if (!is_corrupted(iter.error())) return common::unexpected(engine_error(iter.error()));
      damage = iter.error();
    }
    while (!damage) {
      auto entry = iter->next();
      if (!entry) {
        if (!is_corrupted(entry.error())) return common::unexpected(engine_error(entry.error()));
        damage = entry.error();
        break;
      }
      if (!*entry) return {};
      std::string key(lumo::text_of((*entry)->key));
      auto record = QueuedMessage::from_stored_bytes((*entry)->value);
      if (record) {
        if ((*entry)->value.size() >= kLargeRecord && deliverable(record->state))
          large[record->id] = (*entry)->value.size();
        index.put(*record);
      } else {
        // One damaged value must not keep every other record from delivery:
        // it is left in place, never handed out, and reported.
        index.put_damaged(key, record.error().text());
      }
      last = std::move(key);
    }
    // Skip the damaged stretch after the last key read.
    std::optional<KeyNumber> after = last ? number_of_key(*last) : std::optional<KeyNumber>(position);
    if (!after) {
      index.put_damaged("after " + *last, damage->text());
      return {};
    }
    KeyNumber low = last ? *after + 1 : *after;
    KeyNumber high = limit ? *limit : kLastKey;
    if (low > high || (last && *after == high)) return {};
    // A walk from a key just after the last one read starts in that key's
    // readable page and meets the damage next; the first key from which a
    // walk gets past it is where the walk goes on.
    auto walkable = [&](KeyNumber at) -> common::Result<bool, QueueError> {
      const std::string start = key_of_number(at);
      auto probe = limit ? table.iter_from(start, std::string_view(until)) : table.iter_from(start);
      if (!probe) {
        if (is_corrupted(probe.error())) return false;
        return common::unexpected(engine_error(probe.error()));
      }
      auto first = probe->next();
      if (first) return true;
      if (is_corrupted(first.error())) return false;
      return common::unexpected(engine_error(first.error()));
    };
    ZENDRA_TRY_ASSIGN(auto resume, boundary(walkable, low, high, true));
    if (resume <= position) {
      // No progress can be made (the damage is not one stretch of keys).
      index.put_damaged("from " + key_of_number(low), damage->text());
      return {};
    }
    index.put_damaged("from " + key_of_number(low) + " before " + key_of_number(resume), damage->text());
    if (resume >= high) {
      ZENDRA_TRY_ASSIGN(bool end_walkable, walkable(high));
      if (!end_walkable) return {};
    }
    position = resume;
  }
}

common::Result<void, QueueError> QueueStorage::adopt_index(Opened& opened) {
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  for (const auto& [key, error] : opened.index->damaged()) {
    if ((*guard)->reported.insert(key).second) {
      common::log::error(kTarget, "Stored message does not decode", {{"key", key}, {"error", error}});
    }
  }
  (*guard)->index = std::move(opened.index);
  (*guard)->large = std::move(opened.large);
  (*guard)->commit_id = opened.commit_id;
  return {};
}

common::Result<QueueStorage::Opened, QueueError> QueueStorage::open_database() {
  Opened opened;
  // A broker that was killed a moment ago can still hold the file's lock
  // after it has been reaped, until the kernel has let go of its mapping of
  // the file: a restart waits up to two seconds before calling it taken.
  auto db = [&] {
    for (int attempt = 0;; ++attempt) {
      auto handle = options_.open_database(path_);
      if (handle || attempt == 100 || !handle.error().is<lumo::OpenError::DatabaseAlreadyOpen>()) return handle;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }();
  if (!db) return common::unexpected(engine_error(db.error()));
  opened.db = std::make_shared<lumo::DatabaseHandle>(std::move(db).value());
  {
    ZENDRA_TRY_ASSIGN(auto txn, engine(opened.db->begin_write()));
    {
      ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
      table.release();
    }
    ZENDRA_TRY(engine(txn.commit()));
  }

  auto index = std::make_unique<detail::QueueIndex>();
  {
    ZENDRA_TRY_ASSIGN(auto txn, engine(opened.db->begin_read()));
    opened.commit_id = txn.id();
    ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
    index->begin_bulk(static_cast<std::size_t>(table.len()));
    auto indexed = index_table(table, *index, opened.large);
    index->end_bulk();
    ZENDRA_TRY(indexed);
  }

  // Records left Processing were handed to a delivery that ended without
  // storing its outcome (a crash, a stop, or a failed database); they were
  // acknowledged, so they go back to Pending. Those a worker of this process
  // still holds are left to it.
  std::set<common::Uuid> held;
  {
    auto guard = index_.lock();
    if (!guard) return common::unexpected(poisoned());
    held = (*guard)->claimed;
  }
  auto processing = index->ids_in_state(MessageState::Processing);
  std::erase_if(processing, [&](const common::Uuid& id) { return held.count(id) != 0; });
  if (!processing.empty()) {
    auto now = clock_->now_utc();
    ZENDRA_TRY_ASSIGN(auto txn, engine(opened.db->begin_write()));
    std::vector<QueuedMessage> changed;
    {
      ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
      for (const auto& id : processing) {
        ZENDRA_TRY_ASSIGN(auto bytes, engine(table.get(id.to_string())));
        if (!bytes) continue;
        auto record = QueuedMessage::from_stored_bytes(*bytes);
        if (!record || record->state != MessageState::Processing) continue;
        record->state = MessageState::Pending;
        record->updated_at = now;
        auto encoded = record->to_stored_bytes();
        ZENDRA_TRY(engine(table.insert(record->key(), lumo::ByteView(encoded))));
        changed.push_back(std::move(record).value());
      }
    }
    auto id = txn.id();
    ZENDRA_TRY(engine(txn.commit()));
    for (const auto& record : changed) index->put(record);
    opened.commit_id = id;
    opened.requeued = changed.size();
  }
  opened.index = std::move(index);
  return opened;
}

std::shared_ptr<lumo::DatabaseHandle> QueueStorage::database() const {
  std::lock_guard lock(db_mutex_);
  return db_;
}

bool QueueStorage::available() const { return available_.load(); }

QueueError QueueStorage::unavailable_error() const {
  std::lock_guard lock(recovery_mutex_);
  return QueueError{QueueErrorKind::Unavailable, "Queue database unavailable: " + failure_};
}

common::Result<void, QueueError> QueueStorage::submit(Op& op) {
  {
    std::unique_lock lock(batch_mutex_);
    waiting_.push_back(&op);
    batch_cv_.notify_one();
    op.wake.wait(lock, [&] { return op.done; });
  }
  // A broken invariant inside this caller's change ends its task.
  if (op.failure) std::rethrow_exception(op.failure);
  if (op.error) return common::unexpected(*op.error);
  return {};
}

void QueueStorage::submit_async(std::unique_ptr<Op> op) {
  {
    std::lock_guard lock(batch_mutex_);
    waiting_.push_back(op.release());
  }
  // Outside the lock, so the committer it wakes does not wait for it.
  batch_cv_.notify_one();
}

void QueueStorage::commit_loop() {
  std::vector<Op*> batch;
  std::vector<Op*> claims;
  std::vector<Op*> deferred;
  std::vector<Op*> claims_deferred;
  std::unique_lock lock(batch_mutex_);
  for (;;) {
    batch_cv_.wait(lock, [&] {
      return committer_stopping_ || !waiting_.empty() || (!unsynced_.empty() && unsynced_.front()->outcome);
    });
    if (!unsynced_.empty() && unsynced_.front()->outcome) {
      finish_synced(lock, unsynced_.size());  // those synced already
      continue;
    }
    // Changes handed in before the stop are still run: their callers wait.
    if (waiting_.empty()) {
      if (unsynced_.empty()) return;
      finish_synced(lock, 0);
      continue;
    }
    // Everything that queued up while the last commit ran, in arrival
    // order, up to the bounds.
    batch.clear();
    claims.clear();
    deferred.clear();
    claims_deferred.clear();
    std::size_t bytes = 0;
    while (!waiting_.empty() && batch.size() < options_.max_batch_changes &&
           (batch.empty() || bytes + waiting_.front()->bytes <= options_.max_batch_bytes)) {
      bytes += waiting_.front()->bytes;
      batch.push_back(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    // Claims need no sync. Beside durable changes they commit first, on
    // their own and without one, so a worker gets its record without
    // waiting for the sync of the others; the durable commit right after
    // carries them. A claim chooses from the index of the last commit, so
    // it finds what it would have found in the shared commit.
    const bool durable = std::any_of(batch.begin(), batch.end(), [](Op* op) { return op->durable; });
    if (durable) {
      for (auto* op : batch) {
        if (!op->durable) claims.push_back(op);
      }
      if (!claims.empty()) std::erase_if(batch, [](Op* op) { return !op->durable; });
    }
    if (!claims.empty()) commit_and_report(claims, claims_deferred);
    commit_and_report(batch, deferred);
    lock.lock();
    waiting_.insert(waiting_.begin(), deferred.begin(), deferred.end());
    waiting_.insert(waiting_.begin(), claims_deferred.begin(), claims_deferred.end());
  }
}

void QueueStorage::commit_and_report(std::vector<Op*>& batch, std::vector<Op*>& deferred) {
  std::unique_ptr<Unsynced> handed;
  try {
    handed = run_batch(batch, deferred);
  } catch (...) {
    // A broken invariant inside one change: that change reports it, the
    // others of the batch fail, and the committer goes on.
    for (auto* op : batch) {
      if (!op->error && !op->failure) op->error = poisoned();
    }
  }
  if (handed) {
    for (const auto& id : handed->touched) ++unsynced_ids_[id];
    std::unique_lock lock(batch_mutex_);
    unsynced_.push_back(std::move(handed));
    sync_cv_.notify_one();
    // The commits before this one are finished once their sync has
    // returned, in order, while the sync of this one follows theirs.
    finish_synced(lock, 1);
    return;
  }
  report(batch);
}

void QueueStorage::finish_synced(std::unique_lock<std::mutex>& lock, std::size_t keep) {
  while (!unsynced_.empty()) {
    if (unsynced_.size() > keep) {
      batch_cv_.wait(lock, [&] { return unsynced_.front()->outcome.has_value(); });
    } else if (!unsynced_.front()->outcome) {
      return;
    }
    std::unique_ptr<Unsynced> done = std::move(unsynced_.front());
    unsynced_.pop_front();
    lock.unlock();
    finish(std::move(done));
    lock.lock();
  }
}

void QueueStorage::finish(std::unique_ptr<Unsynced> done) {
  for (const auto& id : done->touched) {
    if (auto found = unsynced_ids_.find(id); found != unsynced_ids_.end() && --found->second == 0)
      unsynced_ids_.erase(found);
  }
  const std::optional<std::string>& failure = *done->outcome;
  if (!failure) {
    apply_actions(done->actions, &done->claimed, done->commit_id);
    if (!settled_.load()) settled_ = true;
  } else {
    // Not durable: none of its changes is reported stored, and the handle
    // now refuses writes.
    const QueueError error{QueueErrorKind::Storage, *failure};
    for (auto* op : done->applied) op->error = error;
    // A handle already replaced by a reopen says nothing of the new one.
    if (database() == done->db) check_health(*done->db, error.message);
  }
  if (auto guard = index_.lock()) {
    for (auto* op : done->ops) {
      if (op->releases) (*guard)->claimed.erase(*op->releases);
    }
  }
  report(done->ops);
}

void QueueStorage::sync_loop() {
  std::unique_lock lock(batch_mutex_);
  auto waiting = [&] {
    return std::any_of(unsynced_.begin(), unsynced_.end(), [](const auto& c) { return !c->syncing && !c->outcome; });
  };
  for (;;) {
    sync_cv_.wait(lock, [&] { return syncer_stopping_ || waiting(); });
    if (!waiting()) return;
    // One sync carries every commit handed over so far (one per handle:
    // after a reopen, the old handle's commits fail on their own).
    std::vector<Unsynced*> carried;
    std::vector<std::shared_ptr<lumo::DatabaseHandle>> handles;
    for (auto& c : unsynced_) {
      if (c->syncing || c->outcome) continue;
      c->syncing = true;
      carried.push_back(c.get());
      if (std::find(handles.begin(), handles.end(), c->db) == handles.end()) handles.push_back(c->db);
    }
    lock.unlock();
    std::vector<std::optional<std::string>> outcomes;
    for (auto& db : handles) {
      auto synced = db->sync_commits();
      outcomes.push_back(synced ? std::nullopt : std::optional<std::string>(synced.error().text()));
    }
    lock.lock();
    for (auto* c : carried) {
      const auto at = std::find(handles.begin(), handles.end(), c->db) - handles.begin();
      c->outcome = outcomes[static_cast<std::size_t>(at)];
      c->syncing = false;
    }
    batch_cv_.notify_all();
    // The last share of a handle closes it: not under the lock.
    lock.unlock();
    handles.clear();
    lock.lock();
  }
}

void QueueStorage::report(std::vector<Op*>& batch) {
  // Each caller is woken alone, after the commit that holds its change.
  // Reporters that hand on to an event loop do it in one hand-off for the
  // whole batch, so waking them costs this thread little.
  {
    common::HandOffBatch hand_off;
    for (auto*& op : batch) {
      if (!op->finished) continue;
      std::unique_ptr<Op> owned(std::exchange(op, nullptr));
      owned->finished(*owned);
    }
  }
  std::lock_guard lock(batch_mutex_);
  for (auto* op : batch) {
    if (!op) continue;
    op->done = true;
    op->wake.notify_one();
  }
}

std::unique_ptr<QueueStorage::Unsynced> QueueStorage::run_batch(std::vector<Op*>& batch, std::vector<Op*>& deferred) {
  std::lock_guard writer(writer_);
  auto release_claims = [&] {
    auto guard = index_.lock();
    if (!guard) return;
    for (auto* op : batch) {
      if (op->releases) (*guard)->claimed.erase(*op->releases);
    }
  };
  auto fail_all = [&](const std::vector<Op*>& ops, const QueueError& error) {
    for (auto* op : ops) {
      if (!op->error) op->error = error;
    }
  };

  auto db = available() ? database() : nullptr;
  if (!db) {
    fail_all(batch, unavailable_error());
    release_claims();
    return nullptr;
  }

  std::vector<Op*> live = batch;
  while (!live.empty()) {
    for (auto* op : live) op->error.reset();
    auto txn = db->begin_write();
    if (!txn) {
      auto error = engine_error(txn.error());
      fail_all(live, error);
      release_claims();
      check_health(*db, error.message);
      return nullptr;
    }
    std::optional<Batch> state;
    bool restart = false;
    {
      auto table = txn->open_table(messages_spec());
      if (!table) {
        fail_all(live, engine_error(table.error()));
        release_claims();
        return nullptr;
      }
      state.emplace(Batch{*table, {}, {}, {}, {}, false});
      for (std::size_t at = 0; at < live.size(); ++at) {
        auto* op = live[at];
        if (at > 0 && state->written >= kLargeRecord) {
          // At most one large record passes at a time: a batch that has
          // written one commits now, and the changes after it go first
          // into the next. Its pages (one large value each) and the stored
          // bytes of another never add up.
          deferred.assign(live.begin() + static_cast<std::ptrdiff_t>(at), live.end());
          live.resize(at);
          std::erase_if(batch, [&](Op* o) { return std::find(deferred.begin(), deferred.end(), o) != deferred.end(); });
          break;
        }
        auto actions = state->actions.size();
        OpResult applied;
        try {
          applied = op->apply(*state);
        } catch (...) {
          op->failure = std::current_exception();
          throw;
        }
        if (applied) continue;
        op->error = applied.error().error;
        if (!applied.error().usable) {
          restart = true;
          break;
        }
        // A failed change leaves no index change behind.
        state->actions.resize(actions);
      }
    }
    if (restart) {
      // The transaction may hold half a change: throw it away and run the
      // other changes again without the one that broke it. A handle that
      // now refuses writes fails them all at the next begin.
      (void)txn->abort();
      std::erase_if(live, [](Op* op) { return op->error.has_value(); });
      continue;
    }

    std::vector<Op*> applied;
    bool durable = false;
    for (auto* op : live) {
      if (op->error) continue;
      applied.push_back(op);
      durable = durable || op->durable;
    }
    if (!state->wrote) {
      // Nothing changed (claims that found nothing due, failed changes): an
      // idle poll commits nothing.
      (void)txn->abort();
    }
    if (state->wrote) {
      const auto commit_id = txn->id();
      // Under load the sync runs beside the next batch: this commit goes
      // without one, and the sync thread makes it durable. A lone change
      // with nothing behind it syncs at once.
      bool apart = false;
      if (durable) {
        std::lock_guard lock(batch_mutex_);
        apart = !unsynced_.empty() || applied.size() > 1 || !waiting_.empty();
      }
      auto committed = durable && !apart ? txn->commit() : txn->commit_without_sync();
      if (!committed) {
        auto error = engine_error(committed.error());
        fail_all(applied, error);
        release_claims();
        check_health(*db, error.message);
        return nullptr;
      }
      if (apart) {
        auto handed = std::make_unique<Unsynced>();
        handed->db = db;
        handed->ops = batch;
        handed->applied = std::move(applied);
        handed->actions = std::move(state->actions);
        handed->claimed = std::move(state->claimed);
        handed->touched = std::move(state->touched);
        for (const auto& action : handed->actions) {
          if (action.kind == detail::IndexAction::Kind::Put) handed->touched.insert(action.record.id);
          if (action.kind == detail::IndexAction::Kind::Erase) handed->touched.insert(action.id);
        }
        return handed;
      }
      apply_actions(state->actions, &state->claimed, commit_id);
      if (durable && !settled_.load()) settled_ = true;
    } else {
      // The corrections that claims found describe the committed table and
      // hold without a commit.
      apply_actions(state->actions, nullptr, std::nullopt);
    }
    release_claims();
    return nullptr;
  }
  release_claims();
  return nullptr;
}

void QueueStorage::apply_actions(std::vector<detail::IndexAction>& actions, const std::set<common::Uuid>* claimed,
                                 std::optional<std::uint64_t> commit_id) {
  auto guard = index_.lock();
  if (!guard) return;
  auto& indexed = *guard;
  // In the same lock as the changes, so a list never sees the one without
  // the other.
  if (commit_id) indexed->commit_id = std::max(indexed->commit_id, *commit_id);
  if (claimed) indexed->claimed.insert(claimed->begin(), claimed->end());
  for (auto& action : actions) {
    switch (action.kind) {
      case detail::IndexAction::Kind::Put:
        indexed->index->put(action.record, action.known_created);
        if (action.stored_size) {
          if (*action.stored_size >= kLargeRecord && deliverable(action.record.state)) {
            indexed->large[action.record.id] = *action.stored_size;
          } else {
            indexed->large.erase(action.record.id);
          }
        }
        // Whoever held the record has let go of it once it left Processing
        // (a worker's outcome, or the API's retry or cancel).
        if (action.record.state != MessageState::Processing) indexed->claimed.erase(action.record.id);
        break;
      case detail::IndexAction::Kind::Erase:
        indexed->index->erase(action.id, *action.known_created);
        indexed->large.erase(action.id);
        break;
      case detail::IndexAction::Kind::Damaged:
        indexed->index->put_damaged(action.key, action.error);
        if (indexed->reported.insert(action.key).second) {
          common::log::error(kTarget, "Stored message does not decode", {{"key", action.key}, {"error", action.error}});
        }
        break;
    }
  }
}

void QueueStorage::check_health(lumo::DatabaseHandle& db, const std::string& cause) {
  // This thread holds `writer_`, so no other write transaction is live: a
  // begin that fails means the handle refuses writes until it is reopened.
  auto probe = db.begin_write();
  if (probe) {
    (void)probe->abort();
    return;
  }
  {
    std::lock_guard lock(recovery_mutex_);
    if (failed_) return;
    failed_ = true;
    failure_ = cause;
    available_ = false;
  }
  recovery_cv_.notify_all();
}

void QueueStorage::recovery_loop() {
  std::unique_lock lock(recovery_mutex_);
  for (;;) {
    recovery_cv_.wait(lock, [&] { return stopping_ || failed_; });
    if (stopping_) return;
    // The pause carries over from the last failure until a commit has
    // succeeded since, so a database that fails again right after each
    // reopen (a disk that is still full) is retried less and less often.
    auto delay = settled_.load() ? options_.min_reopen_delay : reopen_delay_;
    while (failed_ && !stopping_) {
      auto next = clock_->now_utc() + delay;
      common::log::error(kTarget, "Queue database failed; reopening it",
                         {{"error", failure_},
                          {"next_attempt", rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(next))},
                          {"delay_ms", static_cast<std::uint64_t>(delay.count())}});
      if (recovery_cv_.wait_for(lock, delay, [&] { return stopping_; })) return;
      lock.unlock();
      common::Result<void, QueueError> reopened = [&]() -> common::Result<void, QueueError> {
        std::lock_guard writer(writer_);
        {
          // Close the failed handle. A reader that still holds it keeps the
          // file locked, and the open below fails until it lets go.
          std::shared_ptr<lumo::DatabaseHandle> old;
          {
            std::lock_guard db_lock(db_mutex_);
            old = std::move(db_);
          }
        }
        ZENDRA_TRY_ASSIGN(auto opened, open_database());
        ZENDRA_TRY(adopt_index(opened));
        {
          std::lock_guard db_lock(db_mutex_);
          db_ = std::move(opened.db);
        }
        if (opened.requeued > 0) {
          common::log::warn("zendra::queue", "Returned interrupted deliveries to Pending",
                            {{"count", static_cast<std::uint64_t>(opened.requeued)}});
        }
        return {};
      }();
      lock.lock();
      if (reopened) {
        failed_ = false;
        failure_.clear();
        reopen_delay_ = std::min(delay * 2, options_.max_reopen_delay);
        settled_ = false;
        // Said before the storage is offered again, so that whoever sees it
        // available finds the line.
        common::log::info(kTarget, "Queue database reopened", {{"path", path_.string()}});
        available_ = true;
        break;
      }
      failure_ = reopened.error().message;
      delay = std::min(delay * 2, options_.max_reopen_delay);
    }
  }
}

QueueStorage::OpResult QueueStorage::apply_save(Batch& batch, const QueuedMessage& record, const std::string& key,
                                                const lumo::Bytes* encoded, std::string* release) {
  // The index finds a record by its creation time, so a record saved over
  // another needs the time it was indexed under.
  std::optional<common::UtcTime> known;
  {
    auto existing = batch.read_stored(key);
    if (!existing && !existing.error().usable) return common::unexpected(std::move(existing).error());
    if (existing && *existing) known = (*existing)->fields.created_at;
  }
  if (encoded) return batch.write_encoded(record, *encoded, known);
  if (record.content.size() < kLargeRecord) return batch.write(record, known);
  ZENDRA_TRY(batch.write_in_place(record, known));
  // The page holds the message now, and its batch commits without running
  // this change again: the caller's content, when it is given up, goes.
  if (release && batch.ends_here()) *release = std::string();
  return {};
}

common::Result<void, QueueError> QueueStorage::save(const QueuedMessage& record) {
  Op op;
  op.bytes = record.content.size() + record.source.details.size();
  const auto key = record.key();
  op.apply = [&record, &key](Batch& batch) { return apply_save(batch, record, key, nullptr, nullptr); };
  return submit(op);
}

void QueueStorage::save_async(QueuedMessage record, Completion<void> done) {
  auto op = std::make_unique<Op>();
  op->bytes = record.content.size() + record.source.details.size();
  // The change owns the record until it has been reported. A small one is
  // encoded here, on the caller's thread rather than the committer's, and
  // its content let go at once. A large one is encoded by the committer
  // straight into its page, one at a time, and its content let go as soon
  // as it is there: the message is then never held twice but for the
  // moment it is copied into the page.
  struct Saved {
    QueuedMessage record;
    std::string key;
    std::optional<lumo::Bytes> encoded;
  };
  auto saved = std::make_shared<Saved>();
  saved->key = record.key();
  if (record.content.size() < kLargeRecord) {
    saved->encoded = record.to_stored_bytes();
    record.content = std::string();
  }
  saved->record = std::move(record);
  op->apply = [saved](Batch& batch) {
    auto* encoded = saved->encoded ? &*saved->encoded : nullptr;
    return apply_save(batch, saved->record, saved->key, encoded, &saved->record.content);
  };
  op->finished = [done = std::move(done)](Op& op) { done(outcome_of(op.error, op.failure)); };
  submit_async(std::move(op));
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::get(const common::Uuid& id) {
  auto db = database();
  if (!db) return common::unexpected(unavailable_error());
  ZENDRA_TRY_ASSIGN(auto txn, engine(db->begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  if (table.len() == 0) return std::optional<QueuedMessage>{};
  ZENDRA_TRY_ASSIGN(auto bytes, engine(table.get(id.to_string())));
  if (!bytes) return std::optional<QueuedMessage>{};
  auto record = QueuedMessage::from_stored_bytes(*bytes);
  if (!record) return common::unexpected(decode_error(record.error()));
  return std::optional<QueuedMessage>(std::move(record).value());
}

common::Result<QueuedMessage, QueueError> QueueStorage::modify(const common::Uuid& id, const Change& change,
                                                               bool releases_claim) {
  Op op;
  if (releases_claim) op.releases = id;
  QueuedMessage result;
  const auto key = id.to_string();
  op.apply = [&](Batch& batch) -> OpResult {
    auto found = batch.read(key);
    if (!found) return common::unexpected(std::move(found).error());
    if (!*found) return common::unexpected(OpFailure{QueueError::not_found(id), true});
    QueuedMessage record = std::move(**found);
    const auto created = record.created_at;
    change(record);
    ZENDRA_TRY(batch.write(record, created));
    result = std::move(record);
    return {};
  };
  ZENDRA_TRY(submit(op));
  return result;
}

common::Result<void, QueueError> QueueStorage::update_state(const common::Uuid& id, MessageState state,
                                                            bool releases_claim) {
  auto now = clock_->now_utc();
  return modify_fields(
      id,
      [state, now](QueuedMessage& record) {
        record.state = state;
        record.updated_at = now;
      },
      releases_claim);
}

QueueStorage::OpResult QueueStorage::apply_modify_fields(Batch& batch, const common::Uuid& id, const std::string& key,
                                                         const Change& change) {
  auto found = batch.read_stored(key);
  if (!found) return common::unexpected(std::move(found).error());
  if (!*found) return common::unexpected(OpFailure{QueueError::not_found(id), true});
  auto& stored = **found;
  const auto created = stored.fields.created_at;
  change(stored.fields);
  return batch.write_stored(stored, created);
}

common::Result<void, QueueError> QueueStorage::modify_fields(const common::Uuid& id, const Change& change,
                                                             bool releases_claim) {
  Op op;
  if (releases_claim) op.releases = id;
  const auto key = id.to_string();
  op.apply = [&](Batch& batch) { return apply_modify_fields(batch, id, key, change); };
  return submit(op);
}

void QueueStorage::modify_fields_async(const common::Uuid& id, Change change, bool releases_claim,
                                       Completion<void> done) {
  auto op = std::make_unique<Op>();
  if (releases_claim) op->releases = id;
  op->apply = [id, key = id.to_string(), change = std::move(change)](Batch& batch) {
    return apply_modify_fields(batch, id, key, change);
  };
  op->finished = [done = std::move(done)](Op& op) { done(outcome_of(op.error, op.failure)); };
  submit_async(std::move(op));
}

common::Result<bool, QueueError> QueueStorage::anything_due(common::UtcTime now) {
  // While the database is being opened again nothing is due, so workers
  // pause without an error of their own.
  if (!available()) return false;
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  auto& indexed = *guard;
  return indexed->index->best_due(now, [&](const common::Uuid& id) { return indexed->claimed.count(id) != 0; })
      .has_value();
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::claim_next_due(common::UtcTime now) {
  // An idle poll touches no transaction at all.
  ZENDRA_TRY_ASSIGN(bool due, anything_due(now));
  if (!due) return std::optional<QueuedMessage>{};
  Op op;
  op.durable = false;
  std::optional<QueuedMessage> result;
  op.apply = [&](Batch& batch) { return apply_claim(batch, now, result, nullptr); };
  ZENDRA_TRY(submit(op));
  return result;
}

void QueueStorage::claim_next_due_async(common::UtcTime now, Completion<std::optional<QueuedMessage>> done,
                                        Admission admit_large) {
  auto due = anything_due(now);
  if (!due || !*due) {
    if (!due) return done(common::unexpected(std::move(due).error()));
    return done(std::optional<QueuedMessage>{});
  }
  auto op = std::make_unique<Op>();
  op->durable = false;
  auto result = std::make_shared<std::optional<QueuedMessage>>();
  op->apply = [this, now, result, admit = std::move(admit_large)](Batch& batch) {
    return apply_claim(batch, now, *result, admit ? &admit : nullptr);
  };
  op->finished = [done = std::move(done), result](Op& op) {
    auto outcome = outcome_of(op.error, op.failure);
    if (!outcome) return done(common::unexpected(std::move(outcome).error()));
    done(std::move(*result));
  };
  submit_async(std::move(op));
}

QueueStorage::OpResult QueueStorage::apply_claim(Batch& batch, common::UtcTime now,
                                                 std::optional<QueuedMessage>& result, const Admission* admit_large) {
  result.reset();
  for (;;) {
    std::optional<detail::QueueIndex::Candidate> candidate;
    std::optional<std::size_t> large_size;
    {
      auto guard = index_.lock();
      if (!guard) return common::unexpected(OpFailure{poisoned(), true});
      auto& indexed = *guard;
      candidate = indexed->index->best_due(now, [&](const common::Uuid& id) {
        return batch.claimed.count(id) != 0 || batch.skipped.count(id) != 0 || indexed->claimed.count(id) != 0 ||
               unsynced_ids_.count(id) != 0;
      });
      if (candidate && admit_large) {
        if (auto found = indexed->large.find(candidate->id); found != indexed->large.end()) large_size = found->second;
      }
    }
    if (!candidate) return {};
    if (large_size && !(*admit_large)(*large_size)) {
      // Not now: the claimer has no memory for it. It stays due.
      batch.skipped.insert(candidate->id);
      continue;
    }
    const auto key = candidate->id.to_string();
    auto found = batch.read_stored(key);
    if (found && *found && is_due((*found)->fields, now)) {
      auto& stored = **found;
      const auto claimed_at = clock_->now_utc();
      if (stored.content.size >= kLargeRecord) {
        // The worker's copy is decoded first and the bytes read let go, so
        // that the new page is written from it: the message is held twice
        // (the copy and the page), not three times.
        auto record = QueuedMessage::from_stored_bytes(stored.bytes);
        if (!record) return common::unexpected(OpFailure{decode_error(record.error()), true});
        stored.bytes = lumo::Bytes();
        record->state = MessageState::Processing;
        record->updated_at = claimed_at;
        ZENDRA_TRY(batch.write_in_place(*record, candidate->created_at));
        batch.claimed.insert(record->id);
        result = std::move(record).value();
        return {};
      }
      stored.fields.state = MessageState::Processing;
      stored.fields.updated_at = claimed_at;
      ZENDRA_TRY(batch.write_stored(stored, candidate->created_at));
      batch.claimed.insert(stored.fields.id);
      // The worker's copy, from the bytes just stored.
      auto record = QueuedMessage::from_stored_bytes(stored.bytes);
      if (!record) return common::unexpected(OpFailure{decode_error(record.error()), false});
      stored.bytes = lumo::Bytes();
      result = std::move(record).value();
      return {};
    }
    if (!found && !found.error().usable) return common::unexpected(std::move(found).error());
    // The index disagrees with the table (the clock went back, or the
    // value no longer decodes, or a change earlier in this batch): skip
    // it, and correct the index from the committed record unless this
    // batch changed it.
    batch.skipped.insert(candidate->id);
    if (batch.touched.count(candidate->id) != 0) continue;
    detail::IndexAction action;
    if (!found) {
      action.kind = detail::IndexAction::Kind::Damaged;
      action.key = key;
      action.error = found.error().error.message;
    } else if (*found) {
      action.kind = detail::IndexAction::Kind::Put;
      action.record = std::move((*found)->fields);
      action.known_created = candidate->created_at;
    } else {
      action.kind = detail::IndexAction::Kind::Erase;
      action.id = candidate->id;
      action.known_created = candidate->created_at;
    }
    batch.actions.push_back(std::move(action));
  }
}

common::Result<std::size_t, QueueError> QueueStorage::requeue_processing() {
  std::size_t count = requeued_at_open_;
  requeued_at_open_ = 0;
  return count;
}

common::Result<MessagePage, QueueError> QueueStorage::list(std::optional<MessageState> filter, std::uint64_t limit,
                                                           std::uint64_t offset) {
  // The page is chosen from the index and read from a snapshot of the same
  // commit; a commit that has returned but not yet reached the index makes
  // the two differ for a moment, so the choice is made again.
  detail::QueueIndex::Page chosen;
  std::optional<lumo::ReadTransaction> txn;
  for (int attempt = 0;; ++attempt) {
    auto db = database();
    if (!db) return common::unexpected(unavailable_error());
    auto guard = index_.lock();
    if (!guard) return common::unexpected(poisoned());
    chosen = (*guard)->index->page(filter, limit, offset);
    ZENDRA_TRY_ASSIGN(auto begun, engine(db->begin_read()));
    bool same = begun.id() == (*guard)->commit_id;
    txn.emplace(std::move(begun));
    if (same || attempt >= 100) break;
    guard->native().unlock();
    std::this_thread::yield();
  }
  ZENDRA_TRY_ASSIGN(auto table, engine(txn->open_table(messages_spec())));
  MessagePage page;
  page.total = chosen.total;
  page.messages.reserve(chosen.ids.size());
  for (const auto& id : chosen.ids) {
    const auto key = id.to_string();
    auto bytes = table.get(key);
    std::optional<std::string> damage;
    if (!bytes) {
      damage = bytes.error().text();
    } else if (*bytes) {
      auto record = QueuedMessage::from_stored_bytes(**bytes);
      if (record) {
        page.messages.push_back(std::move(record).value());
        continue;
      }
      damage = record.error().text();
    }
    if (damage) {
      // One damaged record must not hide every other: it is left out and
      // reported once.
      auto guard = index_.lock();
      if (guard && (*guard)->reported.insert(key).second) {
        common::log::error(kTarget, "Stored message does not decode", {{"key", key}, {"error", *damage}});
      }
    }
  }
  return page;
}

std::size_t QueueStorage::waiting_changes() {
  std::lock_guard lock(batch_mutex_);
  return waiting_.size();
}

common::Result<void, QueueError> QueueStorage::check_readable() {
  if (!available()) return common::unexpected(unavailable_error());
  auto db = database();
  if (!db) return common::unexpected(unavailable_error());
  ZENDRA_TRY_ASSIGN(auto txn, engine(db->begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  return {};
}

lumo::CacheUse QueueStorage::cache_use() const {
  auto db = database();
  return db ? db->cache_use() : lumo::CacheUse{};
}

common::Result<QueueStats, QueueError> QueueStorage::count_by_state() {
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  auto counts = (*guard)->index->counts();
  return QueueStats{counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
}

}  // namespace zendra
