// The database reset over a real embedded broker: a fresh database after a
// reset, no deletion line without a file, a restart refused by a taken port
// (and a second reset that only retries the start), external mode refused,
// a queue let go a moment after the stop (waited for), a queue still open
// after the stop's limit (not deleted; the broker is started again), a queue
// still held by the run of a failed start (not deleted either), and a file
// that cannot be deleted (the broker is started again on it).
#include "reset_database.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "app/commands/commands.hpp"
#include "commands_test_support.hpp"
#include "common/log.hpp"
#include "zendra/metrics.hpp"
#include "zendra/parser/message.hpp"
#include "zendra/queue/queue.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::log::CaptureSink;
using nlohmann::json;
using testing::CommandsTest;
using testing::error_of;
using testing::ReplyBox;
using testing::TakenPort;
using testing::value_of;
using Lines = std::vector<std::string>;

// A listener that accepts (through the kernel's backlog) and never answers:
// a webhook receiver that hangs.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

bool send_one_message(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  const std::string frame = "\x0bMSH|^~\\&|A|B|C|D|20240101000000||ADT^A01|1|P|2.5\rPID|1\x1c\r";
  bool ok = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  char ack[512];
  ok = ok && ::read(fd, ack, sizeof ack) > 0;
  ::close(fd);
  return ok;
}

class ResetTest : public CommandsTest {
 protected:
  ResetTest() { state_->manage(ServiceMode::Embedded); }

  // Stores a service made from `config`, started or not.
  std::shared_ptr<LockedEmbeddedService> store_service(zendra::Config config, bool start,
                                                       EmbeddedServiceTimings timings = quick_timings()) {
    auto locked = std::make_shared<LockedEmbeddedService>(std::make_unique<EmbeddedZendraService>(config, timings));
    if (start) {
      auto begin = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<common::Result<void>> {
        auto service = co_await locked->lock();
        co_return co_await service->start();
      };
      auto started = runtime_.block_on(begin(locked));
      EXPECT_TRUE(started) << (started ? "" : started.error().text());
    }
    state_->manage(EmbeddedServiceState{locked});
    return locked;
  }

  // Whether the stored service is running, read under its lock.
  bool running(std::shared_ptr<LockedEmbeddedService> locked) {
    auto read = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<bool> {
      auto service = co_await locked->lock();
      co_return service->running();
    };
    return runtime_.block_on(read(locked));
  }

  void stop(std::shared_ptr<LockedEmbeddedService> locked) {
    auto end = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<void> {
      auto service = co_await locked->lock();
      co_await service->stop();
    };
    runtime_.block_on(end(locked));
  }

