// The committer of the queue's storage: the thread that runs every change
// waiting in one shared write transaction and reports to its callers, and
// the sync thread that makes a commit durable while the committer runs the
// next batch.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/hand_off.hpp"
#include "common/log.hpp"
#include "storage_internal.hpp"

namespace zendra {

void StorageCore::commit_loop() {
  std::vector<Op*> batch;
  std::vector<Op*> claims;
  std::vector<Op*> deferred;
  std::vector<Op*> claims_deferred;
  std::unique_lock lock(batch_mutex_);
  for (;;) {
    committer_waits_ = true;
    batch_cv_.wait(lock, [&] {
      return committer_stopping_ || !waiting_.empty() || (!unsynced_.empty() && unsynced_.front()->outcome);
    });
    committer_waits_ = false;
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

void StorageCore::commit_and_report(std::vector<Op*>& batch, std::vector<Op*>& deferred) {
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

void StorageCore::finish_synced(std::unique_lock<std::mutex>& lock, std::size_t keep) {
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

void StorageCore::finish(std::unique_ptr<Unsynced> done) {
  for (const auto& id : done->touched) {
    if (auto found = unsynced_ids_.find(id); found != unsynced_ids_.end() && --found->second == 0)
      unsynced_ids_.erase(found);
  }
  const std::optional<std::string>& failure = *done->outcome;
  if (!failure) {
    // The claims its changes end are let go in the same lock.
    apply_actions(done->actions, &done->claimed, done->commit_id, &done->ops);
    if (!settled_.load()) settled_ = true;
  } else {
    // Not durable: none of its changes is reported stored, and the handle
    // now refuses writes.
    const QueueError error{QueueErrorKind::Storage, *failure};
    for (auto* op : done->applied) op->error = error;
    // A handle already replaced by a reopen says nothing of the new one.
    if (database() == done->db) check_health(*done->db, error.message);
    release_claims(done->ops);
  }
  report(done->ops);
}

void StorageCore::sync_loop() {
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

void StorageCore::report(std::vector<Op*>& batch) {
  // Each caller is woken alone, after the commit that holds its change.
  // Reporters that hand on to an event loop do it in one hand-off for the
  // whole batch, so waking them costs this thread little. The `_async`
  // changes are destroyed only once every caller has been woken, so that
  // freeing their records does not delay the wake-ups.
  std::vector<std::unique_ptr<Op>> reported;
  reported.reserve(batch.size());
  bool waiting = false;
  {
    common::HandOffBatch hand_off;
    for (auto*& op : batch) {
      if (!op->finished) {
        waiting = true;
        continue;
      }
      reported.emplace_back(std::exchange(op, nullptr));
      reported.back()->finished(*reported.back());
    }
  }
  if (waiting) {
    std::lock_guard lock(batch_mutex_);
    for (auto* op : batch) {
      if (!op) continue;
      op->done = true;
      op->wake.notify_one();
    }
  }
}

// A batch runs in steps: the changes still live begin a write transaction,
// each is applied to it, and it commits or every change fails; the commit
// then goes to the sync thread, or its index changes are made at once.
//
// Locks and ownership, for every step below. The committer holds `writer_`
// from here to the end of the batch: no reopen replaces the handle, and no
// other write transaction is live, so a begin that fails means the handle
// refuses writes (`check_health`). `index_` is taken only for a moment, by a
// claim choosing its record and by the index changes after the commit (the
// lock order is in storage.hpp), and `batch_mutex_` only to see whether more
// changes wait, with no lock taken under it. The changes stay their
// callers' (a waiting caller's on its stack, an `_async` one the
// committer's until `report` destroys it): the steps set their outcomes and
// move them between `batch`, `live` and `deferred`, and a commit handed to
// the sync thread takes them along, to be reported by `finish`.
std::unique_ptr<StorageCore::Unsynced> StorageCore::run_batch(std::vector<Op*>& batch, std::vector<Op*>& deferred) {
  std::lock_guard writer(writer_);
  auto db = available() ? database() : nullptr;
  if (!db) {
    fail_batch(batch, batch, unavailable_error());
    return nullptr;
  }
  // The changes still in this batch's transaction: one that breaks it drops
  // out and the others run again; those after a large record move to
  // `deferred`.
  std::vector<Op*> live = batch;
  while (!live.empty()) {
    for (auto* op : live) op->error.reset();
    auto txn = db->begin_write();
    if (!txn) {
      fail_write(*db, batch, live, engine_error(txn.error()));
      return nullptr;
    }
    auto state = apply_changes(*txn, batch, live, deferred);
    if (!state) {
      fail_batch(batch, live, state.error());
      return nullptr;
    }
    if (state->broken) {
      // The transaction may hold half a change: throw it away and run the
      // other changes again without the one that broke it. A handle that
      // now refuses writes fails them all at the next begin.
      (void)txn->abort();
      std::erase_if(live, [](Op* op) { return op->error.has_value(); });
      continue;
    }
    auto committed = commit_batch(*txn, live, *state);
    if (!committed) {
      fail_write(*db, batch, live, committed.error());
      return nullptr;
    }
    if (committed->apart) return hand_over(db, batch, std::move(*committed), *state);
    finish_at_once(batch, *state, *committed);
    return nullptr;
  }
  release_claims(batch);
  return nullptr;
}

void StorageCore::release_claims(const std::vector<Op*>& batch) {
  auto guard = index_.lock();
  if (!guard) return;
  for (auto* op : batch) {
    if (op->releases) (*guard)->claimed.erase(*op->releases);
  }
}

void StorageCore::fail_batch(const std::vector<Op*>& batch, const std::vector<Op*>& failed, const QueueError& error) {
  for (auto* op : failed) {
    if (!op->error) op->error = error;
  }
  release_claims(batch);
}

void StorageCore::fail_write(lumo::DatabaseHandle& db, const std::vector<Op*>& batch, const std::vector<Op*>& failed,
                             const QueueError& error) {
  fail_batch(batch, failed, error);
  check_health(db, error.message);
}

common::Result<StorageCore::Batch, QueueError> StorageCore::apply_changes(lumo::WritableTransaction& txn,
                                                                          std::vector<Op*>& batch,
                                                                          std::vector<Op*>& live,
                                                                          std::vector<Op*>& deferred) {
  auto table = txn.open_table(messages_spec());
  if (!table) return common::unexpected(engine_error(table.error()));
  Batch state{std::move(*table)};
  for (std::size_t at = 0; at < live.size(); ++at) {
    if (at > 0 && state.ends_here()) {
      // At most one large record passes at a time: a batch that has
      // written one commits now, and the changes after it go first
      // into the next. Its pages (one large value each) and the stored
      // bytes of another never add up.
      deferred.assign(live.begin() + static_cast<std::ptrdiff_t>(at), live.end());
      live.resize(at);
      std::erase_if(batch, [&](Op* o) { return std::find(deferred.begin(), deferred.end(), o) != deferred.end(); });
      break;
    }
    if (!apply_change(state, *live[at])) {
      state.broken = true;
      break;
    }
  }
  // The transaction commits, or is thrown away, only once its table is
  // closed.
  state.table.release();
  return state;
}

bool StorageCore::apply_change(Batch& state, Op& op) {
  auto actions = state.actions.size();
  OpResult applied;
  try {
    applied = op.apply(state);
  } catch (...) {
    op.failure = std::current_exception();
    throw;
  }
  if (applied) return true;
  op.error = applied.error().error;
  if (!applied.error().usable) return false;
  // A failed change leaves no index change behind.
  state.actions.resize(actions);
  return true;
}

common::Result<StorageCore::Committed, QueueError> StorageCore::commit_batch(lumo::WritableTransaction& txn,
                                                                             const std::vector<Op*>& live,
                                                                             const Batch& state) {
  Committed committed;
  if (!state.wrote) {
    // Nothing changed (claims that found nothing due, failed changes): an
    // idle poll commits nothing.
    (void)txn.abort();
    return committed;
  }
  for (auto* op : live) {
    if (op->error) continue;
    committed.applied.push_back(op);
    committed.durable = committed.durable || op->durable;
  }
  committed.id = txn.id();
  // Under load the sync runs beside the next batch: this commit goes
  // without one, and the sync thread makes it durable. A lone change
  // with nothing behind it syncs at once.
  committed.apart = committed.durable && sync_beside_next(committed.applied.size());
  auto done = committed.durable && !committed.apart ? txn.commit() : txn.commit_without_sync();
  if (!done) return common::unexpected(engine_error(done.error()));
  return committed;
}

bool StorageCore::sync_beside_next(std::size_t changes) {
  std::lock_guard lock(batch_mutex_);
  return !unsynced_.empty() || changes > 1 || !waiting_.empty();
}

std::unique_ptr<StorageCore::Unsynced> StorageCore::hand_over(const std::shared_ptr<lumo::DatabaseHandle>& db,
                                                              const std::vector<Op*>& batch, Committed committed,
                                                              Batch& state) {
  auto handed = std::make_unique<Unsynced>();
  handed->db = db;
  handed->ops = batch;
  handed->applied = std::move(committed.applied);
  handed->actions = std::move(state.actions);
  handed->claimed = std::move(state.claimed);
  handed->touched = std::move(state.touched);
  handed->commit_id = *committed.id;
  for (const auto& action : handed->actions) {
    if (action.kind == detail::IndexAction::Kind::Put) handed->touched.insert(action.record.id);
    if (action.kind == detail::IndexAction::Kind::Erase) handed->touched.insert(action.id);
  }
  return handed;
}

void StorageCore::finish_at_once(const std::vector<Op*>& batch, Batch& state, const Committed& committed) {
  // With nothing committed, the corrections that claims found describe the
  // committed table and hold as they are.
  apply_actions(state.actions, committed.id ? &state.claimed : nullptr, committed.id, &batch);
  if (committed.durable && !settled_.load()) settled_ = true;
}

void StorageCore::apply_actions(std::vector<detail::IndexAction>& actions, const std::set<common::Uuid>* claimed,
                                std::optional<std::uint64_t> commit_id, const std::vector<Op*>* releasing) {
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
          if (*action.stored_size >= kLargeMessage) {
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
          common::log::error(kStorageLogTarget, "Stored message does not decode",
                             {{"key", action.key}, {"error", action.error}});
        }
        break;
    }
  }
  if (releasing) {
    for (auto* op : *releasing) {
      if (op->releases) indexed->claimed.erase(*op->releases);
    }
  }
}

}  // namespace zendra
