#include "zendra/worker/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "zendra/metrics.hpp"
#include "zendra/testing/gated_disk.hpp"
#include "zendra/testing/loopback_http_server.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra::worker {
namespace {

using namespace std::chrono_literals;
using zendra::testing::eventually;
using zendra::testing::hl7;

// A sink whose body is the message's text; it records what it was sent and
// answers as told. Its send is a coroutine, begun only when the pool runs
// the sends, after the pool has let go of the message: what it records is
// what the body kept. A gate, when set, holds every send until `gate_size`
// sends are in flight at once.
class FakeSink final : public MessageSink {
 public:
  explicit FakeSink(std::optional<std::string> error = std::nullopt) : error_(std::move(error)) {}

  std::string request_body(const MessageText& message) const override { return message.encode(); }

  asio::awaitable<common::Result<void>> send(std::string text) override { return send_text(this, std::move(text)); }

  // Called with each message's text as its send begins.
  std::function<void(const std::string&)> observe;

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  struct Gate {
    std::mutex mutex;
    std::size_t size = 0;
    std::size_t arrived = 0;
  };
  std::shared_ptr<Gate> gate;

 private:
  static asio::awaitable<common::Result<void>> send_text(FakeSink* self, std::string text) {
    if (self->observe) self->observe(text);
    {
      std::lock_guard lock(self->mutex_);
      self->sent_.push_back(text);
    }
    if (auto gate = self->gate) {
      {
        std::lock_guard lock(gate->mutex);
        ++gate->arrived;
      }
      // Sends made one after the other would never see both arrived.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard lock(gate->mutex);
          if (gate->arrived >= gate->size) break;
        }
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::lock_guard lock(gate->mutex);
      if (gate->arrived < gate->size) co_return common::unexpected(common::Error{"sends ran one at a time"});
    }
    if (self->error_) co_return common::unexpected(common::Error{*self->error_});
    co_return common::ok();
  }

  std::optional<std::string> error_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class PoolTest : public zendra::testing::QueueFixture {
 protected:
  PoolTest() { queue_ = open_queue(3); }

  // Runs the pool until `done` holds, then stops it and waits for `start`.
  void run_pool(std::vector<std::shared_ptr<MessageSink>> sinks, std::size_t count, const std::function<bool()>& done,
                std::optional<MshOverrides> overrides = std::nullopt, std::shared_ptr<MessageMemory> memory = nullptr) {
    auto pool = std::make_shared<WorkerPool>(std::move(sinks), overrides, queue_, count, tracker_,
                                             WorkerTiming{5ms, 5ms}, std::move(memory));
    runtime::StopSignal stop;
    auto ended = asio::co_spawn(runtime_.context(), WorkerPool::start(pool, stop), asio::use_future);
    EXPECT_TRUE(eventually(done));
    stop.fire();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    ended.get();
    EXPECT_EQ(tracker_.active(), 0u);
  }

  // The queue on a simulated disk whose syncs the test holds or fails,
  // reopened over the same disk after a failure.
  void use_gated_queue() {
    queue_.reset();
    MessageQueue::Options options{clock_, std::make_shared<common::SeededRandom>(3), {}};
    options.storage.open_database = zendra::testing::gated_open(disk_, gate_);
    options.storage.min_reopen_delay = 5ms;
    options.storage.max_reopen_delay = 40ms;
    auto queue = MessageQueue::create(config_, 3, options);
    ASSERT_TRUE(queue) << queue.error().text();
    queue_ = std::move(queue).value();
  }

  QueuedMessage stored(const common::Uuid& id) { return **queue_->storage()->get(id); }
  std::uint64_t completed() { return queue_->storage()->count_by_state()->completed; }

  runtime::Runtime runtime_;
  runtime::TaskTracker tracker_;
  std::shared_ptr<lumo::SimulatedDisk> disk_ = std::make_shared<lumo::SimulatedDisk>();
  std::shared_ptr<zendra::testing::SyncGate> gate_ = std::make_shared<zendra::testing::SyncGate>();
  std::shared_ptr<MessageQueue> queue_;
};

TEST_F(PoolTest, WithoutSinksEveryRecordCompletes) {
  common::log::CaptureSink log;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue_->enqueue(hl7("N" + std::to_string(i)), MessagePriority::Normal, {}));
  run_pool({}, 3, [&] { return completed() == 20; });
  EXPECT_TRUE(log.contains("Starting 3 workers", "zendra::worker"));
  EXPECT_TRUE(log.contains("Worker 2 started", "zendra::worker"));
  EXPECT_EQ(log.find("Message completed", "zendra::queue").size(), 20u);
}

