// The queue storage's core (its start, its threads, its end) and its
// operations, and the handle that forwards to them. The opening is in
// storage_open.cpp, the committer that runs the changes in
// storage_committer.cpp.
#include "zendra/queue/storage.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/invariant.hpp"
#include "common/log.hpp"
#include "platform/dirs.hpp"
#include "storage_internal.hpp"

namespace zendra {

namespace {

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
bool is_due(const QueuedMessage& record, common::UtcTime now) {
  if (record.state == MessageState::Pending) return true;
  return record.state == MessageState::Retrying && record.next_retry && *record.next_retry <= now;
}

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

StorageCore::OpFailure StorageCore::store_failure(const lumo::StoreError& error) {
  // A value too large is refused before anything is written, and a read
  // that meets a damaged page changes nothing.
  bool usable = error.is<lumo::StoreError::ValueTooLarge>() || error.is<lumo::StoreError::Corrupted>();
  return OpFailure{engine_error(error), usable};
}

QueueError QueueError::not_found(const common::Uuid& id) {
  return QueueError{QueueErrorKind::NotFound, fmt::format("Message {} not found", id.to_string())};
}

StorageCore::StorageCore(std::filesystem::path path, StorageOptions options)
    : path_(std::move(path)), options_(std::move(options)), clock_(options_.clock) {
  if (!options_.open_database) {
    options_.open_database = [](const std::filesystem::path& p) { return lumo::DatabaseHandle::open_file(p); };
  }
}

StorageCore::~StorageCore() {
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

void StorageCore::release(StorageCore* core) {
  if (core->committer_.joinable() && core->committer_.get_id() == std::this_thread::get_id()) {
    // No one else holds the storage any more, so nothing but the committer
    // reads these; it may hold `batch_mutex_` right now.
    core->committer_stopping_ = true;
    core->deleted_by_committer_ = true;
    return;
  }
  delete core;
}

void StorageCore::start() {
  recovery_ = std::thread([this] { recovery_loop(); });
  syncer_ = std::thread([this] { sync_loop(); });
  committer_ = std::thread([this] {
    commit_loop();
    if (deleted_by_committer_) delete this;
  });
}

std::shared_ptr<lumo::DatabaseHandle> StorageCore::database() const {
  std::lock_guard lock(db_mutex_);
  return db_;
}

bool StorageCore::available() const { return available_.load(); }

QueueError StorageCore::unavailable_error() const {
  std::lock_guard lock(recovery_mutex_);
  return QueueError{QueueErrorKind::Unavailable, "Queue database unavailable: " + failure_};
}

common::Result<void, QueueError> StorageCore::submit(Op& op) {
  {
    std::unique_lock lock(batch_mutex_);
    waiting_.push_back(&op);
    if (committer_waits_) batch_cv_.notify_one();
    op.wake.wait(lock, [&] { return op.done; });
  }
  // A broken invariant inside this caller's change ends its task.
  if (op.failure) std::rethrow_exception(op.failure);
  if (op.error) return common::unexpected(*op.error);
  return {};
}

void StorageCore::submit_async(std::unique_ptr<Op> op) {
  bool wake = false;
  {
    std::lock_guard lock(batch_mutex_);
    waiting_.push_back(op.release());
    wake = committer_waits_;
  }
  // Outside the lock, so the committer it wakes does not wait for it.
  if (wake) batch_cv_.notify_one();
}

StorageCore::OpResult StorageCore::apply_save(Batch& batch, const QueuedMessage& record, const std::string& key,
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
  if (record.content.size() < kLargeMessage) return batch.write(record, known);
  ZENDRA_TRY(batch.write_in_place(record, known));
  // The page holds the message now, and its batch commits without running
  // this change again: the caller's content, when it is given up, goes.
  if (release && batch.ends_here()) *release = std::string();
  return {};
}

common::Result<void, QueueError> StorageCore::save(const QueuedMessage& record) {
  Op op;
  op.bytes = record.content.size() + record.source.details.size();
  const auto key = record.key();
  op.apply = [&record, &key](Batch& batch) { return apply_save(batch, record, key, nullptr, nullptr); };
  return submit(op);
}

void StorageCore::save_async(QueuedMessage record, Completion<void> done) {
  auto op = std::make_unique<Op>();
  op->bytes = record.content.size() + record.source.details.size();
  // The change owns the record until it has been reported. A small one is
  // encoded here, on the caller's thread rather than the committer's, and
  // its content let go at once. A large one is encoded by the committer
  // straight into its page, one at a time, and its content let go as soon
  // as it is there: the message is then never held twice but for the
  // moment it is copied into the page.
  // Held in the change's own function, so that it takes one allocation.
  struct Saved {
    QueuedMessage record;
    std::string key;
    std::optional<lumo::Bytes> encoded;
  };
  Saved saved;
  saved.key = record.key();
  if (record.content.size() < kLargeMessage) {
    saved.encoded = record.to_stored_bytes();
    record.content = std::string();
  }
  saved.record = std::move(record);
  op->apply = [saved = std::move(saved)](Batch& batch) mutable {
    auto* encoded = saved.encoded ? &*saved.encoded : nullptr;
    return apply_save(batch, saved.record, saved.key, encoded, &saved.record.content);
  };
  op->finished = [done = std::move(done)](Op& op) { done(outcome_of(op.error, op.failure)); };
  submit_async(std::move(op));
}

common::Result<std::optional<QueuedMessage>, QueueError> StorageCore::get(const common::Uuid& id) {
  auto db = database();
  if (!db) return common::unexpected(unavailable_error());
  ZENDRA_TRY_ASSIGN(auto txn, engine(db->begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  if (table.len() == 0) return std::optional<QueuedMessage>{};
  // Decoded from the page in place: a large value is held once beside its
  // record, not copied first.
  ZENDRA_TRY_ASSIGN(auto value, engine(table.get_view(id.to_string())));
  if (!value) return std::optional<QueuedMessage>{};
  auto record = QueuedMessage::from_stored_bytes(value->bytes());
  if (!record) return common::unexpected(decode_error(record.error()));
  return std::optional<QueuedMessage>(std::move(record).value());
}

common::Result<QueuedMessage, QueueError> StorageCore::modify(const common::Uuid& id, const Change& change,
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

common::Result<void, QueueError> StorageCore::update_state(const common::Uuid& id, MessageState state,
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

StorageCore::OpResult StorageCore::apply_modify_fields(Batch& batch, const common::Uuid& id, const std::string& key,
                                                       const Change& change) {
  auto found = batch.read_stored(key);
  if (!found) return common::unexpected(std::move(found).error());
  if (!*found) return common::unexpected(OpFailure{QueueError::not_found(id), true});
  auto& stored = **found;
  const auto created = stored.fields.created_at;
  change(stored.fields);
  return batch.write_stored(stored, created);
}

common::Result<void, QueueError> StorageCore::modify_fields(const common::Uuid& id, const Change& change,
                                                            bool releases_claim) {
  Op op;
  if (releases_claim) op.releases = id;
  const auto key = id.to_string();
  op.apply = [&](Batch& batch) { return apply_modify_fields(batch, id, key, change); };
  return submit(op);
}

void StorageCore::modify_fields_async(const common::Uuid& id, Change change, bool releases_claim,
                                      Completion<void> done) {
  auto op = std::make_unique<Op>();
  if (releases_claim) op->releases = id;
  op->apply = [id, key = id.to_string(), change = std::move(change)](Batch& batch) {
    return apply_modify_fields(batch, id, key, change);
  };
  op->finished = [done = std::move(done)](Op& op) { done(outcome_of(op.error, op.failure)); };
  submit_async(std::move(op));
}

common::Result<bool, QueueError> StorageCore::anything_due(common::UtcTime now) {
  // While the database is being opened again nothing is due, so workers
  // pause without an error of their own.
  if (!available()) return false;
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  auto& indexed = *guard;
  return indexed->index->best_due(now, [&](const common::Uuid& id) { return indexed->claimed.count(id) != 0; })
      .has_value();
}

common::Result<std::optional<QueuedMessage>, QueueError> StorageCore::claim_next_due(common::UtcTime now) {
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

void StorageCore::claim_next_due_async(common::UtcTime now, Completion<std::optional<QueuedMessage>> done,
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

StorageCore::OpResult StorageCore::apply_claim(Batch& batch, common::UtcTime now, std::optional<QueuedMessage>& result,
                                               const Admission* admit_large) {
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
      if (stored.content.size >= kLargeMessage) {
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

void StorageCore::return_to_pending_async(std::vector<common::Uuid> ids, Completion<std::size_t> done) {
  auto op = std::make_unique<Op>();
  auto returned = std::make_shared<std::size_t>(0);
  const auto now = clock_->now_utc();
  op->apply = [ids = std::move(ids), now, returned](Batch& batch) -> OpResult {
    // A batch that is run again without a failed change applies this again.
    *returned = 0;
    for (const auto& id : ids) {
      auto found = batch.read_stored(id.to_string());
      if (!found) {
        if (!found.error().usable) return common::unexpected(std::move(found).error());
        continue;  // not a record: never handed out, and left as it is
      }
      if (!*found || (*found)->fields.state != MessageState::Processing) continue;
      auto& stored = **found;
      const auto created = stored.fields.created_at;
      stored.fields.state = MessageState::Pending;
      stored.fields.updated_at = now;
      auto written = batch.write_stored(stored, created);
      if (!written) {
        // The records written before it are in the transaction: this
        // change cannot fail alone once it has written one.
        auto failure = std::move(written).error();
        failure.usable = failure.usable && *returned == 0;
        return common::unexpected(std::move(failure));
      }
      ++*returned;
    }
    return {};
  };
  op->finished = [done = std::move(done), returned](Op& op) {
    auto outcome = outcome_of(op.error, op.failure);
    if (!outcome) return done(common::unexpected(std::move(outcome).error()));
    done(*returned);
  };
  submit_async(std::move(op));
}

common::Result<std::size_t, QueueError> StorageCore::take_requeued_at_open() {
  std::size_t count = requeued_at_open_;
  requeued_at_open_ = 0;
  return count;
}

common::Result<MessagePageReader, QueueError> StorageCore::read_page(std::optional<MessageState> filter,
                                                                     std::uint64_t limit, std::uint64_t offset) {
  // The page is chosen from the index and read from a snapshot of the same
  // commit; a commit that has returned but not yet reached the index makes
  // the two differ for a moment, so the choice is made again.
  auto impl = std::make_unique<MessagePageReader::Impl>();
  impl->core = this;
  detail::QueueIndex::Page chosen;
  std::optional<lumo::ReadTransaction> txn;
  std::shared_ptr<lumo::DatabaseHandle> db;
  for (int attempt = 0;; ++attempt) {
    db = database();
    if (!db) return common::unexpected(unavailable_error());
    auto guard = index_.lock();
    if (!guard) return common::unexpected(poisoned());
    chosen = (*guard)->index->page(filter, limit, offset);
    ZENDRA_TRY_ASSIGN(auto begun, engine(db->begin_read()));
    bool same = begun.id() == (*guard)->commit_id;
    txn.emplace(std::move(begun));
    if (same || attempt >= 100) {
      // The sizes of the same commit, so that a reader charges each large
      // record before it reads it.
      const auto& large = (*guard)->large;
      impl->large.reserve(chosen.ids.size());
      for (const auto& id : chosen.ids) {
        auto found = large.find(id);
        impl->large.push_back(found == large.end() ? 0 : found->second);
      }
      break;
    }
    guard->native().unlock();
    std::this_thread::yield();
  }
  ZENDRA_TRY_ASSIGN(auto table, engine(txn->open_table(messages_spec())));
  impl->txn = std::move(txn);
  impl->table.emplace(std::move(table));
  impl->ids = std::move(chosen.ids);
  impl->total = chosen.total;
  {
    // A reopen ends the readers registered when it takes the handle away;
    // one whose snapshot is of a handle already taken away is refused here,
    // so that none is left holding the old file.
    std::lock_guard lock(readers_mutex_);
    if (database() != db) return common::unexpected(unavailable_error());
    readers_.insert(impl.get());
    impl->registered = true;
  }
  return MessagePageReader(std::move(impl));
}

void StorageCore::end_readers(const QueueError& cause) {
  std::vector<MessagePageReader::Ended> calls;
  {
    std::lock_guard lock(readers_mutex_);
    for (auto* reader : readers_) {
      // Waits at most for the read of one record under way.
      std::lock_guard own(reader->mutex);
      reader->table.reset();
      reader->txn.reset();
      reader->ended = cause;
      if (reader->on_ended) calls.push_back(std::move(reader->on_ended));
      reader->on_ended = nullptr;
    }
    readers_.clear();
  }
  // Outside the locks: a reader may be let go meanwhile; its callback is ours.
  for (auto& call : calls) call(cause);
}

common::Result<MessagePage, QueueError> StorageCore::list(std::optional<MessageState> filter, std::uint64_t limit,
                                                          std::uint64_t offset) {
  ZENDRA_TRY_ASSIGN(auto reader, read_page(filter, limit, offset));
  MessagePage page;
  page.total = reader.total();
  page.messages.reserve(reader.size());
  for (std::size_t i = 0; i < reader.size(); ++i) {
    ZENDRA_TRY_ASSIGN(auto record, reader.read(i));
    if (record) page.messages.push_back(std::move(*record));
  }
  return page;
}

std::size_t StorageCore::large_size(const common::Uuid& id) {
  auto guard = index_.lock();
  if (!guard) return 0;
  auto found = (*guard)->large.find(id);
  return found == (*guard)->large.end() ? 0 : found->second;
}

void StorageCore::report_damage(const std::string& key, const std::string& error) {
  auto guard = index_.lock();
  if (guard && (*guard)->reported.insert(key).second) {
    common::log::error(kStorageLogTarget, "Stored message does not decode", {{"key", key}, {"error", error}});
  }
}

std::size_t StorageCore::waiting_changes() {
  std::lock_guard lock(batch_mutex_);
  return waiting_.size();
}

common::Result<void, QueueError> StorageCore::check_readable() {
  if (!available()) return common::unexpected(unavailable_error());
  auto db = database();
  if (!db) return common::unexpected(unavailable_error());
  ZENDRA_TRY_ASSIGN(auto txn, engine(db->begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  return {};
}

lumo::CacheUse StorageCore::cache_use() const {
  auto db = database();
  return db ? db->cache_use() : lumo::CacheUse{};
}

common::Result<QueueStats, QueueError> StorageCore::count_by_state() {
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  auto counts = (*guard)->index->counts();
  return QueueStats{counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
}

MessagePageReader::MessagePageReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessagePageReader::MessagePageReader(MessagePageReader&&) noexcept = default;
MessagePageReader& MessagePageReader::operator=(MessagePageReader&&) noexcept = default;
MessagePageReader::~MessagePageReader() = default;

std::uint64_t MessagePageReader::total() const { return impl_->total; }

std::size_t MessagePageReader::size() const { return impl_->ids.size(); }

std::size_t MessagePageReader::large_size(std::size_t i) const {
  ZENDRA_INVARIANT(i < impl_->large.size(), "a record beyond the page");
  return impl_->large[i];
}

common::Result<std::optional<QueuedMessage>, QueueError> MessagePageReader::read(std::size_t i) const {
  ZENDRA_INVARIANT(i < impl_->ids.size(), "a record beyond the page");
  std::lock_guard own(impl_->mutex);
  if (impl_->ended) return common::unexpected(*impl_->ended);
  const auto key = impl_->ids[i].to_string();
  // Decoded from the page in place, as `get` does.
  auto value = impl_->table->get_view(key);
  std::string damage;
  if (!value) {
    // A damaged page hides only its own records; any other failure may
    // pass, so it fails the read rather than leave a record out unseen.
    if (!value.error().is<lumo::StoreError::Corrupted>()) return common::unexpected(engine_error(value.error()));
    damage = value.error().text();
  } else if (!*value) {
    return std::optional<QueuedMessage>{};
  } else {
    auto record = QueuedMessage::from_stored_bytes((*value)->bytes());
    if (record) return std::optional<QueuedMessage>(std::move(record).value());
    damage = record.error().text();
  }
  // One damaged record must not hide every other: it is left out and
  // reported once.
  impl_->core->report_damage(key, damage);
  return std::optional<QueuedMessage>{};
}

void MessagePageReader::on_ended(Ended ended) {
  std::optional<QueueError> already;
  {
    std::lock_guard own(impl_->mutex);
    if (impl_->ended) {
      already = *impl_->ended;
    } else {
      impl_->on_ended = std::move(ended);
    }
  }
  if (already) ended(*already);
}

// The handle: the core behind it, and its operations forwarded.

void QueueStorage::CoreRelease::operator()(StorageCore* core) const { StorageCore::release(core); }

QueueStorage::QueueStorage(std::unique_ptr<StorageCore, CoreRelease> core) : core_(std::move(core)) {}

QueueStorage::~QueueStorage() = default;

common::Result<std::shared_ptr<QueueStorage>, QueueError> QueueStorage::open(const LumoConfig& config,
                                                                             StorageOptions options) {
  ZENDRA_TRY_ASSIGN(auto folder, data_folder(config));
  auto path = folder / kQueueFileName;
  common::log::info(kStorageLogTarget, "Initializing queue storage",
                    {{"path", path.string()}, {"cache_size", static_cast<std::uint64_t>(config.cache_size)}});
  std::error_code size_error;
  if (std::filesystem::is_regular_file(path, size_error) && std::filesystem::file_size(path, size_error) == 0 &&
      !size_error) {
    // An empty file holds no records, but it may be what is left of a queue
    // that something truncated: say so rather than start afresh silently.
    common::log::warn(kStorageLogTarget, "Queue database file is empty; creating a new database",
                      {{"path", path.string()}});
  }
  std::unique_ptr<StorageCore, CoreRelease> core(new StorageCore(path, std::move(options)));
  ZENDRA_TRY_ASSIGN(auto opened, core->open_database());
  // A file made by an older build may be readable by others; the queue holds
  // patient data, so it is narrowed to the owner.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);
  ZENDRA_TRY(core->adopt_index(opened));
  core->db_ = std::move(opened.db);
  core->requeued_at_open_ = opened.requeued;
  core->start();
  return std::shared_ptr<QueueStorage>(new QueueStorage(std::move(core)));
}

common::Result<void, QueueError> QueueStorage::save(const QueuedMessage& record) { return core_->save(record); }

void QueueStorage::save_async(QueuedMessage record, Completion<void> done) {
  core_->save_async(std::move(record), std::move(done));
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::get(const common::Uuid& id) {
  return core_->get(id);
}

common::Result<void, QueueError> QueueStorage::update_state(const common::Uuid& id, MessageState state,
                                                            bool releases_claim) {
  return core_->update_state(id, state, releases_claim);
}

common::Result<MessagePage, QueueError> QueueStorage::list(std::optional<MessageState> filter, std::uint64_t limit,
                                                           std::uint64_t offset) {
  return core_->list(filter, limit, offset);
}

common::Result<MessagePageReader, QueueError> QueueStorage::read_page(std::optional<MessageState> filter,
                                                                      std::uint64_t limit, std::uint64_t offset) {
  return core_->read_page(filter, limit, offset);
}

std::size_t QueueStorage::large_size(const common::Uuid& id) { return core_->large_size(id); }

common::Result<QueueStats, QueueError> QueueStorage::count_by_state() { return core_->count_by_state(); }

lumo::CacheUse QueueStorage::cache_use() const { return core_->cache_use(); }

common::Result<void, QueueError> QueueStorage::check_readable() { return core_->check_readable(); }

std::size_t QueueStorage::waiting_changes() { return core_->waiting_changes(); }

bool QueueStorage::available() const { return core_->available(); }

common::Result<QueuedMessage, QueueError> QueueStorage::modify(const common::Uuid& id, const Change& change,
                                                               bool releases_claim) {
  return core_->modify(id, change, releases_claim);
}

common::Result<void, QueueError> QueueStorage::modify_fields(const common::Uuid& id, const Change& change,
                                                             bool releases_claim) {
  return core_->modify_fields(id, change, releases_claim);
}

void QueueStorage::modify_fields_async(const common::Uuid& id, Change change, bool releases_claim,
                                       Completion<void> done) {
  core_->modify_fields_async(id, std::move(change), releases_claim, std::move(done));
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::claim_next_due(common::UtcTime now) {
  return core_->claim_next_due(now);
}

void QueueStorage::claim_next_due_async(common::UtcTime now, Completion<std::optional<QueuedMessage>> done,
                                        Admission admit_large) {
  core_->claim_next_due_async(now, std::move(done), std::move(admit_large));
}

void QueueStorage::return_to_pending_async(std::vector<common::Uuid> ids, Completion<std::size_t> done) {
  core_->return_to_pending_async(std::move(ids), std::move(done));
}

common::Result<std::size_t, QueueError> QueueStorage::take_requeued_at_open() { return core_->take_requeued_at_open(); }

const std::filesystem::path& QueueStorage::path() const { return core_->path_; }

common::Clock& QueueStorage::clock() const { return *core_->clock_; }

}  // namespace zendra
