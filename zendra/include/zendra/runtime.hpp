// The broker's shared asynchronous runtime.
//
// One `asio::io_context` runs on a pool of threads (at least four); every
// task of the broker is a C++20 coroutine on it. Work that blocks a thread
// (a storage transaction, a file read or move, a process launch) goes to a
// separate blocking pool through `run_blocking`, so the runtime threads never
// stall behind the database writer.
//
// What this module owns:
// - `Runtime`: the io_context, its threads and the blocking pool.
// - `run_blocking(fn)`: runs `fn` on the blocking pool of the awaiting
//   coroutine's io_context and resumes the coroutine on its own executor with
//   the result; an exception thrown by `fn` (an `InvariantViolation`
//   included) is rethrown in the coroutine, never lost.
// - `StopSignal`: a one-shot signal that tasks await or observe.
// - `TaskTracker`: counts live tasks that hold a shared resource, so that a
//   stop can wait (bounded) for every holder before the resource closes.
// - `spawn`: starts a task on a strand of its own, optionally tracked, and
//   catches what escapes it at the task boundary (a broken invariant is
//   logged and ends only that task).
// - `Channel<T>`: a bounded channel from a foreign thread (such as the folder
//   notifier's) into the runtime.
// - `Lanes`: a few io_contexts of one thread each, beside the shared one, for
//   tasks that are short and many (the MLLP connections): a task placed on
//   a lane runs on its thread from start to end, so its steps cost no hand-off
//   between threads and no strand.
//
// Coroutines in this code base take their parameters by value and capture
// nothing by reference; the handles here (`StopSignal`, `TaskTracker`,
// `Channel`) are cheap to copy for that reason.
//
// Awaiting under GCC 12. GCC 12, Debian 12's compiler, destroys a
// class-type temporary that is made inside the full expression of a
// `co_await` twice: a lambda passed straight to `run_blocking`, a
// `std::string` argument made from a literal, a by-value argument of the
// operation awaited. The second destruction frees memory or releases a
// resource that is already gone (it was seen as a double free). Code that
// awaits therefore makes such values in full expressions of their own:
// arguments as named locals (or texts as `std::string_view`, whose
// destruction does nothing), and the operation itself as a named local,
// awaited as `co_await std::move(operation)`. Where code is written so for
// this reason alone, a short comment points here.
//
// Thread-safety: every function here may be called from any thread, except
// where a comment says otherwise. Each task spawned by `spawn` runs on its own
// strand, so the objects a task creates from its executor (sockets, timers)
// are only ever touched by one thread at a time.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/hand_off.hpp"

namespace zendra::runtime {

namespace asio = boost::asio;

inline constexpr std::size_t kMinRuntimeThreads = 4;

// The executor beneath the strand(s) that `executor` is, or `executor`
// itself. A task passes its own executor to `spawn` to start a sibling on a
// strand of its own rather than on one nested in its own.
asio::any_io_executor unstranded(const asio::any_io_executor& executor);

namespace detail {

// The blocking pool of one io_context, kept as a service of that context so
// that `run_blocking` finds it from the awaiting coroutine's executor alone.
// A context without a `Runtime` (a bare io_context in a test) gets a default
// pool on first use.
class BlockingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& context);
  BlockingService(asio::execution_context& context, std::size_t threads);
  ~BlockingService() override;

  asio::thread_pool& pool() { return pool_; }
  std::size_t threads() const { return threads_; }

 private:
  void shutdown() override;

  std::size_t threads_;
  asio::thread_pool pool_;
};

asio::thread_pool& blocking_pool_for(const asio::any_io_executor& executor);

// Marks a lane's io_context with the context whose blocking pool and lanes
// it shares.
class LaneMark : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LaneMark(asio::execution_context& context, asio::io_context* owner = nullptr)
      : asio::execution_context::service(context), owner(owner) {}
  asio::io_context* const owner;

 private:
  void shutdown() override {}
};

