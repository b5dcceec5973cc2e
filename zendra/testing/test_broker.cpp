#include "zendra/testing/test_broker.hpp"

#include <boost/asio/use_future.hpp>
#include <chrono>

#include "zendra/intake/mllp_store.hpp"
#include "zendra/server/server.hpp"
#include "zendra/watcher/watcher.hpp"
#include "zendra/worker/pool.hpp"

namespace zendra::testing {

namespace asio = boost::asio;

common::Result<std::unique_ptr<TestBroker>> TestBroker::start(TestBrokerOptions options) {
  std::unique_ptr<TestBroker> broker(new TestBroker());
  LumoConfig lumo;
  lumo.data_dir = options.data_dir;
  MessageQueue::Options queue_options;
  queue_options.storage = options.storage;
  auto queue = MessageQueue::create(lumo, options.max_attempts, queue_options);
  if (!queue)
    return common::unexpected(common::Error{"Failed to initialize message queue database: " + queue.error().text()});
  broker->queue_ = std::move(queue).value();

  std::shared_ptr<MessageMemory> memory;
  // Stays null without a budget; the pool and the listener get the same pointer either way.
  if (options.frame_memory_budget) memory = std::make_shared<MessageMemory>(*options.frame_memory_budget);
  std::vector<SinkConfig> sinks;
  if (options.webhook_url) sinks.push_back(SinkConfig{SinkConfig::Webhook{*options.webhook_url, options.secret, 30}});
  auto pool = std::make_shared<worker::WorkerPool>(worker::create_sinks(sinks), std::nullopt, broker->queue_,
                                                   options.workers, broker->tracker_, worker::WorkerTiming{}, memory);
  auto& context = broker->runtime_.context();
  broker->pool_done_ = asio::co_spawn(context, worker::WorkerPool::start(pool, broker->stop_), asio::use_future);

  server::MllpLimits limits;
  limits.memory = memory;
  auto server = std::make_shared<server::MllpServer>("127.0.0.1", options.mllp_port, mllp_store(broker->queue_),
                                                     broker->tracker_, limits);
  auto bound = broker->runtime_.block_on(server::MllpServer::bind(server));
  if (!bound) {
    // The pool is already running here, so it has to be wound down before the error is returned.
    broker->stop();
    return common::unexpected(common::Error{bound.error().full_text()});
  }
  // Read before `bound` is moved into serve. With mllp_port 0 this is the port the system picked.
  broker->port_ = bound->local_endpoint().port();
  broker->server_done_ = asio::co_spawn(
      context, server::MllpServer::serve(server, std::move(bound).value(), broker->stop_), asio::use_future);

  if (options.watch_dir) {
    // The two intakes share one memory of large messages, as in the broker.
    auto watcher = std::make_shared<watcher::FileWatcher>(*options.watch_dir, broker->queue_, broker->tracker_,
                                                          watcher::kMaxFileSize, server->memory());
    // Drops the watcher's result so that its future has the same type as the other two, which the
    // loop in stop() needs. Captures nothing, so the coroutine does not depend on this local
    // lambda.
    auto run = [](std::shared_ptr<watcher::FileWatcher> watcher, runtime::StopSignal stop) -> asio::awaitable<void> {
      (void)co_await watcher::FileWatcher::run(std::move(watcher), std::move(stop));
    };
    broker->watcher_done_ = asio::co_spawn(context, run(watcher, broker->stop_), asio::use_future);
  }
  return broker;
}

void TestBroker::stop() {
  // Makes the destructor's call do nothing after an explicit stop().
  if (stopped_) return;
  stopped_ = true;
  stop_.fire();
  for (auto* done : {&pool_done_, &server_done_, &watcher_done_}) {
    // A future is not valid if its coroutine was never spawned, as without a watch_dir or after an
    // early error, and waiting on it would be undefined.
    if (done->valid()) done->wait();
  }
  tracker_.close();
  (void)tracker_.wait_idle_for(std::chrono::seconds(30));
  runtime_.shutdown();
  queue_.reset();
}

TestBroker::~TestBroker() { stop(); }

}  // namespace zendra::testing
