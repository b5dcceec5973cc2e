#include "zendra/worker/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "overrides.hpp"
#include "zendra/metrics.hpp"
#include "zendra/parser/text.hpp"

namespace zendra::worker {

namespace {

constexpr const char* kTarget = "zendra::worker";

// The source label of a record's metrics: one of "tcp", "file", "api".
std::string_view source_label(SourceType type) {
  switch (type) {
    case SourceType::Tcp: return "tcp";
    case SourceType::File: return "file";
    case SourceType::Api: return "api";
  }
  return "api";
}

// What a worker holds of the shared memory of large messages for the large
// record it handles. The admission runs on the queue's committer, which
// reports to the worker afterwards, so the worker sees what it did.
struct RecordCharge {
  explicit RecordCharge(std::shared_ptr<MessageMemory> m) : memory(std::move(m)) {}
  ~RecordCharge() { release(); }
  RecordCharge(const RecordCharge&) = delete;
  RecordCharge& operator=(const RecordCharge&) = delete;
  // Gives back the charge, and the place in line.
  void release() {
    if (wait) memory->withdraw(wait, charge);
    waiting_for = 0;
    if (charge.total() != 0) memory->release(charge);
  }
  // Has what memory was granted in line, if it was.
  void take_granted() {
    if (wait && memory->take(wait, charge)) waiting_for = 0;
  }
  std::shared_ptr<MessageMemory> memory;
  MessageMemory::Charge charge;
  // The charge a large record due now was refused, or 0.
  std::size_t refused = 0;
  // Whether the last claim was admitted with the charge.
  bool admitted = false;
  // The place in the memory's line, kept from one claim to the next while
  // a record due waits, for `waiting_for` bytes.
  MessageMemory::Wait wait;
  std::size_t waiting_for = 0;
};

// Waits in line for `held->refused` (keeping the place it has for as much)
// until it is granted, `pause` has passed or `stop` fired: one wake-up is
// registered for the worker, however often it pauses.
asio::awaitable<void> wait_for_memory(std::shared_ptr<RecordCharge> held, std::chrono::nanoseconds pause,
                                      runtime::StopSignal stop) {
  auto memory = held->memory;
  if (!held->wait || held->waiting_for < held->refused) {
    if (held->wait) memory->withdraw(held->wait, held->charge);
    // It waits holding nothing: a store at the gate that waits for the
    // record charges held comes before it in line.
    if (held->charge.total() != 0) memory->release(held->charge);
    held->waiting_for = held->refused;
    if (memory->ask({MessageMemory::Ask::Record, held->refused}, held->charge, held->wait)) {
      held->waiting_for = 0;
      co_return;
    }
  }
  auto arm = [memory, held](std::function<void()> wake) { memory->on_grant(held->wait, std::move(wake)); };
  // Named first (GCC 12: see zendra/runtime.hpp).
  auto sleeping = stop.sleep_until_woken(pause, std::move(arm));
  (void)co_await std::move(sleeping);
}

// Counts a worker as active while it holds a record: from the claim to
// the stored outcome, a broken invariant included. A worker holds two
// while the outcome of one is stored and it sends the next, and still
// counts once. `held` is the worker's count, touched only on its strand.
class ActiveWorker {
 public:
  explicit ActiveWorker(std::shared_ptr<std::size_t> held) : held_(std::move(held)) {
    if ((*held_)++ == 0) broker_metrics().worker_active.add(1);
  }
  ~ActiveWorker() {
    if (held_ && --*held_ == 0) broker_metrics().worker_active.add(-1);
  }
  ActiveWorker(ActiveWorker&&) noexcept = default;
  ActiveWorker& operator=(ActiveWorker&&) = delete;
  ActiveWorker(const ActiveWorker&) = delete;
  ActiveWorker& operator=(const ActiveWorker&) = delete;

 private:
  std::shared_ptr<std::size_t> held_;
};

// The storing of one delivery's outcome (the queue's complete or fail, and
// what the worker logs and counts once it has returned). It runs beside
// the worker, on the worker's strand, while the worker sends its next
// record; the worker waits for it before it hands over its next outcome
// and before it ends. Touched only on that strand.
class OutcomeReport {
 public:
  // Starts `task` in a handler of its own on `strand`, so that a caller on
  // the strand has finished what it is doing (handing the queue its next
  // claim) before the outcome reaches the queue.
  static std::shared_ptr<OutcomeReport> start(asio::any_io_executor strand, asio::awaitable<void> task) {
    auto report = std::make_shared<OutcomeReport>();
    asio::post(strand, [report, strand, task = std::move(task)]() mutable {
      asio::co_spawn(strand, std::move(task), asio::bind_executor(strand, [report](std::exception_ptr failure) {
                       report->ended_ = true;
                       report->failure_ = failure;
                       if (auto waiter = std::exchange(report->waiter_, nullptr)) waiter(failure);
                     }));
    });
    return report;
  }

