// Opening the queue's database: the file and its table, the walk that
// indexes the table around damaged pages, the return of interrupted
// deliveries to Pending; and after a failed write, the check of the handle
// and the reopen on the recovery thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "storage_internal.hpp"

namespace zendra {

namespace {

std::string rfc3339(common::UtcTime time) { return format_record_time(time); }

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

common::Result<void, QueueError> StorageCore::index_table(const lumo::SnapshotTable& table, detail::QueueIndex& index,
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
        if ((*entry)->value.size() >= kLargeMessage) large[record->id] = (*entry)->value.size();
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

common::Result<void, QueueError> StorageCore::adopt_index(Opened& opened) {
  auto guard = index_.lock();
  if (!guard) return common::unexpected(poisoned());
  for (const auto& [key, error] : opened.index->damaged()) {
    if ((*guard)->reported.insert(key).second) {
      common::log::error(kStorageLogTarget, "Stored message does not decode", {{"key", key}, {"error", error}});
    }
  }
  (*guard)->index = std::move(opened.index);
  (*guard)->large = std::move(opened.large);
  (*guard)->commit_id = opened.commit_id;
  return {};
}

common::Result<StorageCore::Opened, QueueError> StorageCore::open_database() {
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

void StorageCore::check_health(lumo::DatabaseHandle& db, const std::string& cause) {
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

void StorageCore::recovery_loop() {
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
      common::log::error(kStorageLogTarget, "Queue database failed; reopening it",
                         {{"error", failure_},
                          {"next_attempt", rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(next))},
                          {"delay_ms", static_cast<std::uint64_t>(delay.count())}});
      if (recovery_cv_.wait_for(lock, delay, [&] { return stopping_; })) return;
      const QueueError cause{QueueErrorKind::Unavailable, "Queue database unavailable: " + failure_};
      lock.unlock();
      common::Result<void, QueueError> reopened = [&]() -> common::Result<void, QueueError> {
        std::lock_guard writer(writer_);
        {
          // Close the failed handle. A snapshot of it keeps the file locked,
          // and the open below would fail until it is let go: a list still
          // being written from one (to a client that may never read on) is
          // ended instead of waited for, and its answer is cut short.
          std::shared_ptr<lumo::DatabaseHandle> old;
          {
            std::lock_guard db_lock(db_mutex_);
            old = std::move(db_);
          }
          end_readers(cause);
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
        common::log::info(kStorageLogTarget, "Queue database reopened", {{"path", path_.string()}});
        available_ = true;
        break;
      }
      failure_ = reopened.error().message;
      delay = std::min(delay * 2, options_.max_reopen_delay);
    }
  }
}

}  // namespace zendra