// With the memory of large messages used up, a worker leaves a large record
// due and delivers the small ones behind it; once memory is released the
// large one is delivered, its charge (the stored size once more than there
// are sinks) held while it is sent and given back after its completion.
TEST_F(PoolTest, ALargeRecordWaitsForSharedMemoryWhileSmallOnesAreDelivered) {
  auto memory = std::make_shared<MessageMemory>(16u << 20);
  MessageMemory::Charge blocker;
  ASSERT_TRUE(memory->try_charge_record(memory->budget() - memory->reserve(), blocker));
  const std::string large_text = zendra::testing::hl7_text("BIG") + "\rOBX|1|ED|PDF||" + std::string(3 << 20, 'Q');
  auto large = MessageText::parse(large_text);
  ASSERT_TRUE(large);
  auto big = queue_->enqueue(std::move(large).value(), MessagePriority::High, {});
  ASSERT_TRUE(big);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_->enqueue(hl7("S" + std::to_string(i)), MessagePriority::Normal, {}));

  auto sink = std::make_shared<FakeSink>();
  std::atomic<std::size_t> in_use_while_sent{0};
  sink->observe = [&](const std::string& text) {
    if (text.size() > (1u << 20)) in_use_while_sent = memory->in_use();
  };
  bool released = false;
  bool big_waited = false;
  run_pool(
      {sink}, 2,
      [&] {
        if (!released && completed() == 3) {
          big_waited = stored(*big).state == MessageState::Pending;
          released = true;
          memory->release(blocker);
        }
        return completed() == 4;
      },
      std::nullopt, memory);
  EXPECT_TRUE(big_waited);
  EXPECT_EQ(sink->sent().size(), 4u);
  EXPECT_GE(in_use_while_sent.load(), 2 * large_text.size());
  EXPECT_EQ(memory->in_use(), 0u);
}

// A worker that waits for memory keeps one place in line, and with it one
// wake-up, however many idle pauses it spends there.
TEST_F(PoolTest, AWorkerWaitingForMemoryKeepsOneWakeUpAcrossItsPauses) {
  auto memory = std::make_shared<MessageMemory>(16u << 20);
  MessageMemory::Charge blocker;
  ASSERT_TRUE(memory->try_charge_record(memory->budget() - memory->reserve(), blocker));
  auto large = MessageText::parse(zendra::testing::hl7_text("BIG") + "\rOBX|1|ED|PDF||" + std::string(2 << 20, 'Q'));
  ASSERT_TRUE(large);
  ASSERT_TRUE(queue_->enqueue(std::move(large).value(), MessagePriority::Normal, {}));
  auto sink = std::make_shared<FakeSink>();
  constexpr std::size_t kWorkers = 4;
  std::size_t most = 0;
  bool released = false;
  // Sixty idle pauses of each worker.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  run_pool(
      {sink}, kWorkers,
      [&] {
        most = std::max(most, memory->waiters());
        if (!released && std::chrono::steady_clock::now() >= until) {
          released = true;
          memory->release(blocker);
        }
        return released && completed() == 1;
      },
      std::nullopt, memory);
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, kWorkers);
  EXPECT_EQ(memory->waiters(), 0u);
  EXPECT_EQ(memory->in_use(), 0u);
}

// A worker claims and sends its next record while the completion of the
// last one waits for its sync (claims need none); it hands over the next
// outcome only once the first is stored, and a stop waits for the
// completion under way, so no record is left Processing.
TEST_F(PoolTest, TheNextRecordIsSentWhileTheLastCompletionSyncsAndAStopWaitsForIt) {
  use_gated_queue();
  auto a = *queue_->enqueue(hl7("A"), MessagePriority::High, {});
  auto b = *queue_->enqueue(hl7("B"), MessagePriority::Normal, {});
  auto sink = std::make_shared<FakeSink>();
  gate_->set_hold(true);
  auto pool = std::make_shared<WorkerPool>(std::vector<std::shared_ptr<MessageSink>>{sink}, std::nullopt, queue_, 1,
                                           tracker_, WorkerTiming{5ms, 5ms});
  runtime::StopSignal stop;
  auto ended = asio::co_spawn(runtime_.context(), WorkerPool::start(pool, stop), asio::use_future);
  ASSERT_TRUE(eventually([&] { return sink->sent().size() == 2; }));
  EXPECT_EQ(sink->sent(), (std::vector<std::string>{zendra::testing::hl7_text("A"), zendra::testing::hl7_text("B")}));
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  {
    std::lock_guard lock(gate_->mutex);
    EXPECT_EQ(gate_->waiting, 1) << "only the first completion's sync waits";
  }
  EXPECT_EQ(stored(a).state, MessageState::Processing);
  EXPECT_EQ(stored(b).state, MessageState::Processing);

  stop.fire();
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "the stop waits for the completion under way";
  gate_->set_hold(false);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  ended.get();
  EXPECT_EQ(stored(a).state, MessageState::Completed);
  EXPECT_EQ(stored(b).state, MessageState::Completed);
  EXPECT_EQ(sink->sent().size(), 2u);
  EXPECT_EQ(tracker_.active(), 0u);
}

