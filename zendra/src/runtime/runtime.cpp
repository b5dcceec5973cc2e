#include "zendra/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "common/invariant.hpp"
#include "common/log.hpp"

namespace zendra::runtime {

namespace {
constexpr std::string_view kTarget = "zendra::runtime";

// The processors this process may run on (its affinity mask, as `taskset`
// or a container's CPU set narrows it), else the machine's count.
std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (auto count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::size_t default_blocking_threads() { return std::max<std::size_t>(16, 4 * processor_count()); }

// Every runtime thread takes its handlers from the io_context's one queue,
// and a handler posted while threads sleep wakes one of them. The handlers
// are short (storage work runs on the committer and the blocking pool), so
// threads beyond half the processors add wake-ups and contention on that
// queue rather than throughput.
std::size_t default_runtime_threads() { return std::max(kMinRuntimeThreads, processor_count() / 2); }

// A lane serves many short connections on one thread; a third of the
// processors leaves the rest to the kernel's part of those connections, the
// committer and the shared pool.
std::size_t default_lanes() { return std::clamp<std::size_t>((processor_count() + 2) / 3, 2, 8); }

// Runs `context` on the calling thread until it is stopped. Handlers catch
// their own failures (tasks go through `spawn`); one that still escapes is
// logged and the thread keeps serving.
void serve_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      common::log::error(kTarget, "Runtime handler failed", {{"error", e.what()}});
    }
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Blocking pool

namespace detail {

asio::execution_context::id BlockingService::id;

BlockingService::BlockingService(asio::execution_context& context)
    : BlockingService(context, default_blocking_threads()) {}

BlockingService::BlockingService(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), threads_(threads), pool_(threads) {}

BlockingService::~BlockingService() { pool_.join(); }

// Runs while the owning context shuts down, before its scheduler does (the
// scheduler is the older service): work already queued finishes and posts its
// completion to the context, which then destroys it unrun.
void BlockingService::shutdown() { pool_.join(); }

asio::execution_context& home_context(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<LaneMark>(context)) return *asio::use_service<LaneMark>(context).owner;
  return context;
}

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor) {
  return asio::use_service<BlockingService>(home_context(executor)).pool();
}

// The runtime's lanes, kept as a service of its shared context. At that
// context's destruction the lanes stop first and their contexts shut down
// (their tasks are destroyed) while the shared context still stands; the
// lane contexts themselves go only with the services, so a handler of the
// shared context that still holds a lane's socket finds its reactor.
class LaneService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LaneService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Set once by the runtime, before any task can look.
  std::unique_ptr<Lanes> lanes;

 private:
  void shutdown() override {
    if (!lanes) return;
    lanes->stop();
    for (auto& lane : lanes->lanes_) lane->context.shut_down();
  }
};

asio::execution_context::id LaneService::id;
asio::execution_context::id LaneMark::id;

common::HandOffBatch::Deliver hand_off_to(asio::any_io_executor executor) {
  return [executor = std::move(executor)](std::vector<common::HandOffBatch::Work>& work) {
    // The items leave `work` only once nothing can fail any more, so a
    // failed post leaves them to the batch.
    auto items = std::make_shared<std::vector<common::HandOffBatch::Work>>();
    // An item may resume its task right here (on a lane): one that throws
    // is logged as a runtime thread logs it, and the others still run.
    auto run = [items] {
      for (auto& item : *items) {
        try {
          item();
        } catch (const std::exception& e) {
          common::log::error(kTarget, "Runtime handler failed", {{"error", e.what()}});
        }
      }
    };
    items->swap(work);
    try {
      asio::post(executor, std::move(run));
    } catch (...) {
      work.swap(*items);
      throw;
    }
  };
}

}  // namespace detail

// ---------------------------------------------------------------------------
// StopSignal

struct StopSignal::Registration::State {
  std::mutex mutex;
  bool fired = false;
  // `fired`, for the readers that only look (every connection does, often):
  // set under the mutex, read without it.
  std::atomic<bool> fired_seen{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    callbacks.erase(id);
  }
};

StopSignal::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (state_) state_->remove(id_);
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopSignal::Registration::~Registration() {
  if (state_) state_->remove(id_);
}

StopSignal::StopSignal() : state_(std::make_shared<Registration::State>()) {}

void StopSignal::fire() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    state_->fired_seen.store(true, std::memory_order_release);
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool StopSignal::fired() const { return state_->fired_seen.load(std::memory_order_acquire); }

StopSignal::Registration StopSignal::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

