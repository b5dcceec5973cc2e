#include "zendra/queue/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "index.hpp"
#include "platform/dirs.hpp"

namespace zendra {

namespace {

constexpr const char* kTarget = "zendra::queue::storage";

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
bool is_due(const QueuedMessage& record, common::UtcTime now) {
  if (record.state == MessageState::Pending) return true;
  return record.state == MessageState::Retrying && record.next_retry && *record.next_retry <= now;
}

common::Result<std::optional<QueuedMessage>, QueueError> read_record(const lumo::WritableTable& table,
                                                                     const std::string& key) {
  ZENDRA_TRY_ASSIGN(auto bytes, engine(table.get(key)));
  if (!bytes) return std::optional<QueuedMessage>{};
  auto record = QueuedMessage::from_stored_bytes(*bytes);
  if (!record) return common::unexpected(decode_error(record.error()));
  return std::optional<QueuedMessage>(std::move(record).value());
}

common::Result<void, QueueError> write_record(lumo::WritableTable& table, const QueuedMessage& record) {
  auto bytes = record.to_stored_bytes();
  ZENDRA_TRY(engine(table.insert(record.key(), lumo::ByteView(bytes))));
  return {};
}

}  // namespace

QueueError QueueError::not_found(const common::Uuid& id) {
  return QueueError{QueueErrorKind::NotFound, fmt::format("Message {} not found", id.to_string())};
}

QueueStorage::QueueStorage(lumo::DatabaseHandle db, std::filesystem::path path, std::shared_ptr<common::Clock> clock)
    : db_(std::move(db)),
      path_(std::move(path)),
      clock_(std::move(clock)),
      index_(std::make_unique<detail::QueueIndex>()) {}

QueueStorage::~QueueStorage() = default;

common::Result<std::shared_ptr<QueueStorage>, QueueError> QueueStorage::open(const LumoConfig& config,
                                                                             std::shared_ptr<common::Clock> clock) {
  ZENDRA_TRY_ASSIGN(auto folder, data_folder(config));
  auto path = folder / kQueueFileName;
  common::log::info(kTarget, "Initializing queue storage",
                    {{"path", path.string()}, {"cache_size", static_cast<std::uint64_t>(config.cache_size)}});
  auto db = lumo::DatabaseHandle::open_file(path);
  if (!db) return common::unexpected(engine_error(db.error()));
  // A file made by an older build may be readable by others; the queue holds
  // patient data, so it is narrowed to the owner.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);

  std::shared_ptr<QueueStorage> storage(new QueueStorage(std::move(db).value(), path, std::move(clock)));
  {
    ZENDRA_TRY_ASSIGN(auto txn, engine(storage->db_.begin_write()));
    {
      ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
      table.release();
    }
    ZENDRA_TRY(engine(txn.commit()));
  }
  ZENDRA_TRY(storage->build_index());
  return storage;
}

common::Result<void, QueueError> QueueStorage::build_index() {
  auto index = std::make_unique<detail::QueueIndex>();
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  ZENDRA_TRY_ASSIGN(auto iter, engine(table.iter()));
  for (;;) {
    ZENDRA_TRY_ASSIGN(auto entry, engine(iter.next()));
    if (!entry) break;
    std::string key(lumo::text_of(entry->key));
    auto record = QueuedMessage::from_stored_bytes(entry->value);
    if (record) {
      index->put(key, *record);
    } else {
      // One damaged value must not keep every other record from delivery:
      // it is left in place, never handed out, and reported.
      common::log::warn(kTarget, "Stored message does not decode", {{"key", key}, {"error", record.error().text()}});
      index->put_damaged(key, record.error().text());
    }
  }
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  **guard = std::move(index);
  return {};
}

common::Result<void, QueueError> QueueStorage::commit(lumo::WritableTransaction& txn,
                                                      const std::vector<QueuedMessage>& changed) {
  ZENDRA_TRY(engine(txn.commit()));
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  for (const auto& record : changed) (**guard)->put(record.key(), record);
  return {};
}

common::Result<void, QueueError> QueueStorage::save(const QueuedMessage& record) {
  std::lock_guard writer(writer_);
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_write()));
  {
    ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
    ZENDRA_TRY(write_record(table, record));
  }
  return commit(txn, {record});
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::get(const common::Uuid& id) {
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  if (table.len() == 0) return std::optional<QueuedMessage>{};
  ZENDRA_TRY_ASSIGN(auto bytes, engine(table.get(id.to_string())));
  if (!bytes) return std::optional<QueuedMessage>{};
  auto record = QueuedMessage::from_stored_bytes(*bytes);
  if (!record) return common::unexpected(decode_error(record.error()));
  return std::optional<QueuedMessage>(std::move(record).value());
}