// A completion that fails while the worker already sends the next record
// is logged and counted as before, the worker goes on, and once the
// database is back what was not stored is delivered again: nothing is lost.
TEST_F(PoolTest, AFailedCompletionBesideTheNextSendIsReportedAndTheRecordDeliveredAgain) {
  use_gated_queue();
  common::log::CaptureSink log;
  auto a = *queue_->enqueue(hl7("A"), MessagePriority::High, {});
  auto b = *queue_->enqueue(hl7("B"), MessagePriority::Normal, {});
  auto sink = std::make_shared<FakeSink>();
  gate_->set_hold(true);
  auto failed_to_mark = [&](const common::Uuid& id) {
    const std::string begins = "Worker 0 failed to mark " + id.to_string() + " complete: ";
    auto events = log.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const common::log::Event& e) {
      return e.target == "zendra::worker" && e.message.rfind(begins, 0) == 0;
    }));
  };
  const auto errors = [] { return broker_metrics().worker_errors_total.with_labels({"0", "complete"}).value(); };
  const auto errors_before = errors();
  run_pool({sink}, 1, [&] {
    if (gate_->hold && sink->sent().size() == 2) {
      // A's completion is held at its sync and B has been sent: the sync fails.
      gate_->set_fail(true);
      gate_->set_hold(false);
    }
    if (gate_->fail && failed_to_mark(a) == 1 && failed_to_mark(b) == 1) gate_->set_fail(false);
    // Reads fail while the database is reopened.
    auto is_completed = [&](const common::Uuid& id) {
      auto record = queue_->storage()->get(id);
      return record && *record && (*record)->state == MessageState::Completed;
    };
    return is_completed(a) && is_completed(b);
  });
  EXPECT_EQ(failed_to_mark(a), 1u);
  EXPECT_EQ(failed_to_mark(b), 1u);
  EXPECT_EQ(errors() - errors_before, 2u);
  // B's outcome never reached the file, so B is delivered again. A's
  // commit failed at its sync: the reopened file may or may not hold it.
  auto sent = sink->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), zendra::testing::hl7_text("B")), 2);
  const auto sent_a = std::count(sent.begin(), sent.end(), zendra::testing::hl7_text("A"));
  EXPECT_TRUE(sent_a == 1 || sent_a == 2) << sent_a;
}

// With its completions committing while it sends, a worker holds two
// records at a time: never the same one, so every record is sent once. The
// active-worker gauge still counts workers, not the records they hold.
TEST_F(PoolTest, EveryRecordIsSentOnceWhileCompletionsCommitBesideTheSends) {
  constexpr std::size_t kRecords = 300;
  constexpr std::size_t kWorkers = 4;
  for (std::size_t i = 0; i < kRecords; ++i)
    ASSERT_TRUE(queue_->enqueue(hl7("R" + std::to_string(i)), MessagePriority::Normal, {}));
  auto sink = std::make_shared<FakeSink>();
  std::atomic<std::int64_t> most_active{0};
  sink->observe = [&](const std::string&) {
    auto now = broker_metrics().worker_active.value();
    auto seen = most_active.load();
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
  };
  run_pool({sink}, kWorkers, [&] { return completed() == kRecords; });
  auto sent = sink->sent();
  EXPECT_EQ(sent.size(), kRecords);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), kRecords);
  EXPECT_GE(most_active.load(), 1);
  EXPECT_LE(most_active.load(), static_cast<std::int64_t>(kWorkers));
  EXPECT_EQ(broker_metrics().worker_active.value(), 0);
}