  // Completes once the report has ended; what escaped it (a broken
  // invariant) is rethrown here, in the worker.
  static asio::awaitable<void> wait(std::shared_ptr<OutcomeReport> report) {
    auto step = [report](std::function<void(std::exception_ptr)> done) {
      if (report->ended_) return done(report->failure_);
      report->waiter_ = std::move(done);
    };
    auto failure = co_await runtime::await_completion<std::exception_ptr>(std::move(step));
    if (failure) std::rethrow_exception(failure);
  }

 private:
  bool ended_ = false;
  std::exception_ptr failure_;
  std::function<void(std::exception_ptr)> waiter_;
};

// Whether `failure` is the end of an operation that was cancelled: what a
// send that was cut short may throw instead of returning.
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The cancellation of one turn's sends, touched only on the worker's strand:
// the abandon signal's callback posts there.
struct SendCancel {
  asio::cancellation_signal signal;
  bool sending = true;
  bool emitted = false;
};

}  // namespace

// The records whose deliveries were abandoned, from every worker of one
// `start`.
struct WorkerPool::Abandoned {
  std::mutex mutex;
  std::vector<common::Uuid> ids;
};

// What a worker carries from one turn to the next: the records it holds,
// and the report of its last outcome: handed over and waiting for the next
// claim (`next`), then under way (`report`) until the worker has seen it end.
// `abandon` and `abandoned` come from `start`; a worker run alone has a
// signal that never fires.
struct WorkerPool::WorkerState {
  std::shared_ptr<std::size_t> held = std::make_shared<std::size_t>(0);
  std::optional<asio::awaitable<void>> next;
  std::shared_ptr<OutcomeReport> report;
  runtime::StopSignal abandon;
  std::shared_ptr<Abandoned> abandoned = std::make_shared<Abandoned>();

