// The asynchronous lock around the embedded service: one holder at a time,
// waiters suspended as tasks (a single runtime thread keeps running other
// work while they wait) and served in the order they came.
#include "app/commands/embedded_service_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take_and_note(AsyncMutex* mutex, std::vector<std::string>* trace, std::string name) {
  auto guard = co_await mutex->lock();
  trace->push_back(name + " holds");
  // Give the others a chance to run while this one holds the lock.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await pause.async_wait(asio::use_awaitable);
  trace->push_back(name + " leaves");
}

TEST(AsyncMutex, WaitersSuspendTheirTasksNotTheThreadAndAreServedInOrder) {
  asio::io_context io;  // one thread: a waiter that blocked it would hang the test
  AsyncMutex mutex;
  std::vector<std::string> trace;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());

  for (std::string name : {"a", "b", "c"}) asio::co_spawn(io, take_and_note(&mutex, &trace, name), asio::detached);
  // While the three wait, the same thread runs a timer task, and the test's
  // own release happens from that task.
  auto release = [](AsyncMutex::Guard* guard, AsyncMutex* mutex,
                    std::vector<std::string>* trace) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
    trace->push_back("waiting: " + std::to_string(mutex->waiters()));
    guard->release();
  };
  asio::co_spawn(io, release(&held, &mutex, &trace), asio::detached);
  io.run();

  EXPECT_EQ(trace, (std::vector<std::string>{"waiting: 3", "a holds", "a leaves", "b holds", "b leaves", "c holds",
                                             "c leaves"}));
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiters(), 0u);
}

TEST(AsyncMutex, ManyThreadsNeverHoldItTogether) {
  asio::io_context io;
  AsyncMutex mutex;
  int inside = 0;
  int most = 0;
  std::atomic<int> done = 0;
  auto worker = [](AsyncMutex* mutex, int* inside, int* most, std::atomic<int>* done) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex->lock();
      // Only the holder touches these, so plain ints are enough when the
      // lock works; ThreadSanitizer and the counts say when it does not.
      *most = std::max(*most, ++*inside);
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      --*inside;
    }
    ++*done;
  };
  for (int i = 0; i < 8; ++i)
    asio::co_spawn(asio::make_strand(io), worker(&mutex, &inside, &most, &done), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(done, 8);
}

}  // namespace
}  // namespace app