// A lane's io_context, run by one thread.
class LaneContext : public asio::io_context {
 public:
  explicit LaneContext(asio::io_context& owner) : asio::io_context(1) { asio::make_service<LaneMark>(*this, &owner); }
  // Destroys what is queued and pending here while the object stays, for
  // handlers elsewhere that still hold this lane's sockets or timers.
  void shut_down() { shutdown(); }
};

// The context whose services a task on `executor` uses: a lane's owner, or
// the executor's own context.
asio::execution_context& home_context(const asio::any_io_executor& executor);

// Posts one handler to `executor` that runs every item it is handed.
common::HandOffBatch::Deliver hand_off_to(asio::any_io_executor executor);

// Posts `work` to `pool`; completes on the handler's own executor with the
// exception `work` threw, or with none.
template <typename Work, typename Token>
auto async_run_on(asio::thread_pool::executor_type pool, Work work, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [pool](auto handler, Work work) mutable {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          guard.reset();
        });
      },
      token, std::move(work));
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
// own executor with `fn`'s result. An exception thrown by `fn` is rethrown in
// the coroutine. `fn` is taken by value; it must not refer to the coroutine's
// locals by reference.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto pool = detail::blocking_pool_for(executor).get_executor();
  if constexpr (std::is_void_v<R>) {
    // The operation, with the by-value work argument, is named first (GCC
    // 12: see the note at the top of this file).
    auto operation = detail::async_run_on(pool, std::move(fn), asio::use_awaitable);
    co_await std::move(operation);
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    auto work = [slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); };
    auto operation = detail::async_run_on(pool, std::move(work), asio::use_awaitable);
    co_await std::move(operation);
    R result = std::move(**slot);
    co_return result;
  }
}

// Runs an operation that reports through a callback: `start(done)` is
// called at once, and `done(value)`, called once from any thread, resumes
// the awaiting coroutine on its own executor with `value`. No thread waits
// meanwhile. `done` is a `std::function<void(R)>`.
template <typename R, typename Start>
asio::awaitable<R> await_completion(Start start) {
  auto slot = std::make_shared<std::optional<R>>();
  auto initiate = [slot, start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    auto held = std::make_shared<Handler>(std::move(handler));
    start(std::function<void(R)>([slot, held, guard](R value) mutable {
      slot->emplace(std::move(value));
      auto* batch = common::HandOffBatch::current();
      if (!batch) {
        asio::post(guard.get_executor(), [held]() mutable { std::move (*held)(); });
        guard.reset();
        return;
      }
      // A thread that reports many operations at once (the queue's
      // committer) hands them to the io_context in one posted handler, which
      // resumes each on its own executor from inside the pool.
      asio::any_io_executor inner = unstranded(guard.get_executor());
      auto* context = &asio::query(inner, asio::execution::context);
      // On a lane the batch's handler already runs on the task's own thread,
      // which is its strand: the task resumes there at once.
      auto resume = [held, guard = std::move(guard)]() mutable {
        // The executor is held while its target is looked at: the target
        // lives inside it.
        const auto executor = guard.get_executor();
        const auto* own = executor.template target<asio::io_context::executor_type>();
        if (own && own->running_in_this_thread()) {
          std::move (*held)();
        } else {
          asio::post(guard.get_executor(), [held]() mutable { std::move (*held)(); });
        }
        guard.reset();
      };
      auto make_deliver = [&inner] { return detail::hand_off_to(inner); };
      batch->add(context, make_deliver, std::move(resume));
    }));
  };
  // Built in a full expression of its own (see `run_blocking`).
  auto operation =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  co_await std::move(operation);
  R result = std::move(**slot);
  co_return result;
}

// A one-shot stop signal. Copies share one state; `fire` takes effect once,
// and later calls do nothing.
class StopSignal {
 public:
  // Keeps a callback registered while it lives. A callback may still be
  // running on the firing thread when its registration is destroyed, so a
  // callback touches only what it owns (it usually posts to a strand).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class StopSignal;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  StopSignal();

