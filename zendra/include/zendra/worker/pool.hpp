// The delivery workers.
//
// A `WorkerPool` runs `count` workers on the shared runtime. Each worker
// loops: take the next due record from the queue (marked Processing), parse
// its stored text into a `MessageText` (which takes the record's text over
// and keeps its lines in that buffer), apply the configured MSH overrides to
// that parsed copy, send it to every sink at once (each sink builds its
// request body from it first), then mark the record Completed, or report
// the first failed sink ("Sink {i} failed: {f}") so that the queue retries
// it after the back-off or fails it for good. An empty queue makes a worker
// pause 100 ms, a dequeue error 1 s; the stop signal cuts a pause short.
//
// `start` spawns the workers and ends when every worker has ended, so the
// host can await it before the queue is released. A worker ends at the top
// of its next turn after the stop signal fired: a delivery already under
// way is finished and its outcome stored. A host whose stop is bounded
// fires the abandon signal at its bound: the sends still under way are
// cancelled (their requests ended at once), those workers end without an
// outcome, and `start` returns their records to Pending in one write before
// it completes, as an open returns the records it finds Processing. Either
// way a stop leaves no record Processing, and the sinks' time-outs do not
// bound the stop. Workers are tracked by the pool's `TaskTracker` when one
// is given.
//
// Every queue call is handed to the queue's committer with a callback and
// awaited: a worker never holds a thread while it waits for the database
// writer. A worker's outcome (complete or fail) is stored beside it: it
// goes to the queue right behind the worker's next claim and commits while
// the worker sends that next record. A worker has at most one outcome being
// stored; it waits for it before it hands over the next one and before it
// ends, and logs and counts the outcome once it has been stored.
//
// Memory: with the shared budget of large messages (zendra/memory.hpp), a
// worker claims a large record only once the budget holds what it costs
// from the claim to the completion (its stored size and its database page,
// or its size once per sink and once more when that is larger); meanwhile
// it delivers smaller records and otherwise waits, holding no thread, until
// memory is released or the idle pause has passed.
//
// Log events have the target "zendra::worker" and carry only a message.
//
// Thread-safety: the pool is immutable after it is built and shared by its
// workers without locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zendra/config.hpp"
#include "zendra/memory.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/runtime.hpp"
#include "zendra/worker/sinks.hpp"

namespace zendra::worker {

struct WorkerTiming {
  // The pause after a poll that found nothing due.
  std::chrono::nanoseconds idle_pause = std::chrono::milliseconds(100);
  // The pause after a failed dequeue.
  std::chrono::nanoseconds error_pause = std::chrono::seconds(1);
};

class WorkerPool {
 public:
  // `memory`, when given, is the budget of large messages the workers share
  // with the MLLP intake: a worker charges a large record before it claims
  // it and holds the charge until its outcome is stored.
  WorkerPool(std::vector<std::shared_ptr<MessageSink>> sinks, std::optional<MshOverrides> msh_overrides,
             std::shared_ptr<MessageQueue> queue, std::size_t count,
             runtime::TaskTracker tracker = runtime::TaskTracker(), WorkerTiming timing = {},
             std::shared_ptr<MessageMemory> memory = nullptr);

  // Logs "Starting {count} workers", spawns workers 0 to count - 1 and
  // completes once all of them have ended (after `stop` fired). A worker the
  // closed tracker refuses never starts. `abandon` stops the workers as
  // `stop` does and abandons the deliveries under way: their sends are
  // cancelled and, once every worker has ended, their records go back to
  // Pending in one write (logged by the queue), before `start` completes.
  static asio::awaitable<void> start(std::shared_ptr<WorkerPool> pool, runtime::StopSignal stop,
                                     runtime::StopSignal abandon = runtime::StopSignal());

  // One worker's loop; completes after `stop` fired. It never abandons a
  // delivery.
  static asio::awaitable<void> run_worker(std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop);

  std::size_t count() const { return count_; }
  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }

 private:
  struct WorkerState;
  struct Turn;
  struct Abandoned;

  // `run_worker` over a state that `start` made.
  static asio::awaitable<void> run(std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop,
                                   std::shared_ptr<WorkerState> state);
  // Sends the bodies to every sink at once; none when the deliveries were
  // abandoned meanwhile, else each send's outcome in list order.
  static asio::awaitable<std::optional<std::vector<common::Result<void>>>> send_all(std::shared_ptr<WorkerPool> pool,
                                                                                    std::vector<std::string> bodies,
                                                                                    bool retry,
                                                                                    std::shared_ptr<WorkerState> state);
  // Notes a record whose delivery was abandoned; it is not stored here.
  static void abandon_turn(std::size_t id, const QueuedMessage& record, const std::shared_ptr<WorkerState>& state);
  // Returns the records of abandoned deliveries to Pending in one write.
  static asio::awaitable<void> return_abandoned(std::shared_ptr<WorkerPool> pool, std::shared_ptr<Abandoned> abandoned);

  // The loop of `run_worker`, until `stop` fired.
  static asio::awaitable<void> work(std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop,
                                    std::shared_ptr<WorkerState> state);
  // One turn after a record was taken: parse, override, send, then hand
  // the outcome over to be stored.
  static asio::awaitable<void> deliver(std::shared_ptr<WorkerPool> pool, std::size_t id, QueuedMessage record,
                                       std::shared_ptr<WorkerState> state, Turn turn);
  // Hands over the storing of an outcome, once the last one is stored; it
  // starts behind the next claim and runs beside the worker.
  static asio::awaitable<void> report(std::shared_ptr<WorkerState> state, asio::awaitable<void> task);
  // Starts the outcome handed over, if any, and waits until it is stored.
  static asio::awaitable<void> settle(std::shared_ptr<WorkerState> state);
  static asio::awaitable<void> store_failure(std::shared_ptr<WorkerPool> pool, common::Uuid id, std::string error,
                                             Turn turn);
  static asio::awaitable<void> store_completion(std::shared_ptr<WorkerPool> pool, std::size_t worker, common::Uuid id,
                                                Turn turn);

  std::vector<std::shared_ptr<MessageSink>> sinks_;
  std::optional<MshOverrides> msh_overrides_;
  std::shared_ptr<MessageQueue> queue_;
  std::size_t count_;
  runtime::TaskTracker tracker_;
  WorkerTiming timing_;
  std::shared_ptr<MessageMemory> memory_;
};

}  // namespace zendra::worker