namespace {

// A timer whose every operation runs on a strand of its own, so a firing
// thread and the awaiting coroutine never touch it at the same time.
// `stopped` is read and written on that strand only.
struct StrandTimer {
  explicit StrandTimer(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

// Waits on `timer` until `until` or until `stopped` is set. A cancellation
// requested through the caller's slot (as Asio's awaitable operators do for
// the loser of a race) is carried to the strand too; the slot is cleared on
// the caller's executor before the caller resumes.
template <typename Token>
auto async_wait_on_strand(std::shared_ptr<StrandTimer> timer, asio::steady_timer::time_point until, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [timer, until](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([timer](asio::cancellation_type) {
            asio::post(timer->strand, [timer] {
              timer->stopped = true;
              timer->timer.cancel();
            });
          });
        }
        auto home = asio::get_associated_executor(handler);
        // The wrapper carries no slot of its own, so the timer never touches
        // the caller's slot from the strand.
        auto done =
            asio::bind_executor(home, [slot, handler = std::move(handler)](boost::system::error_code error) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(error);
            });
        asio::dispatch(timer->strand, [timer, until, done = std::move(done)]() mutable {
          if (timer->stopped) {
            asio::post(asio::append(std::move(done), asio::error::operation_aborted));
            return;
          }
          timer->timer.expires_at(until);
          timer->timer.async_wait(std::move(done));
        });
      },
      token);
}

// `arm`, when given, is handed a wake that ends the pause as the signal
// does; a wake that comes before the wait has begun ends it at once.
asio::awaitable<bool> pause_until_fired(StopSignal signal, asio::steady_timer::time_point until,
                                        StopSignal::Arm arm = nullptr) {
  if (signal.fired()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<StrandTimer>(executor);
  auto cut = [timer] {
    asio::post(timer->strand, [timer] {
      timer->stopped = true;
      timer->timer.cancel();
    });
  };
  auto registration = signal.on_fire(cut);
  if (arm) arm(cut);
  auto [error] = co_await async_wait_on_strand(timer, until, asio::as_tuple(asio::use_awaitable));
  (void)error;
  co_return !signal.fired();
}

}  // namespace

// `wait` and `sleep_for` hand a copy of the signal to a coroutine, so the
// awaitable never refers to `*this`.
asio::awaitable<void> StopSignal::wait() const {
  return [](StopSignal signal) -> asio::awaitable<void> {
    // Ends when the signal fires, or when the caller cancels the wait.
    co_await pause_until_fired(signal, asio::steady_timer::time_point::max());
  }(*this);
}

namespace {

// Now plus `duration`, or the end of time for a duration beyond it.
asio::steady_timer::time_point deadline_after(std::chrono::nanoseconds duration) {
  const auto now = asio::steady_timer::clock_type::now();
  const auto left = asio::steady_timer::time_point::max() - now;
  if (duration >= std::chrono::duration_cast<std::chrono::nanoseconds>(left)) {
    return asio::steady_timer::time_point::max();
  }
  return now + std::chrono::duration_cast<asio::steady_timer::duration>(duration);
}

}  // namespace

asio::awaitable<bool> StopSignal::sleep_for(std::chrono::nanoseconds duration) const {
  return pause_until_fired(*this, deadline_after(duration));
}

asio::awaitable<bool> StopSignal::sleep_until_woken(std::chrono::nanoseconds duration, Arm arm) const {
  return pause_until_fired(*this, deadline_after(duration), std::move(arm));
}

// ---------------------------------------------------------------------------
// TaskTracker

struct TaskTracker::Token::State {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() { release(); }

void TaskTracker::Token::release() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  ZENDRA_INVARIANT(state->active > 0, "task tracker released more tokens than it gave");
  if (--state->active == 0) state->idle.notify_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<Token::State>()) {}

std::optional<TaskTracker::Token> TaskTracker::try_enter() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  ++state_->active;
  return Token(state_);
}

void TaskTracker::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool TaskTracker::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

bool TaskTracker::wait_idle_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return state_->active == 0; });
}

asio::awaitable<bool> TaskTracker::wait_idle(std::chrono::nanoseconds limit) const {
  return run_blocking([tracker = *this, limit] { return tracker.wait_idle_for(limit); });
}

// ---------------------------------------------------------------------------
// spawn

