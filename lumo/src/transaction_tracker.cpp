// The transaction registry and tickets; see transaction_tracker.hpp.
#include "transaction_tracker.hpp"

#include <exception>

#include "common/log.hpp"

namespace lumo {

// Hands out write transaction ids to one live writer at a time and counts the holds on committed
// snapshots, all in one `State` behind a mutex. `start_write` sleeps until `end_write` clears the
// live writer. `register_read` and `add_savepoint` raise counts in the same ordered map, so its
// first key is what `oldest_held` reports to a commit. A `TransactionTicket` calls the matching
// end from its destructor.
TransactionRegistry::TransactionRegistry(TransactionId counter) : state_(State{}) { lock()->counter = counter; }

common::PoisonableMutex<TransactionRegistry::State>::Guard TransactionRegistry::lock() {
  auto guard = state_.lock();
  ZENDRA_INVARIANT(guard.has_value(), "transaction registry lock poisoned");
  return std::move(guard).value();
}

TransactionId TransactionRegistry::start_write() {
  auto state = lock();
  // The wait gives up the mutex while asleep and tests the condition again on waking, so a
  // spurious wake-up admits no second writer.
  writer_signal_.wait(state.native(), [&] { return !state->live_writer.has_value(); });
  // Ids are used up even by aborts: with the counter at 7 this writer gets 8, and the next gets 9
  // whatever became of 8.
  state->counter = state->counter.next();
  state->live_writer = state->counter;
  state->writer_thread = std::this_thread::get_id();
  return state->counter;
}

void TransactionRegistry::end_write(TransactionId id) {
  {
    auto state = lock();
    ZENDRA_INVARIANT(state->live_writer == id, "assertion failed: live_write_transaction == Some(id)");
    state->live_writer.reset();
    state->writer_thread = std::thread::id();
  }
  writer_signal_.notify_one();
}

common::Result<TransactionId, StoreError> TransactionRegistry::register_read(PageStore& store) {
  auto state = state_.lock();
  if (!state.has_value()) return common::unexpected(StoreError::lock_poisoned());
  // Read under the registry lock: otherwise commits could run before the hold is counted and free
  // pages of this snapshot.
  ZENDRA_TRY_ASSIGN(TransactionId id, store.last_committed_id());
  ++(*state)->live_readers[id];
  return id;
}

void TransactionRegistry::deregister_read(TransactionId id) {
  auto state = lock();
  auto it = state->live_readers.find(id);
  ZENDRA_INVARIANT(it != state->live_readers.end(), "a reader was deregistered that was never registered");
  // Readers may share a snapshot: from a count of 2, the first leaves 1 and the second erases the
  // entry, so `oldest_held` sees ids in use.
  if (--it->second == 0) state->live_readers.erase(it);
}

std::optional<TransactionId> TransactionRegistry::oldest_held() {
  auto state = lock();
  if (state->live_readers.empty()) return std::nullopt;
  return state->live_readers.begin()->first;
}

void TransactionRegistry::set_next_savepoint(SavepointId id) {
  auto state = lock();
  ZENDRA_INVARIANT(state->savepoints.empty(), "assertion failed: self.valid_savepoints.is_empty()");
  state->next_savepoint = id;
}

SavepointId TransactionRegistry::next_savepoint() { return lock()->next_savepoint; }

void TransactionRegistry::add_savepoint(SavepointId id, TransactionId snapshot) {
  auto state = lock();
  ++state->live_readers[snapshot];
  state->savepoints[id] = snapshot;
}

bool TransactionRegistry::has_savepoints() { return !lock()->savepoints.empty(); }

std::optional<std::pair<SavepointId, TransactionId>> TransactionRegistry::first_savepoint() {
  auto state = lock();
  if (state->savepoints.empty()) return std::nullopt;
  return *state->savepoints.begin();
}

bool TransactionRegistry::writer_is_this_thread() {
  auto state = lock();
  return state->live_writer.has_value() && state->writer_thread == std::this_thread::get_id();
}

TransactionTicket::~TransactionTicket() {
  if (!registry || !id) return;
  try {
    if (write) {
      registry->end_write(*id);
    } else {
      registry->deregister_read(*id);
    }
  } catch (const std::exception& e) {
    // A destructor cannot report; the registry is already broken (its lock
    // poisoned by an earlier failure), so there is nothing left to release.
    common::log::error("lumo::transactions", "a transaction's registration could not be ended", {{"error", e.what()}});
  }
}

}  // namespace lumo