  void launch(const asio::any_io_executor& strand) {
    if (!next) return;
    report = OutcomeReport::start(strand, std::move(*next));
    next.reset();
  }
};

// One record's turn, from its claim until its outcome is stored: the
// worker counts as active and the record's share of the memory of large
// messages is held.
struct WorkerPool::Turn {
  ActiveWorker active;
  std::chrono::steady_clock::time_point started;
  std::string_view source;
  std::unique_ptr<RecordCharge> charge;
};

asio::awaitable<void> WorkerPool::settle(std::shared_ptr<WorkerState> state) {
  // The executor is taken into a local first (GCC 12: see zendra/runtime.hpp).
  auto strand = co_await asio::this_coro::executor;
  state->launch(strand);
  if (auto last = std::move(state->report)) co_await OutcomeReport::wait(std::move(last));
}

asio::awaitable<void> WorkerPool::report(std::shared_ptr<WorkerState> state, asio::awaitable<void> task) {
  // One outcome at a time per worker, stored in the order of its turns.
  co_await settle(state);
  // It goes to the queue right behind the next claim, which so never waits
  // for this outcome's sync.
  state->next = std::move(task);
}

asio::awaitable<void> WorkerPool::store_failure(std::shared_ptr<WorkerPool> pool, common::Uuid id, std::string error,
                                                Turn turn) {
  // What `fail` returns is dropped: the record then stays Processing, and
  // is delivered again after the next start.
  auto step = [queue = pool->queue_, id, error = std::move(error)](MessageQueue::Completion<void> done) mutable {
    queue->fail_async(id, std::move(error), std::move(done));
  };
  (void)co_await runtime::await_completion<common::Result<void, QueueError>>(std::move(step));
  broker_metrics()
      .queue_processing_duration.with_labels({turn.source})
      .observe(std::chrono::steady_clock::now() - turn.started);
}

asio::awaitable<void> WorkerPool::store_completion(std::shared_ptr<WorkerPool> pool, std::size_t worker,
                                                   common::Uuid id, Turn turn) {
  auto step = [queue = pool->queue_, id](MessageQueue::Completion<void> done) {
    queue->complete_async(id, std::move(done));
  };
  auto completed = co_await runtime::await_completion<common::Result<void, QueueError>>(std::move(step));
  auto& metrics = broker_metrics();
  const std::string worker_id = std::to_string(worker);
  if (!completed) {
    metrics.worker_errors_total.with_labels({worker_id, "complete"}).inc();
    common::log::error(kTarget, fmt::format("Worker {} failed to mark {} complete: {}", worker, id.to_string(),
                                            completed.error().text()));
  } else {
    metrics.messages_processed_total.with_labels({turn.source}).inc();
    metrics.worker_messages_processed.with_labels({worker_id}).inc();
    common::log::info(kTarget, fmt::format("Worker {} completed message {}", worker, id.to_string()));
  }
  metrics.queue_processing_duration.with_labels({turn.source}).observe(std::chrono::steady_clock::now() - turn.started);
}

WorkerPool::WorkerPool(std::vector<std::shared_ptr<MessageSink>> sinks, std::optional<MshOverrides> msh_overrides,
                       std::shared_ptr<MessageQueue> queue, std::size_t count, runtime::TaskTracker tracker,
                       WorkerTiming timing, std::shared_ptr<MessageMemory> memory)
    : sinks_(std::move(sinks)),
      msh_overrides_(std::move(msh_overrides)),
      queue_(std::move(queue)),
      count_(count),
      tracker_(std::move(tracker)),
      timing_(timing),
      memory_(std::move(memory)) {}

asio::awaitable<void> WorkerPool::start(std::shared_ptr<WorkerPool> pool, runtime::StopSignal stop,
                                        runtime::StopSignal abandon) {
  common::log::info(kTarget, fmt::format("Starting {} workers", pool->count_));
  // Abandoning the deliveries under way also ends the workers.
  auto stops = abandon.on_fire([stop] { stop.fire(); });
  auto abandoned = std::make_shared<Abandoned>();
  auto executor = co_await asio::this_coro::executor;
  // Each worker reports its end on this channel; it never fills, since it
  // holds one slot per worker.
  runtime::Channel<std::size_t> ended(executor, pool->count_ + 1);
  std::size_t started = 0;
  for (std::size_t id = 0; id < pool->count_; ++id) {
    // The worker holds its token itself, so that it has left the tracker
    // before it reports its end and `start` can complete.
    auto token = pool->tracker_.try_enter();
    if (!token) continue;  // the broker is stopping: this worker never starts
    auto state = std::make_shared<WorkerState>();
    state->abandon = abandon;
    state->abandoned = abandoned;
    auto worker = [](std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop,
                     std::shared_ptr<WorkerState> state, runtime::Channel<std::size_t> ended,
                     runtime::TaskTracker::Token token) -> asio::awaitable<void> {
      // Reported however the worker ends, a broken invariant included.
      struct Report {
        std::optional<runtime::TaskTracker::Token> token;
        runtime::Channel<std::size_t> channel;
        std::size_t id;
        ~Report() {
          token.reset();
          (void)channel.try_send(id);
        }
      } report{std::move(token), ended, id};
      co_await run(std::move(pool), id, std::move(stop), std::move(state));
    };
    runtime::spawn(runtime::unstranded(executor), fmt::format("worker {}", id),
                   worker(pool, id, stop, std::move(state), ended, std::move(*token)));
    ++started;
  }
  for (std::size_t done = 0; done < started; ++done) {
    if (!co_await ended.receive()) break;
  }
  // Every worker has ended: nothing delivers the abandoned records any more.
  co_await return_abandoned(pool, std::move(abandoned));
}

asio::awaitable<void> WorkerPool::return_abandoned(std::shared_ptr<WorkerPool> pool,
                                                   std::shared_ptr<Abandoned> abandoned) {
  std::vector<common::Uuid> ids;
  {
    std::lock_guard lock(abandoned->mutex);
    ids.swap(abandoned->ids);
  }
  if (ids.empty()) co_return;
  auto step = [queue = pool->queue_, ids = std::move(ids)](MessageQueue::Completion<std::size_t> done) mutable {
    queue->return_abandoned_async(std::move(ids), std::move(done));
  };
  auto returned = co_await runtime::await_completion<common::Result<std::size_t, QueueError>>(std::move(step));
  // Records that could not be written back stay Processing in the file; the
  // next open returns them to Pending.
  if (!returned)
    common::log::error(kTarget,
                       fmt::format("Failed to return abandoned deliveries to Pending: {}", returned.error().text()));
}

void WorkerPool::abandon_turn(std::size_t id, const QueuedMessage& record, const std::shared_ptr<WorkerState>& state) {
  common::log::warn(kTarget, fmt::format("Worker {} abandoned message {} at the stop", id, record.key()));
  std::lock_guard lock(state->abandoned->mutex);
  state->abandoned->ids.push_back(record.id);
}

asio::awaitable<void> WorkerPool::run_worker(std::shared_ptr<WorkerPool> pool, std::size_t id,
                                             runtime::StopSignal stop) {
  co_await run(std::move(pool), id, std::move(stop), std::make_shared<WorkerState>());
}

asio::awaitable<void> WorkerPool::run(std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop,
                                      std::shared_ptr<WorkerState> state) {
  common::log::debug(kTarget, fmt::format("Worker {} started", id));
  // The outcome of the last turn may still be being stored when the loop
  // ends, a broken invariant included: the worker ends after it.
  std::exception_ptr failure;
  try {
    co_await work(pool, id, stop, state);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await settle(state);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> WorkerPool::work(std::shared_ptr<WorkerPool> pool, std::size_t id, runtime::StopSignal stop,
                                       std::shared_ptr<WorkerState> state) {
  const std::string worker_id = std::to_string(id);
  // A large record costs its stored size and its page in the claim (the
  // worker's copy and the new page) and in the completion (a copy and the
  // new page), and its size once per sink and once more in the delivery
  // (the message and one request body per sink).
  const std::size_t copies = std::max<std::size_t>(2, 1 + pool->sinks_.size());
  std::shared_ptr<RecordCharge> held;
  if (pool->memory_) held = std::make_shared<RecordCharge>(pool->memory_);
  auto strand = co_await asio::this_coro::executor;
  while (!stop.fired()) {
    QueueStorage::Admission admit;
    if (held) {
      held->refused = 0;
      held->admitted = false;
      admit = [held, copies](std::size_t stored) {
        const std::size_t need = std::max(stored * copies, stored + MessageMemory::page_for(stored));
        held->take_granted();
        if (!held->wait && (held->charge.total() >= need || held->memory->try_charge_record(need, held->charge))) {
          held->admitted = true;
          return true;
        }
        held->refused = need;
        return false;
      };
    }
    auto step = [queue = pool->queue_, admit, state,
                 strand](MessageQueue::Completion<std::optional<QueuedMessage>> done) {
      queue->dequeue_async(std::move(done), admit);
      state->launch(strand);
    };
    auto taken =
        co_await runtime::await_completion<common::Result<std::optional<QueuedMessage>, QueueError>>(std::move(step));
    // What was had for a record other than the one claimed goes back, and
    // so does the place in line once no large record waits for memory.
    if (held && !held->admitted && held->refused == 0) held->release();
    if (!taken) {
      broker_metrics().worker_errors_total.with_labels({worker_id, "dequeue"}).inc();
      common::log::error(kTarget, fmt::format("Worker {} dequeue error: {}", id, taken.error().text()));
      co_await stop.sleep_for(pool->timing_.error_pause);
      continue;
    }
    if (!*taken) {
      if (held && held->refused != 0) {
        // A large record waits for memory, in line: the idle pause, cut
        // short once it has been granted.
        co_await wait_for_memory(held, pool->timing_.idle_pause, stop);
        continue;
      }
      co_await stop.sleep_for(pool->timing_.idle_pause);
      continue;
    }
    Turn turn{ActiveWorker(state->held), std::chrono::steady_clock::now(), source_label((*taken)->source.source_type),
              nullptr};
    if (held && held->admitted) {
      // The record's charge stays with it until its outcome is stored; the
      // next claim charges afresh.
      turn.charge = std::make_unique<RecordCharge>(pool->memory_);
      turn.charge->charge = std::exchange(held->charge, MessageMemory::Charge{});
    }
    co_await deliver(pool, id, std::move(**taken), state, std::move(turn));
  }
}

asio::awaitable<std::optional<std::vector<common::Result<void>>>> WorkerPool::send_all(
    std::shared_ptr<WorkerPool> pool, std::vector<std::string> bodies, bool retry, std::shared_ptr<WorkerState> state) {
  // Every sink's send runs at once inside this task; the attempt takes as
  // long as the slowest sink.
  auto executor = co_await asio::this_coro::executor;
  auto timed = [](asio::awaitable<common::Result<void>> send, bool retry) -> asio::awaitable<common::Result<void>> {
    auto begun = std::chrono::steady_clock::now();
    auto result = co_await std::move(send);
    // A send cut short by the stop is no delivery, failed or not.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return result;
    auto& metrics = broker_metrics();
    metrics.sink_delivery_duration.with_labels({"webhook"}).observe(std::chrono::steady_clock::now() - begun);
    metrics.sink_deliveries_total.with_labels({"webhook", result ? "success" : "failure"}).inc();
    if (retry) metrics.sink_retries_total.with_labels({"webhook"}).inc();
    co_return result;
  };
  using Send = decltype(asio::co_spawn(executor, timed(pool->sinks_.front()->send({}), retry), asio::deferred));
  std::vector<Send> sends;
  sends.reserve(pool->sinks_.size());
  for (std::size_t i = 0; i < pool->sinks_.size(); ++i)
    sends.push_back(
        asio::co_spawn(executor, timed(pool->sinks_[i]->send(std::move(bodies[i])), retry), asio::deferred));
  bodies.clear();

  // Abandoning the deliveries cancels every send of the group at once; the
  // group still waits until each has ended (a webhook's request is taken
  // off its client at once). The signal and the group are touched on this
  // strand only.
  auto cancel = std::make_shared<SendCancel>();
  auto registration = state->abandon.on_fire([cancel, executor] {
    asio::post(executor, [cancel] {
      if (!cancel->sending) return;
      cancel->emitted = true;
      cancel->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto group = asio::experimental::make_parallel_group(std::move(sends))
                   .async_wait(asio::experimental::wait_for_all(),
                               asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
  auto [order, failures, results] = co_await std::move(group);
  (void)order;
  cancel->sending = false;
  for (const auto& failure : failures) {
    // A broken invariant inside a send ends this worker, as it would
    // had the send run directly in it.
    if (failure && !(cancel->emitted && is_cancellation(failure))) std::rethrow_exception(failure);
  }
  if (cancel->emitted) co_return std::nullopt;
  co_return std::optional<std::vector<common::Result<void>>>(std::move(results));
}

asio::awaitable<void> WorkerPool::deliver(std::shared_ptr<WorkerPool> pool, std::size_t id, QueuedMessage record,
                                          std::shared_ptr<WorkerState> state, Turn turn) {
  const auto message_id = record.key();
  auto& metrics = broker_metrics();
  const std::string worker_id = std::to_string(id);
  const std::string_view source = turn.source;
  common::log::debug(kTarget, fmt::format("Worker {} processing message {}", id, message_id));

  // Nothing is read into a tree of fields: the header is kept as its text
  // and the record's text becomes the message's lines, moved to the front of
  // its own buffer, so a large record is not copied into another one.
  auto parsed = MessageText::parse(std::move(record.content));
  if (!parsed) {
    common::log::error(kTarget, fmt::format("Worker {} parse error for {}: {}", id, message_id, parsed.error().text()));
    metrics.worker_errors_total.with_labels({worker_id, "parse"}).inc();
    metrics.messages_failed_total.with_labels({source, "parse"}).inc();
    auto stored =
        store_failure(pool, record.id, replace_invalid_utf8("Parse error: " + parsed.error().text()), std::move(turn));
    co_await report(state, std::move(stored));
    co_return;
  }
  MessageText message = std::move(parsed).value();
  if (pool->msh_overrides_) apply_msh_overrides(message.header, *pool->msh_overrides_);

  if (!pool->sinks_.empty()) {
    // Every body is built here, from the message, before any send has
    // begun, and each send owns its body; the message is let go before the
    // sends run. At most the message and one body per sink are held at
    // once, as the record's charge counts them.
    std::vector<std::string> bodies;
    bodies.reserve(pool->sinks_.size());
    for (const auto& sink : pool->sinks_) bodies.push_back(sink->request_body(message));
    // The sends need nothing more of the message while they run.
    message = MessageText();
    // A record claimed as the deliveries were abandoned is not sent at all.
    std::optional<std::vector<common::Result<void>>> sent;
    if (!state->abandon.fired()) {
      // Named first (GCC 12: see zendra/runtime.hpp).
      auto sending = send_all(pool, std::move(bodies), record.attempts > 0, state);
      sent = co_await std::move(sending);
    }
    if (!sent) {
      abandon_turn(id, record, state);
      co_return;
    }
    const auto& results = *sent;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i]) continue;
      // A peer's answer may hold any bytes (a Location header, a body in
      // another character set); what is stored and logged stays UTF-8.
      auto error = replace_invalid_utf8(fmt::format("Sink {} failed: {}", i, results[i].error().text()));
      common::log::warn(kTarget, fmt::format("Worker {} failed message {}: {}", id, message_id, error));
      metrics.worker_errors_total.with_labels({worker_id, "delivery"}).inc();
      metrics.messages_failed_total.with_labels({source, "delivery"}).inc();
      auto stored = store_failure(pool, record.id, std::move(error), std::move(turn));
      co_await report(state, std::move(stored));
      co_return;
    }
  }
  auto stored = store_completion(pool, id, record.id, std::move(turn));
  co_await report(state, std::move(stored));
}

}  // namespace zendra::worker