  void fire() const;
  bool fired() const;

  // Calls `callback` once when the signal fires, on the firing thread; at
  // once, on this thread, when it has already fired.
  [[nodiscard]] Registration on_fire(std::function<void()> callback) const;

  // Completes when the signal fires (at once when it has). It may be
  // combined with other operations through Asio's awaitable operators; the
  // loser of such a race is cancelled cleanly.
  asio::awaitable<void> wait() const;

  // Sleeps for `duration` unless the signal fires first. True when the
  // whole pause passed, false when the signal cut it short (or had fired).
  asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration) const;

  // Hands a sleep its wake: `arm` is called once, before the sleep begins,
  // with a callback that may be called from any thread, any number of
  // times, also long after the sleep has ended (it then does nothing).
  using Arm = std::function<void(std::function<void()> wake)>;
  // Sleeps as `sleep_for` does, and also ends at the first call of the wake
  // that `arm` is handed (a call before the sleep begins ends it at once).
  // True unless the signal cut it short (or had fired). A task that waits
  // for another to let go of something arms it with that one's wake-up.
  asio::awaitable<bool> sleep_until_woken(std::chrono::nanoseconds duration, Arm arm) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

// Counts the live tasks that hold a shared resource. A task enters before it
// starts and leaves when its token is destroyed; once the tracker is closed,
// no task enters any more, so "idle after close" is final.
class TaskTracker {
 public:
  class Token {
   public:
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class TaskTracker;
    struct State;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  TaskTracker();

  // A token, or none when the tracker is closed.
  std::optional<Token> try_enter() const;
  void close() const;
  bool closed() const;
  std::size_t active() const;

  // Blocks the calling thread until no task is live or `limit` has passed.
  // True when idle. Never call it on a runtime thread: use `wait_idle`.
  bool wait_idle_for(std::chrono::nanoseconds limit) const;

  // The same, awaited: the wait occupies a thread of the blocking pool.
  asio::awaitable<bool> wait_idle(std::chrono::nanoseconds limit) const;

 private:
  std::shared_ptr<Token::State> state_;
};

// Starts `task` on a new strand over the executor beneath `executor`. Whatever escapes the task is
// caught at its boundary and logged (target "zendra::runtime", field `task`
// naming it): a broken invariant ends only this task.
void spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> task);

// The same for a task that holds a shared resource: it holds a token of
// `tracker` for its whole life. When the tracker is closed the task is not
// started (its coroutine is destroyed unrun) and the result is false.
bool spawn(asio::any_io_executor executor, TaskTracker tracker, std::string name, asio::awaitable<void> task);

namespace detail {
class LaneService;
}

// A few io_contexts of one thread each (`LaneContext`), kept by the runtime
// beside its shared context. A task placed on a lane (`spawn_on_lane`) runs
// on the lane's one thread from its start to its end: the lane is its strand,
// its sockets and timers use the lane's own reactor, and a completion that
// comes from another thread (a commit) wakes that thread alone. Each lane
// counts the placed tasks alive on it, so a new one can go to the least busy.
//
// Thread-safety: every function may be called from any thread; `stop` and the
// destructor never from a lane's thread.
class Lanes {
 public:
  Lanes(asio::io_context& owner, std::size_t count);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  // Stops the lanes and destroys their contexts with the tasks still on them.
  ~Lanes();

  std::size_t size() const { return lanes_.size(); }
  asio::io_context::executor_type executor(std::size_t lane) { return lanes_[lane]->context.get_executor(); }
  asio::io_context& context(std::size_t lane) { return lanes_[lane]->context; }
  // The placed tasks alive on `lane`.
  std::size_t load(std::size_t lane) const { return lanes_[lane]->load.load(std::memory_order_relaxed); }
  // The lane with the fewest placed tasks; `preferred` when it has no more
  // than any other.
  std::size_t least_busy(std::size_t preferred) const;
  // The lane that `executor` is, if it is one of these.
  std::optional<std::size_t> lane_of(const asio::any_io_executor& executor) const;

