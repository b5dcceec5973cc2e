#include "zendra/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <set>
#include <stdexcept>

#include "common/invariant.hpp"
#include "common/log.hpp"

namespace zendra::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, RunsAtLeastFourThreads) {
  Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 2});
  EXPECT_GE(runtime.threads(), kMinRuntimeThreads);
  EXPECT_EQ(runtime.blocking_threads(), 2u);
}

TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnTheTasksStrand) {
  Runtime runtime(Runtime::Options{.threads = 4, .blocking_threads = 2});
  struct Seen {
    std::thread::id task_thread, blocking_thread;
    bool resumed_on_strand = false;
    int value = 0;
  };
  auto seen = runtime.block_on([]() -> asio::awaitable<Seen> {
    Seen s;
    s.task_thread = std::this_thread::get_id();
    auto [value, thread] = co_await run_blocking([] { return std::pair(41 + 1, std::this_thread::get_id()); });
    s.value = value;
    s.blocking_thread = thread;
    auto executor = co_await asio::this_coro::executor;
    s.resumed_on_strand = executor.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.task_thread, seen.blocking_thread);
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(RunBlocking, CarriesExceptionsBackToTheCoroutine) {
  Runtime runtime;
  // A broken invariant, an ordinary exception and a move-only result all
  // come back to the awaiting coroutine; a void function works too.
  auto texts = runtime.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    try {
      co_await run_blocking([]() -> int { ZENDRA_INVARIANT(false, "blocking step broke"); });
    } catch (const common::InvariantViolation& e) {
      out.push_back(std::string("invariant: ") + e.what());
    }
    try {
      co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      out.push_back(std::string("runtime: ") + e.what());
    }
    auto owned = co_await run_blocking([] { return std::make_unique<int>(7); });
    out.push_back("owned: " + std::to_string(*owned));
    co_return out;
  }());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("invariant: blocking step broke", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "runtime: disk on fire");
  EXPECT_EQ(texts[2], "owned: 7");
}

TEST(RunBlocking, BlockingWorkDoesNotStallTheRuntime) {
  // Every blocking thread waits on a latch that only a runtime task opens:
  // if blocking work ran on the runtime threads, this would never finish.
  Runtime runtime(Runtime::Options{.threads = 4, .blocking_threads = 8});
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(asio::co_spawn(
        asio::make_strand(runtime.context()),
        [](std::shared_future<void> gate_opened) -> asio::awaitable<void> {
          auto wait = [gate_opened] { gate_opened.wait(); };
          co_await run_blocking(std::move(wait));
        }(opened),
        asio::use_future));
  }
  runtime.block_on([](std::shared_ptr<std::promise<void>> g) -> asio::awaitable<void> {
    g->set_value();
    co_return;
  }(gate));
  for (auto& w : waiting) w.get();
}

TEST(AwaitCompletion, ReportsGatheredInOneBatchResumeEachTaskOnItsStrand) {
  // A foreign thread reports many operations inside one hand-off batch, as
  // the queue's committer does: no task resumes before the batch ends, and
  // then every one resumes once, on its own strand, with its own value.
  Runtime runtime(Runtime::Options{.threads = 4, .blocking_threads = 2});
  constexpr int kTasks = 20;
  std::mutex mutex;
  std::condition_variable started;
  std::vector<std::function<void(int)>> reports;
  std::atomic<int> resumed{0};
  std::vector<std::future<std::pair<int, bool>>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto task = [](std::mutex* m, std::condition_variable* cv, std::vector<std::function<void(int)>>* out,
                   std::atomic<int>* count) -> asio::awaitable<std::pair<int, bool>> {
      auto start = [m, cv, out](std::function<void(int)> done) {
        std::lock_guard lock(*m);
        out->push_back(std::move(done));
        cv->notify_all();
      };
      int value = co_await await_completion<int>(std::move(start));
      ++*count;
      auto executor = co_await asio::this_coro::executor;
      co_return std::pair(value,
                          executor.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread());
    };
    tasks.push_back(asio::co_spawn(asio::make_strand(runtime.context()), task(&mutex, &started, &reports, &resumed),
                                   asio::use_future));
  }
  {
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return reports.size() == kTasks; });
  }
  {
    common::HandOffBatch batch;
    for (int i = 0; i < kTasks; ++i) reports[static_cast<std::size_t>(i)](100 + i);
    EXPECT_EQ(resumed.load(), 0);
  }
  std::multiset<int> values;
  for (auto& task : tasks) {
    auto [value, on_strand] = task.get();
    values.insert(value);
    EXPECT_TRUE(on_strand);
  }
  EXPECT_EQ(resumed.load(), kTasks);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(*values.begin(), 100);
  EXPECT_EQ(*values.rbegin(), 100 + kTasks - 1);
  EXPECT_EQ(std::set<int>(values.begin(), values.end()).size(), static_cast<std::size_t>(kTasks));
}