  // Sends one message over MLLP and waits (bounded) until the one worker is
  // inside its delivery.
  bool start_one_delivery(std::shared_ptr<LockedEmbeddedService> locked) {
    auto read_port = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<std::uint16_t> {
      auto service = co_await locked->lock();
      co_return *service->listening().tcp;
    };
    if (!send_one_message(runtime_.block_on(read_port(locked)))) return false;
    for (int i = 0; i < 400 && zendra::broker_metrics().worker_active.value() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }

  fs::path database() const { return home_.path() / "queue" / "queue.lumo"; }
};

TEST_F(ResetTest, ARunningBrokerGetsAFreshDatabase) {
  auto locked = store_service(broker_config(), true);
  ASSERT_TRUE(fs::exists(database()));
  // One message stored before the reset.
  auto read_port = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<std::uint16_t> {
    auto service = co_await locked->lock();
    co_return *service->listening().tcp;
  };
  ASSERT_TRUE(send_one_message(runtime_.block_on(read_port(locked))));

  CaptureSink logs;
  EXPECT_EQ(value_of(call("reset_zendra_database")), json(nullptr));
  EXPECT_EQ(lines_.out(),
            (Lines{"Database file deleted: " + database().string(), "Zendra database reset successfully"}));
  EXPECT_TRUE(logs.contains("Stopping embedded Zendra service"));
  EXPECT_TRUE(running(locked));
  // The restarted broker creates its queue afresh.
  for (int i = 0; i < 2000 && !fs::exists(database()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fs::exists(database()));
  stop(locked);
}

TEST_F(ResetTest, NoDatabaseFileDeletesNothingAndRestarts) {
  auto locked = store_service(broker_config(), false);
  ASSERT_FALSE(fs::exists(database()));
  EXPECT_EQ(value_of(call("reset_zendra_database")), json(nullptr));
  EXPECT_EQ(lines_.out(), (Lines{"Zendra database reset successfully"}));
  EXPECT_TRUE(running(locked));
  stop(locked);
}

TEST_F(ResetTest, ARestartRefusedByATakenPortLeavesTheBrokerStoppedUntilTheNextReset) {
  auto config = broker_config();
  std::optional<TakenPort> taken;
  taken.emplace();
  config.tcp.port = taken->port();
  auto locked = store_service(config, false);
  const std::string port_text = "TCP port 127.0.0.1:" + std::to_string(taken->port()) +
                                " is already in use. Please close the application using this port or change the "
                                "port in settings.";
  EXPECT_EQ(error_of(call("reset_zendra_database")), "Failed to restart service: " + port_text);
  EXPECT_TRUE(lines_.out().empty());
  EXPECT_FALSE(running(locked));

  // The next reset stops nothing and tries the start again.
  taken.reset();
  CaptureSink logs;
  EXPECT_EQ(value_of(call("reset_zendra_database")), json(nullptr));
  EXPECT_TRUE(logs.contains("Stopping embedded Zendra service"));
  EXPECT_FALSE(logs.contains("Embedded Zendra service stopped successfully"));
  EXPECT_TRUE(running(locked));
  stop(locked);
}

TEST_F(ResetTest, ExternalModeIsRefusedAndNothingIsTouched) {
  state_->manage(EmbeddedServiceState{});
  CaptureSink logs;
  EXPECT_EQ(error_of(call("reset_zendra_database")), "Cannot reset database: embedded service not available");
  EXPECT_FALSE(logs.contains("Stopping embedded Zendra service"));
  EXPECT_TRUE(lines_.out().empty());
}

TEST_F(ResetTest, TwoResetsMeetAtTheLockAndBothRun) {
  auto locked = store_service(broker_config(), true);
  ReplyBox first;
  ReplyBox second;
  ASSERT_TRUE(
      dispatch_command(context(), CommandRequest{"reset_zendra_database", json::object(), "main", first.responder()}));
  ASSERT_TRUE(
      dispatch_command(context(), CommandRequest{"reset_zendra_database", json::object(), "main", second.responder()}));
  EXPECT_EQ(value_of(first.wait()), json(nullptr));
  EXPECT_EQ(value_of(second.wait()), json(nullptr));
  auto out = lines_.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), "Zendra database reset successfully"), 2);
  // Never two deletions in a row: each reset ends (restart) before the next
  // one stops the broker.
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_FALSE(out[i - 1].rfind("Database file deleted", 0) == 0 && out[i].rfind("Database file deleted", 0) == 0);
  EXPECT_TRUE(running(locked));
  stop(locked);
}

// A webhook receiver at `port` for the one sink of `config`, with its time-out.
zendra::Config with_receiver(zendra::Config config, std::uint16_t port, std::uint64_t timeout_seconds = 30) {
  config.sinks[0] = zendra::SinkConfig{
      zendra::SinkConfig::Webhook{"http://127.0.0.1:" + std::to_string(port) + "/hl7", std::nullopt, timeout_seconds}};
  return config;
}

TEST_F(ResetTest, AQueueStillOpenAfterTheStopIsNotDeletedAndTheBrokerStartsAgain) {
  // A receiver that never answers keeps the one worker in its delivery
  // until the run task's bound (1.5 s), where the delivery is abandoned:
  // past the reset's own wait (0.2 s), so the queue is still open when the
  // reset would delete the file.
  auto receiver = std::make_unique<SilentListener>();
  auto timings = quick_timings();
  timings.stop_limit = std::chrono::milliseconds(200);
  timings.parts_stop_limit = std::chrono::milliseconds(1500);
  auto locked = store_service(with_receiver(broker_config(), receiver->port()), true, timings);
  ASSERT_TRUE(start_one_delivery(locked));

  // The file stays. The start that follows waits for the old queue, which
  // closes at the bound, and the broker runs on its old database.
  const std::string refused = error_of(call("reset_zendra_database"));
  EXPECT_EQ(refused,
            "Failed to delete database file: database is still in use; the broker was started again with its old "
            "database");
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(lines_.out().empty());
  EXPECT_TRUE(running(locked));

  // With the receiver gone, its delivery fails at once and nothing is under
  // way at the stop: a reset then goes through.
  receiver.reset();
  EXPECT_EQ(value_of(call("reset_zendra_database")), json(nullptr));
  EXPECT_EQ(lines_.out(),
            (Lines{"Database file deleted: " + database().string(), "Zendra database reset successfully"}));
  stop(locked);
}