// A stop waits for the deliveries under way; at the host's bound they are
// abandoned, whatever the sinks' time-outs: each request is cancelled, the
// workers end without an outcome, and `start` returns the records to
// Pending, with the attempts they had, in one write before it completes.
// They are then delivered like any other Pending record.
TEST_F(PoolTest, DeliveriesHangingAtTheStopsBoundAreAbandonedAndReturnedToPending) {
  common::log::CaptureSink log;
  zendra::testing::LoopbackHttpServer receiver(
      [](const zendra::testing::HttpTestRequest&) { return zendra::testing::HttpTestReply::hang(); });
  auto a = *queue_->enqueue(hl7("A"), MessagePriority::High, {});
  auto b = *queue_->enqueue(hl7("B"), MessagePriority::High, {});
  auto c = *queue_->enqueue(hl7("C"), MessagePriority::Normal, {});
  auto hanging = WebhookSink::create(receiver.url("/hook"), std::nullopt, 120);
  auto pool = std::make_shared<WorkerPool>(std::vector<std::shared_ptr<MessageSink>>{hanging}, std::nullopt, queue_, 2,
                                           tracker_, WorkerTiming{5ms, 5ms});
  runtime::StopSignal stop, abandon;
  auto ended = asio::co_spawn(runtime_.context(), WorkerPool::start(pool, stop, abandon), asio::use_future);
  ASSERT_TRUE(eventually([&] { return receiver.requests() == 2; }));
  stop.fire();
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "a stop alone waits for the deliveries";

  abandon.fire();
  // A guard far below the sink's time-out.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  ended.get();
  EXPECT_EQ(tracker_.active(), 0u);
  for (const auto& id : {a, b, c}) {
    auto r = stored(id);
    EXPECT_EQ(r.state, MessageState::Pending) << id.to_string();
    EXPECT_EQ(r.attempts, 0u);
    EXPECT_FALSE(r.last_error);
  }
  for (const auto& id : {a, b}) {
    const auto worker0 = log.find("Worker 0 abandoned message " + id.to_string() + " at the stop", "zendra::worker");
    const auto worker1 = log.find("Worker 1 abandoned message " + id.to_string() + " at the stop", "zendra::worker");
    EXPECT_EQ(worker0.size() + worker1.size(), 1u);
  }
  auto returned = log.find("Returned interrupted deliveries to Pending", "zendra::queue");
  ASSERT_EQ(returned.size(), 1u) << "one write for both";
  EXPECT_EQ(*returned[0].field("count"), "2");
  EXPECT_TRUE(log.find("Sink 0 failed", "zendra::worker").empty());
  EXPECT_EQ(broker_metrics().worker_active.value(), 0);

  auto answering = std::make_shared<FakeSink>();
  run_pool({answering}, 1, [&] { return completed() == 3; });
  EXPECT_EQ(answering->sent().size(), 3u);
}

TEST_F(PoolTest, NoWorkersLeaveRecordsPendingAndStartEndsAtOnce) {
  common::log::CaptureSink log;
  auto id = *queue_->enqueue(hl7("Z"), MessagePriority::Normal, {});
  auto pool = std::make_shared<WorkerPool>(std::vector<std::shared_ptr<MessageSink>>{}, std::nullopt, queue_, 0);
  runtime_.block_on(WorkerPool::start(pool, runtime::StopSignal()));
  EXPECT_TRUE(log.contains("Starting 0 workers"));
  EXPECT_EQ(stored(id).state, MessageState::Pending);
}