namespace {

// A task's place in its lane's load.
class LaneLoad {
 public:
  LaneLoad() = default;
  explicit LaneLoad(std::atomic<std::size_t>& load) : load_(&load) { load_->fetch_add(1, std::memory_order_relaxed); }
  LaneLoad(LaneLoad&& other) noexcept : load_(std::exchange(other.load_, nullptr)) {}
  LaneLoad& operator=(LaneLoad&&) = delete;
  ~LaneLoad() { reset(); }
  void reset() {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    load_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* load_ = nullptr;
};

asio::awaitable<void> guarded(std::string name, std::optional<TaskTracker::Token> token, asio::awaitable<void> task,
                              LaneLoad load = {}) {
  try {
    co_await std::move(task);
  } catch (const common::InvariantViolation& e) {
    common::log::error(kTarget, "Task ended by a broken invariant", {{"task", name}, {"error", e.what()}});
  } catch (const boost::system::system_error& e) {
    // A task cancelled at stop ends with operation_aborted; that is no fault.
    auto level = e.code() == asio::error::operation_aborted ? common::log::Level::Debug : common::log::Level::Error;
    common::log::emit(level, kTarget, "Task ended by an exception", {{"task", name}, {"error", e.what()}});
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Task ended by an exception", {{"task", name}, {"error", e.what()}});
  } catch (...) {
    common::log::error(kTarget, "Task ended by an exception", {{"task", name}, {"error", "unknown"}});
  }
  // The token goes only after the task's own locals are gone, so a stop that
  // waits for the tracker never sees a half-ended holder.
  load.reset();
  token.reset();
}

}  // namespace

asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  return executor;
}

void spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(unstranded(executor)), guarded(std::move(name), std::nullopt, std::move(task)),
                 asio::detached);
}

bool spawn(asio::any_io_executor executor, TaskTracker tracker, std::string name, asio::awaitable<void> task) {
  auto token = tracker.try_enter();
  if (!token) return false;
  asio::co_spawn(asio::make_strand(unstranded(executor)), guarded(std::move(name), std::move(token), std::move(task)),
                 asio::detached);
  return true;
}

// ---------------------------------------------------------------------------
// Lanes

Lanes::Lanes(asio::io_context& owner, std::size_t count) {
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>(owner);
    lane->work.emplace(asio::make_work_guard(lane->context));
    // A context makes its reactor (and its descriptors) on the first socket
    // or timer; the lanes make theirs now, so a lane still serves when the
    // process has run out of descriptors.
    asio::steady_timer reactor_made(lane->context);
    lanes_.push_back(std::move(lane));
  }
  for (auto& lane : lanes_) lane->thread = std::thread([context = &lane->context] { serve_context(*context); });
}

Lanes::~Lanes() { stop(); }

void Lanes::stop() {
  std::lock_guard lock(stop_mutex_);
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->context.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

std::size_t Lanes::least_busy(std::size_t preferred) const {
  std::size_t best = preferred < lanes_.size() ? preferred : 0;
  std::size_t lowest = load(best);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (auto here = load(i); here < lowest) {
      best = i;
      lowest = here;
    }
  }
  return best;
}

std::optional<std::size_t> Lanes::lane_of(const asio::any_io_executor& executor) const {
  auto* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (context == &lanes_[i]->context) return i;
  }
  return std::nullopt;
}

Lanes* lanes_for(const asio::any_io_executor& executor) {
  auto& home = detail::home_context(executor);
  if (!asio::has_service<detail::LaneService>(home)) return nullptr;
  return asio::use_service<detail::LaneService>(home).lanes.get();
}

bool spawn_on_lane(Lanes& lanes, std::size_t lane, TaskTracker tracker, std::string name, asio::awaitable<void> task) {
  auto token = tracker.try_enter();
  if (!token) return false;
  auto& place = *lanes.lanes_[lane];
  asio::co_spawn(place.context, guarded(std::move(name), std::move(token), std::move(task), LaneLoad(place.load)),
                 asio::detached);
  return true;
}

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : work_(asio::make_work_guard(context_)) {
  auto blocking = options.blocking_threads ? options.blocking_threads : default_blocking_threads();
  asio::make_service<detail::BlockingService>(context_, blocking);
  auto& lanes = asio::make_service<detail::LaneService>(context_);
  lanes.lanes = std::make_unique<Lanes>(context_, options.lanes ? options.lanes : default_lanes());
  lanes_ = lanes.lanes.get();
  auto count = std::max(kMinRuntimeThreads, options.threads ? options.threads : default_runtime_threads());
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve_context(context_); });
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::blocking_threads() const {
  return asio::use_service<detail::BlockingService>(const_cast<asio::io_context&>(context_)).threads();
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  lanes_->stop();
}

}  // namespace zendra::runtime