TEST_F(ResetTest, AQueueLetGoAMomentAfterTheStopIsWaitedFor) {
  // The run task gives up on its parts at once (0.1 s, and no time after it
  // for the delivery it abandons) and ends, so the stop returns while the
  // worker is still abandoning its delivery, and only then lets go of the
  // queue. The reset waits for that, within the stop's limit, instead of
  // refusing.
  auto receiver = std::make_unique<SilentListener>();
  auto timings = quick_timings();
  timings.stop_limit = std::chrono::milliseconds(20'000);
  timings.parts_stop_limit = std::chrono::milliseconds(100);
  timings.abandon_limit = std::chrono::milliseconds(0);
  auto locked = store_service(with_receiver(broker_config(), receiver->port(), 120), true, timings);
  ASSERT_TRUE(start_one_delivery(locked));

  CaptureSink logs;
  EXPECT_EQ(value_of(call("reset_zendra_database")), json(nullptr));
  // The stop did return while the queue was still held.
  EXPECT_TRUE(logs.contains("Some embedded services did not stop within timeout"));
  EXPECT_TRUE(logs.contains("Embedded Zendra service stopped successfully"));
  EXPECT_EQ(lines_.out(),
            (Lines{"Database file deleted: " + database().string(), "Zendra database reset successfully"}));
  EXPECT_TRUE(running(locked));
  stop(locked);
}

TEST_F(ResetTest, AQueueHeldByTheRunOfAFailedStartIsNotDeleted) {
  // The API's port passes the pre-flight probe and is taken right before
  // the API binds, as when another program takes it between the two. So
  // every start fails after its run has opened the queue and started the
  // workers; the port is let go again after each reset.
  constexpr std::uint32_t kMessages = 3;
  auto receiver = std::make_unique<SilentListener>();
  auto config = with_receiver(broker_config(), receiver->port());
  std::optional<TakenPort> port;
  port.emplace();
  config.tcp.port = 0;
  config.api.port = port->port();
  port.reset();
  config.workers.count = kMessages;
  // The failed run's stop waits for its deliveries far longer than the start
  // and the reset wait for it.
  auto timings = quick_timings();
  timings.stop_limit = std::chrono::milliseconds(300);
  timings.parts_stop_limit = std::chrono::milliseconds(20'000);
  boost::asio::io_context io;
  std::mutex taken_mutex;
  std::optional<boost::asio::ip::tcp::acceptor> taken;
  timings.before_listeners = [&, api_port = config.api.port] {
    std::lock_guard lock(taken_mutex);
    taken.emplace(io);
    boost::system::error_code ignored;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), api_port);
    taken->open(at.protocol(), ignored);
    taken->bind(at, ignored);
    taken->listen(boost::asio::socket_base::max_listen_connections, ignored);
  };
  auto let_go = [&] {
    std::lock_guard lock(taken_mutex);
    taken.reset();
  };
  auto locked = store_service(config, false, timings);
  // The database an earlier run left.
  ASSERT_TRUE(zendra::MessageQueue::create(config.lumo, 3));

  // The first reset deletes it. Messages come in on the fresh database at
  // once: they are stored right after the deletion, so the new run's
  // workers, which start before its listeners are bound, take them before
  // the API's bind fails, and the receiver that never answers keeps them in
  // their deliveries while that run stops.
  detail::RemoveDatabaseFile delete_then_store = [&config](const fs::path& file) -> common::Result<bool> {
    auto removed = detail::remove_database_file(file);
    auto queue = zendra::MessageQueue::create(config.lumo, 3);
    if (!queue) return common::unexpected(common::Error{queue.error().text()});
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      const std::string id = std::to_string(i);
      auto message = zendra::MessageText::parse("MSH|^~\\&|A|B|C|D|20240101000000||ADT^A01|" + id + "|P|2.5\rPID|1");
      if (!message || !(*queue)->enqueue(std::move(*message), zendra::MessagePriority::Normal, {}))
        return common::unexpected(common::Error{"the messages could not be stored"});
    }
    return removed;
  };
  // On a busy machine a start may fail before any worker has claimed one;
  // that run then lets go of its queue at once, and the first reset is made
  // again until a delivery holds the new queue.
  auto reset_deleting_then_storing = [&] {
    auto outcome = runtime_.block_on(
        detail::reset_database_with(*state_->try_get<EmbeddedServiceState>(), lines_.console(), delete_then_store));
    let_go();
    // A claim made before the stop may come back a moment after the reply.
    for (int i = 0; i < 100 && zendra::broker_metrics().worker_active.value() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return outcome;
  };
  auto first = reset_deleting_then_storing();
  for (int attempt = 1; attempt < 20 && zendra::broker_metrics().worker_active.value() == 0; ++attempt)
    first = reset_deleting_then_storing();
  ASSERT_FALSE(first);
  const std::string bind_failed = "REST API failed on 127.0.0.1:" + std::to_string(config.api.port) + ": ";
  EXPECT_EQ(first.error().text().rfind("Failed to restart service: " + bind_failed, 0), 0u) << first.error().text();
  const Lines deletions = lines_.out();
  ASSERT_FALSE(deletions.empty());
  EXPECT_EQ(deletions, Lines(deletions.size(), "Database file deleted: " + database().string()));
  EXPECT_FALSE(running(locked));
  ASSERT_GT(zendra::broker_metrics().worker_active.value(), 0) << "no delivery held the new queue";

  // A reset while that run still holds its queue leaves the file alone, and
  // its start finds the file still locked; so does the reset after it, whose
  // own failed start never had the queue.
  for (int reset = 2; reset <= 3; ++reset) {
    SCOPED_TRACE("reset " + std::to_string(reset));
    const std::string refused = error_of(call("reset_zendra_database"));
    EXPECT_EQ(refused.rfind("Failed to delete database file: database is still in use; the broker could not be "
                            "started again: ",
                            0),
              0u)
        << refused;
    EXPECT_EQ(lines_.out(), deletions);
    EXPECT_TRUE(fs::exists(database()));
  }

  // Once the deliveries give up, the run lets go of the queue, and every
  // message it held is still in the file.
  receiver.reset();
  auto released = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<bool> {
    auto service = co_await locked->lock();
    if (!service->queue_released()) co_return false;
    auto signal = *service->queue_released();
    co_await signal.sleep_for(std::chrono::seconds(20));
    co_return signal.fired();
  };
  ASSERT_TRUE(runtime_.block_on(released(locked)));
  auto queue = zendra::MessageQueue::create(config.lumo, 3);
  ASSERT_TRUE(queue) << queue.error().text();
  auto counts = (*queue)->storage()->count_by_state();
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->pending + counts->processing + counts->retrying, kMessages);
}

TEST_F(ResetTest, AFileThatCannotBeDeletedStartsTheBrokerAgainOnIt) {
  auto locked = store_service(broker_config(), true);
  ASSERT_TRUE(fs::exists(database()));
  std::vector<fs::path> asked;
  detail::RemoveDatabaseFile refuse = [&asked](const fs::path& file) -> common::Result<bool> {
    asked.push_back(file);
    return common::unexpected(common::Error{"Operation not permitted"});
  };
  auto reply = runtime_.block_on(
      detail::reset_database_with(*state_->try_get<EmbeddedServiceState>(), lines_.console(), refuse));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "Failed to delete database file: Operation not permitted; the broker was started again with its old "
            "database");
  EXPECT_EQ(asked, std::vector<fs::path>{database()});
  EXPECT_TRUE(running(locked));
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(lines_.out().empty());
  stop(locked);
}

}  // namespace
}  // namespace app