  // Stops the lanes' contexts and joins their threads; what is queued stays
  // until the destructor. Idempotent.
  void stop();

 private:
  friend bool spawn_on_lane(Lanes& lanes, std::size_t lane, TaskTracker tracker, std::string name,
                            asio::awaitable<void> task);
  friend class detail::LaneService;
  // `load` comes first: the context's destruction ends the tasks that count in it.
  struct Lane {
    explicit Lane(asio::io_context& owner) : context(owner) {}
    std::atomic<std::size_t> load{0};
    detail::LaneContext context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex stop_mutex_;
};

// The lanes of the runtime that `executor` belongs to (a lane's included),
// or null for a context without lanes (a bare io_context in a test).
Lanes* lanes_for(const asio::any_io_executor& executor);

// Starts `task` on `lane`, directly on its one thread (no strand), holding a
// token of `tracker` and counting in the lane's load for its whole life;
// what escapes it is caught as `spawn` does. False, with the task destroyed
// unrun, when the tracker is closed.
bool spawn_on_lane(Lanes& lanes, std::size_t lane, TaskTracker tracker, std::string name, asio::awaitable<void> task);

// A bounded channel from threads outside the runtime into it. A foreign
// thread sends with `blocking_send`, which waits while the channel is full;
// tasks receive with `receive`. `close` wakes every waiter: senders get
// false, receivers none, and values still queued are dropped.
template <typename T>
class Channel {
  static_assert(std::is_default_constructible_v<T>, "channel values must be default-constructible");
  using Inner = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  Channel(asio::any_io_executor executor, std::size_t capacity)
      : inner_(std::make_shared<Inner>(std::move(executor), capacity)) {}

  // Never call this on a runtime thread: it blocks the thread while the
  // channel is full.
  bool blocking_send(T value) const {
    if (!inner_->is_open()) return false;
    if (inner_->try_send(boost::system::error_code{}, value)) return true;
    try {
      inner_->async_send(boost::system::error_code{}, std::move(value), asio::use_future).get();
      return true;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }

  bool try_send(T value) const { return inner_->try_send(boost::system::error_code{}, std::move(value)); }

  asio::awaitable<std::optional<T>> receive() const { return receive_from(inner_); }

  void close() const {
    inner_->cancel();
    inner_->close();
  }

 private:
  static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<Inner> inner) {
    auto [error, value] = co_await inner->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  std::shared_ptr<Inner> inner_;
};

// The runtime: one io_context on `threads` threads and a blocking pool.
class Runtime {
 public:
  struct Options {
    // Runtime threads; 0 means half the processors this process may use,
    // and never fewer than four.
    std::size_t threads = 0;
    // Blocking-pool threads; 0 means four per usable processor, at least
    // sixteen.
    std::size_t blocking_threads = 0;
    // Lanes; 0 means a third of the processors this process may use, at
    // least two and at most eight.
    std::size_t lanes = 0;
  };

  explicit Runtime(Options options);
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts the runtime down (see `shutdown`).
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t threads() const { return threads_.size(); }
  std::size_t blocking_threads() const;
  Lanes& lanes() { return *lanes_; }

  // Stops the io_context and joins its threads, then the lanes and theirs;
  // tasks still suspended are destroyed with the contexts. Idempotent. Never
  // call it on a runtime thread.
  void shutdown();

  // Runs `task` on the runtime and blocks the calling thread (which must not
  // be a runtime thread) until it ends; its exception is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
    } else {
      // A future needs a default-constructible value; an optional is one.
      return std::move(
          *asio::co_spawn(asio::make_strand(context_), optional_of(std::move(task)), asio::use_future).get());
    }
  }

 private:
  template <typename T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }

  asio::io_context context_;
  // Kept as a service of `context_` (so `lanes_for` finds it); owned there.
  Lanes* lanes_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex shutdown_mutex_;
};

}  // namespace zendra::runtime