TEST(Lanes, ATaskStaysOnItsLaneThreadAndCountsInItsLoad) {
  // A task placed on a lane runs on that lane's one thread before and after
  // blocking work and a report from a foreign thread; it counts in the lane's
  // load while it lives, and the least busy lane is another one meanwhile.
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.threads = 4, .blocking_threads = 2, .lanes = 2});
  auto& lanes = runtime->lanes();
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes_for(runtime->executor()), &lanes);
  TaskTracker tracker;
  struct Seen {
    std::set<std::thread::id> threads;
    std::thread::id blocking;
    Lanes* found = nullptr;
    std::optional<std::size_t> lane;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<std::function<void(int)>> report;
  auto task = [](std::shared_ptr<Seen> seen, std::promise<std::function<void(int)>>* report) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    seen->found = lanes_for(executor);
    seen->lane = seen->found ? seen->found->lane_of(executor) : std::nullopt;
    seen->threads.insert(std::this_thread::get_id());
    seen->blocking = co_await run_blocking([] { return std::this_thread::get_id(); });
    seen->threads.insert(std::this_thread::get_id());
    auto start = [report](std::function<void(int)> done) { report->set_value(std::move(done)); };
    (void)co_await await_completion<int>(std::move(start));
    seen->threads.insert(std::this_thread::get_id());
  };
  ASSERT_TRUE(spawn_on_lane(lanes, 1, tracker, "on a lane", task(seen, &report)));
  auto done = report.get_future().get();
  EXPECT_EQ(lanes.load(1), 1u);
  EXPECT_EQ(lanes.load(0), 0u);
  EXPECT_EQ(lanes.least_busy(1), 0u);
  std::thread([&] { done(7); }).join();
  ASSERT_TRUE(tracker.wait_idle_for(10s));
  EXPECT_EQ(lanes.load(1), 0u);
  EXPECT_EQ(lanes.least_busy(1), 1u);
  EXPECT_EQ(seen->found, &lanes);
  EXPECT_EQ(seen->lane, std::optional<std::size_t>(1));
  EXPECT_EQ(seen->threads.size(), 1u);
  EXPECT_EQ(seen->threads.count(seen->blocking), 0u);

  // A task still waiting at shutdown is destroyed with its lane and lets go
  // of its token; a closed tracker places nothing.
  std::promise<void> waiting;
  ASSERT_TRUE(
      spawn_on_lane(lanes, 0, tracker, "left waiting", [](std::promise<void>* waiting) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        waiting->set_value();
        co_await timer.async_wait(asio::use_awaitable);
      }(&waiting)));
  waiting.get_future().get();
  tracker.close();
  EXPECT_FALSE(spawn_on_lane(lanes, 0, tracker, "refused", []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_EQ(tracker.active(), 1u);
  runtime.reset();
  EXPECT_EQ(tracker.active(), 0u);
}

TEST(Spawn, BrokenInvariantEndsOnlyThatTask) {
  common::log::CaptureSink sink;
  Runtime runtime;
  TaskTracker tracker;
  ASSERT_TRUE(spawn(runtime.executor(), tracker, "doomed", []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ZENDRA_INVARIANT(1 + 1 == 3, "arithmetic broke");
  }()));
  ASSERT_TRUE(tracker.wait_idle_for(10s));
  auto events = sink.find("Task ended by a broken invariant", "zendra::runtime");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("task"), "doomed");
  EXPECT_NE(events[0].field("error")->find("arithmetic broke"), std::string::npos);
  // The runtime runs on.
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(StopSignal, WakesEveryWaiterAndCutsSleepsShort) {
  Runtime runtime;
  StopSignal stop;
  TaskTracker tracker;
  std::atomic<int> woke{0}, cut_short{0};
  for (int i = 0; i < 50; ++i) {
    spawn(runtime.executor(), tracker, "waiter", [](StopSignal s, std::atomic<int>* n) -> asio::awaitable<void> {
      co_await s.wait();
      ++*n;
    }(stop, &woke));
    spawn(runtime.executor(), tracker, "sleeper", [](StopSignal s, std::atomic<int>* n) -> asio::awaitable<void> {
      if (!co_await s.sleep_for(1h)) ++*n;
    }(stop, &cut_short));
  }
  EXPECT_FALSE(tracker.wait_idle_for(20ms));
  std::thread([stop] { stop.fire(); }).join();
  stop.fire();  // a second fire changes nothing
  ASSERT_TRUE(tracker.wait_idle_for(10s));
  EXPECT_EQ(woke.load(), 50);
  EXPECT_EQ(cut_short.load(), 50);

  // After the fire: waits end at once, sleeps report the stop, and a late
  // callback runs immediately.
  bool late = false;
  auto registration = stop.on_fire([&late] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(runtime.block_on([](StopSignal s) -> asio::awaitable<bool> {
    co_await s.wait();
    co_return co_await s.sleep_for(1h);
  }(stop)));
}

TEST(StopSignal, SleepRunsItsCourseAndWaitLosesARaceCleanly) {
  Runtime runtime;
  StopSignal stop;
  EXPECT_TRUE(
      runtime.block_on([](StopSignal s) -> asio::awaitable<bool> { co_return co_await s.sleep_for(1ms); }(stop)));
  // The loser of an awaitable-operator race is cancelled and the race ends.
  auto winner = runtime.block_on([](StopSignal s) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto result = co_await (s.wait() || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }(stop));
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(stop.fired());
}

// A wake ends the sleep early whenever it comes: before the sleep began
// (it is not lost), while it sleeps (from another thread), or not at all
// (the sleep runs its course); the stop still cuts it short, and a wake
// after the sleep has ended does nothing.
TEST(StopSignal, ASleepEndsAtItsWakeWhenEverItComes) {
  Runtime runtime;
  StopSignal stop;
  auto sleep = [&](StopSignal::Arm arm, std::chrono::nanoseconds limit) {
    return runtime.block_on(
        [](StopSignal s, StopSignal::Arm arm, std::chrono::nanoseconds limit) -> asio::awaitable<bool> {
          co_return co_await s.sleep_until_woken(limit, arm);
        }(stop, std::move(arm), limit));
  };
  // A lost wake would hang these two sleeps.
  EXPECT_TRUE(sleep([](std::function<void()> wake) { wake(); }, std::chrono::nanoseconds::max()));
  std::function<void()> kept;
  std::thread waker;
  EXPECT_TRUE(sleep(
      [&](std::function<void()> wake) {
        kept = wake;
        waker = std::thread([wake] {
          std::this_thread::sleep_for(10ms);
          wake();
        });
      },
      1h));
  waker.join();
  kept();  // long after its sleep: nothing happens
  EXPECT_TRUE(sleep([](std::function<void()>) {}, 1ms));
  std::thread([stop] {
    std::this_thread::sleep_for(10ms);
    stop.fire();
  }).detach();
  EXPECT_FALSE(sleep([](std::function<void()>) {}, 1h));
}

TEST(StopSignal, DroppedRegistrationIsNotCalled) {
  StopSignal stop;
  int calls = 0;
  {
    auto registration = stop.on_fire([&calls] { ++calls; });
  }
  auto kept = stop.on_fire([&calls] { calls += 10; });
  stop.fire();
  EXPECT_EQ(calls, 10);
}

TEST(TaskTracker, ClosedTrackerRefusesAndWaitIsBounded) {
  Runtime runtime;
  TaskTracker tracker;
  StopSignal release;
  ASSERT_TRUE(spawn(runtime.executor(), tracker, "holder",
                    [](StopSignal r) -> asio::awaitable<void> { co_await r.wait(); }(release)));
  EXPECT_EQ(tracker.active(), 1u);
  tracker.close();
  bool ran = false;
  EXPECT_FALSE(spawn(runtime.executor(), tracker, "late", [](bool* r) -> asio::awaitable<void> {
    *r = true;
    co_return;
  }(&ran)));
  // The wait gives up after its limit while the holder lives...
  EXPECT_FALSE(runtime.block_on(tracker.wait_idle(10ms)));
  release.fire();
  // ...and succeeds once it has ended.
  EXPECT_TRUE(runtime.block_on(tracker.wait_idle(10s)));
  EXPECT_FALSE(ran);
  EXPECT_EQ(tracker.active(), 0u);
}

TEST(Channel, BoundedFromAForeignThreadAndClosable) {
  Runtime runtime;
  Channel<int> channel(runtime.executor(), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.try_send(i));
  EXPECT_FALSE(channel.try_send(99));  // full

  // A producer blocks while the channel is full and goes on once a value is taken.
  auto sent = std::async(std::launch::async, [channel] { return channel.blocking_send(3); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*runtime.block_on(channel.receive()));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  // Closing wakes a blocked producer (false) and a waiting receiver (none).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.try_send(i));
  auto blocked = std::async(std::launch::async, [channel] { return channel.blocking_send(4); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  channel.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(runtime.block_on(channel.receive()).has_value());
  EXPECT_FALSE(channel.blocking_send(5));
}

}  // namespace
}  // namespace zendra::runtime
