// The bookkeeping every transaction of one open database shares: the
// `TransactionRegistry` and the `TransactionTicket` each transaction holds.
//
// The registry hands each write transaction the next `TransactionId` and
// admits one writer at a time; it counts the holds on each committed
// snapshot (read transactions and persistent savepoints), so a commit knows
// which freed pages no reader can still see; and it keeps the persistent
// savepoints restored at open. A ticket ends its transaction's registration
// exactly once, when its last holder lets go.
//
// Thread-safety: every operation may be called from any thread; one mutex
// guards all registry state and is never held across I/O. Lock order: the
// registry, then the page store's state lock (`register_read` reads the last
// committed id under the registry lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/page_manager.hpp"

namespace lumo {

using SavepointId = std::uint64_t;

class TransactionRegistry {
 public:
  // A registry whose next writer gets `counter` + 1.
  explicit TransactionRegistry(TransactionId counter);

  // Waits while a writer is live, then takes the next id for the caller's
  // thread.
  TransactionId start_write();
  // Ends the live writer `id` and wakes one waiting thread.
  void end_write(TransactionId id);
  // One hold on the last committed id of `store`.
  common::Result<TransactionId, StoreError> register_read(PageStore& store);
  void deregister_read(TransactionId id);
  // The smallest id held by a reader or a savepoint.
  std::optional<TransactionId> oldest_held();

  void set_next_savepoint(SavepointId id);
  SavepointId next_savepoint();
  void add_savepoint(SavepointId id, TransactionId snapshot);
  bool has_savepoints();
  std::optional<std::pair<SavepointId, TransactionId>> first_savepoint();

  // True while the calling thread holds the live writer (a closing commit
  // begun there would wait for itself).
  bool writer_is_this_thread();

 private:
  struct State {
    std::optional<TransactionId> live_writer;
    std::thread::id writer_thread;
    SavepointId next_savepoint = 0;
    std::map<TransactionId, std::uint64_t> live_readers;
    TransactionId counter;
    std::map<SavepointId, TransactionId> savepoints;
  };
  common::PoisonableMutex<State>::Guard lock();

  common::PoisonableMutex<State> state_;
  // Waited on with `state_`'s mutex: a writer has ended.
  std::condition_variable writer_signal_;
};

// A transaction's registration. A ticket without registry or id (the full
// repair's) ends nothing.
struct TransactionTicket {
  std::shared_ptr<TransactionRegistry> registry;
  std::optional<TransactionId> id;
  bool write = false;

  TransactionTicket(std::shared_ptr<TransactionRegistry> registry, std::optional<TransactionId> id, bool write)
      : registry(std::move(registry)), id(id), write(write) {}
  TransactionTicket(const TransactionTicket&) = delete;
  TransactionTicket& operator=(const TransactionTicket&) = delete;
  ~TransactionTicket();
};

using SharedTicket = std::shared_ptr<TransactionTicket>;

}  // namespace lumo