common::Result<QueuedMessage, QueueError> QueueStorage::modify(const common::Uuid& id, const Change& change) {
  std::lock_guard writer(writer_);
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_write()));
  QueuedMessage record;
  {
    ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
    ZENDRA_TRY_ASSIGN(auto found, read_record(table, id.to_string()));
    if (!found) return common::unexpected(QueueError::not_found(id));
    record = std::move(*found);
    change(record);
    ZENDRA_TRY(write_record(table, record));
  }
  ZENDRA_TRY(commit(txn, {record}));
  return record;
}

common::Result<void, QueueError> QueueStorage::update_state(const common::Uuid& id, MessageState state) {
  auto now = clock_->now_utc();
  ZENDRA_TRY(modify(id, [state, now](QueuedMessage& record) {
    record.state = state;
    record.updated_at = now;
  }));
  return {};
}

common::Result<std::optional<QueuedMessage>, QueueError> QueueStorage::claim_next_due(common::UtcTime now) {
  std::lock_guard writer(writer_);
  for (;;) {
    std::optional<std::string> key;
    {
      auto guard = index_.lock();
      if (!guard) return common::unexpected(poisoned());
      key = (**guard)->best_due(now);
    }
    if (!key) return std::optional<QueuedMessage>{};

    ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_write()));
    std::optional<QueuedMessage> record;
    {
      ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
      auto found = read_record(table, *key);
      if (found && *found && is_due(**found, now)) {
        record = std::move(*found);
        record->state = MessageState::Processing;
        record->updated_at = clock_->now_utc();
        ZENDRA_TRY(write_record(table, *record));
      } else {
        // The index disagrees with the table (the clock went back, or the
        // value no longer decodes): correct the index from the table and
        // choose again, writing nothing.
        table.release();
        ZENDRA_TRY(engine(txn.abort()));
        auto guard = index_.lock();
        if (!guard) return common::unexpected(poisoned());
        if (!found) {
          if (found.error().kind != QueueErrorKind::Decode) return common::unexpected(std::move(found).error());
          (**guard)->put_damaged(*key, found.error().text());
        } else if (*found) {
          (**guard)->put(*key, **found);
        } else {
          (**guard)->erase(*key);
        }
        continue;
      }
    }
    ZENDRA_TRY(commit(txn, {*record}));
    return record;
  }
}

common::Result<std::size_t, QueueError> QueueStorage::requeue_processing() {
  std::lock_guard writer(writer_);
  std::vector<std::string> keys;
  {
    auto guard = index_.lock();
    if (!guard) return common::unexpected(poisoned());
    keys = (**guard)->keys_in_state(MessageState::Processing);
  }
  if (keys.empty()) return std::size_t{0};
  auto now = clock_->now_utc();
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_write()));
  std::vector<QueuedMessage> changed;
  {
    ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
    for (const auto& key : keys) {
      ZENDRA_TRY_ASSIGN(auto found, read_record(table, key));
      if (!found || found->state != MessageState::Processing) continue;
      found->state = MessageState::Pending;
      found->updated_at = now;
      ZENDRA_TRY(write_record(table, *found));
      changed.push_back(std::move(*found));
    }
  }
  ZENDRA_TRY(commit(txn, changed));
  return changed.size();
}

common::Result<MessagePage, QueueError> QueueStorage::list(std::optional<MessageState> filter, std::uint64_t limit,
                                                           std::uint64_t offset) {
  MessagePage page;
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  ZENDRA_TRY_ASSIGN(auto iter, engine(table.iter()));
  // The total and the page come from the same snapshot, so they always
  // agree; that is why the walk does not stop when the page is full.
  std::uint64_t matched = 0;
  for (;;) {
    ZENDRA_TRY_ASSIGN(auto entry, engine(iter.next()));
    if (!entry) break;
    auto record = QueuedMessage::from_stored_bytes(entry->value);
    if (!record) return common::unexpected(decode_error(record.error()));
    if (filter && record->state != *filter) continue;
    // `limit` may be as large as 2^64-1: compared, never reserved.
    if (matched++ >= offset && page.messages.size() < limit) page.messages.push_back(std::move(record).value());
  }
  page.total = matched;
  std::stable_sort(page.messages.begin(), page.messages.end(),
                   [](const QueuedMessage& a, const QueuedMessage& b) { return a.created_at > b.created_at; });
  return page;
}

common::Result<void, QueueError> QueueStorage::check_readable() {
  ZENDRA_TRY_ASSIGN(auto txn, engine(db_.begin_read()));
  ZENDRA_TRY_ASSIGN(auto table, engine(txn.open_table(messages_spec())));
  return {};
}

common::Result<QueueStats, QueueError> QueueStorage::count_by_state() {
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  if (auto damage = (**guard)->damage()) return common::unexpected(QueueError{QueueErrorKind::Decode, *damage});
  auto counts = (**guard)->counts();
  return QueueStats{counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
}

}  // namespace zendra