TEST_F(PoolTest, TheFirstFailedSinkInListOrderDecidesTheError) {
  struct Case {
    std::optional<std::string> first, second;
    std::string expected;
  } cases[] = {
      {"HTTP 500 Internal Server Error from webhook: a", std::nullopt,
       "Sink 0 failed: HTTP 500 Internal Server Error from webhook: a"},
      {"zero", "one", "Sink 0 failed: zero"},
      {std::nullopt, "one", "Sink 1 failed: one"},
      // A peer's bytes that are not UTF-8 (a Location header) are replaced
      // before they become the stored last error, so the record decodes.
      {"HTTP 307 from webhook: go to http://x/\xFF\xC3", std::nullopt,
       "Sink 0 failed: HTTP 307 from webhook: go to http://x/\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    common::log::CaptureSink log;
    auto s0 = std::make_shared<FakeSink>(c.first);
    auto s1 = std::make_shared<FakeSink>(c.second);
    auto id = *queue_->enqueue(hl7("F"), MessagePriority::Normal, {});
    run_pool({s0, s1}, 1, [&] { return stored(id).state == MessageState::Retrying; });
    auto r = stored(id);
    EXPECT_EQ(r.last_error, c.expected);
    EXPECT_TRUE(queue_->storage()->list(std::nullopt, 100, 0)) << "every stored record decodes";
    EXPECT_EQ(r.attempts, 1u);
    // Both sinks were sent the message, the one that succeeded included.
    EXPECT_EQ(s0->sent().size(), 1u);
    EXPECT_EQ(s1->sent().size(), 1u);
    auto warned = log.find("Worker 0 failed message " + id.to_string() + ": " + c.expected, "zendra::worker");
    EXPECT_EQ(warned.size(), 1u);
    ASSERT_TRUE(queue_->cancel(id));
  }
}

TEST_F(PoolTest, SinksOfOneMessageAreSentAtOnce) {
  auto gate = std::make_shared<FakeSink::Gate>();
  gate->size = 3;
  std::vector<std::shared_ptr<MessageSink>> sinks;
  for (int i = 0; i < 3; ++i) {
    auto sink = std::make_shared<FakeSink>();
    sink->gate = gate;
    sinks.push_back(sink);
  }
  auto id = *queue_->enqueue(hl7("G"), MessagePriority::Normal, {});
  run_pool(sinks, 1,
           [&] { return stored(id).state != MessageState::Pending && stored(id).state != MessageState::Processing; });
  EXPECT_EQ(stored(id).state, MessageState::Completed) << stored(id).last_error.value_or("");
}

TEST_F(PoolTest, OverridesChangeOnlyTheSentCopy) {
  auto sink = std::make_shared<FakeSink>("down");
  auto id = *queue_->enqueue(hl7("ORIG"), MessagePriority::Normal, {});
  MshOverrides overrides;
  overrides.sending_application = "BROKER";
  overrides.regenerate_control_id = true;
  // Three attempts (the limit), each a fresh parse with a new control id.
  run_pool(
      {sink}, 1,
      [&] {
        auto state = stored(id).state;
        if (state == MessageState::Retrying) clock_->advance(20min);
        return state == MessageState::Failed;
      },
      overrides);
  auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> control_ids;
  for (const auto& text : sent) {
    auto m = Hl7Message::parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sending_application(), "BROKER");
    EXPECT_NE(m->control_id(), "ORIG");
    control_ids.insert(m->control_id());
  }
  EXPECT_EQ(control_ids.size(), 3u);
  EXPECT_EQ(stored(id).content, zendra::testing::hl7_text("ORIG"));
}

TEST_F(PoolTest, AStoredTextThatNoLongerParsesFailsWithoutASend) {
  common::log::CaptureSink log;
  auto sink = std::make_shared<FakeSink>();
  QueuedMessage bad;
  bad.id = common::Uuid::v4();
  bad.content = "not hl7";
  bad.max_attempts = 2;
  bad.created_at = bad.updated_at = clock_->now_utc();
  ASSERT_TRUE(queue_->storage()->save(bad));
  run_pool({sink}, 2, [&] {
    auto state = stored(bad.id).state;
    if (state == MessageState::Retrying) clock_->advance(20min);
    return state == MessageState::Failed;
  });
  auto r = stored(bad.id);
  EXPECT_EQ(r.attempts, 2u);
  EXPECT_EQ(r.last_error, "Parse error: Message must start with MSH segment");
  EXPECT_TRUE(sink->sent().empty());
  EXPECT_EQ(log.find("Worker 0 parse error for " + bad.key() + ": Message must start with MSH segment").size() +
                log.find("Worker 1 parse error for " + bad.key() + ": Message must start with MSH segment").size(),
            2u);
}

TEST_F(PoolTest, AClosedTrackerStartsNoWorker) {
  tracker_.close();
  auto id = *queue_->enqueue(hl7("T"), MessagePriority::Normal, {});
  auto pool =
      std::make_shared<WorkerPool>(std::vector<std::shared_ptr<MessageSink>>{}, std::nullopt, queue_, 4, tracker_);
  runtime_.block_on(WorkerPool::start(pool, runtime::StopSignal()));
  EXPECT_EQ(stored(id).state, MessageState::Pending);
}

TEST_F(PoolTest, AStopCutsTheIdlePauseShort) {
  auto pool = std::make_shared<WorkerPool>(std::vector<std::shared_ptr<MessageSink>>{}, std::nullopt, queue_, 2,
                                           tracker_, WorkerTiming{1h, 1h});
  runtime::StopSignal stop;
  auto ended = asio::co_spawn(runtime_.context(), WorkerPool::start(pool, stop), asio::use_future);
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);  // idle workers keep it running
  stop.fire();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zendra::worker
