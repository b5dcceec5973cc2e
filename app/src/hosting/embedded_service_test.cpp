// The embedded broker's lifecycle over real parts on loopback ports chosen
// by the system: start order and log lines, readiness reported only when it
// is true, the bounded stop, and a database that is closed cleanly when the
// stop returns.
#include "app/hosting/embedded_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/hosting/config_bootstrap.hpp"
#include "common/log.hpp"
#include "lumo/db.hpp"
#include "platform/testing/test_support.hpp"
#include "zendra/metrics.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/runtime.hpp"
#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/loopback_http_server.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using common::log::CaptureSink;
using platform::testing::TempDir;
using std::chrono::milliseconds;

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.0 GET on loopback; the whole answer, or "" when nothing listens.
std::string http_get(std::uint16_t port, const std::string& path) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "";
  }
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// The "recovery required" bit of the database file's flag byte: set while
// the file is open, clear after a clean close.
bool database_marked_in_use(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char bytes[10] = {};
  in.read(bytes, sizeof bytes);
  return (static_cast<unsigned char>(bytes[9]) & 0x02) != 0;
}

class EmbeddedServiceTest : public ::testing::Test {
 protected:
  zendra::Config config(std::uint16_t sink_port = 9) const {
    zendra::Config c;
    c.tcp.host = "127.0.0.1";
    c.tcp.port = 0;
    c.api.host = "127.0.0.1";
    c.api.port = 0;
    c.lumo.data_dir = dir_.path() / "queue";
    c.workers.count = 1;
    c.sinks.push_back(zendra::SinkConfig{
        zendra::SinkConfig::Webhook{"http://127.0.0.1:" + std::to_string(sink_port) + "/hl7", std::nullopt, 30}});
    return c;
  }

  static EmbeddedServiceTimings quick() {
    EmbeddedServiceTimings t;
    t.ready_limit = milliseconds(20'000);
    t.stop_limit = milliseconds(10'000);
    t.parts_stop_limit = milliseconds(20'000);
    return t;
  }

  // Whether the queue's database can be opened by someone else now: the
  // engine locks the file while a handle holds it.
  bool queue_reopens(const zendra::Config& c) const {
    auto reopened = zendra::MessageQueue::create(c.lumo, 3);
    return reopened.has_value();
  }

  TempDir dir_;
  zendra::runtime::Runtime runtime_;
  CaptureSink logs_;
};

std::vector<std::string> service_messages(const CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events())
    if (e.target == kEmbeddedServiceTarget) out.push_back(e.message);
  return out;
}

TEST_F(EmbeddedServiceTest, StartsPartsInOrderServesAndStopsWithTheDatabaseClosed) {
  auto c = config();
  EmbeddedZendraService service(c, quick());
  auto started = runtime_.block_on(service.start());
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(service.running());
  ASSERT_TRUE(service.listening().tcp && service.listening().api);
  EXPECT_NE(*service.listening().tcp, 0);

  // Ready means reachable: both listeners answer at once.
  EXPECT_NE(http_get(*service.listening().api, "/livez").find("\"status\":\"healthy\""), std::string::npos);
  int mllp = connect_loopback(*service.listening().tcp);
  EXPECT_GE(mllp, 0);
  if (mllp >= 0) ::close(mllp);
  EXPECT_TRUE(database_marked_in_use(*c.lumo.data_dir / "queue.lumo"));

  const std::uint16_t api_port = *service.listening().api;
  runtime_.block_on(service.stop());
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(database_marked_in_use(*c.lumo.data_dir / "queue.lumo"));
  EXPECT_TRUE(queue_reopens(c));
  EXPECT_EQ(http_get(api_port, "/livez"), "");

  const std::string tcp = "127.0.0.1:0";
  const std::vector<std::string> expected = {
      "Starting embedded Zendra service",
      "Running pre-flight validation checks...",
      "✓ Port 0 is available",
      "✓ Port 0 is available",
      "✓ All pre-flight checks passed",
      "📊 Metrics initialized",
      std::string("🚀 Zendra v") + "0.1.0" + " starting (embedded)",
      "Initializing message queue with lumo...",
      "  Database directory: Some(\"" + c.lumo.data_dir->string() + "\")",
      "✓ Message queue initialized",
      "Configuring message sinks...",
      "✓ 1 sinks configured",
      "👷 Worker pool started with 1 threads",
      "Starting TCP server on " + tcp + "...",
      "✓ TCP server listening on " + tcp,
      "Starting REST API on " + tcp + "...",
      "✓ REST API listening on http://" + tcp,
      "✅ Embedded Zendra is ready and processing messages",
      "Embedded Zendra service started",
      "Stopping embedded Zendra service",
      "🛑 Shutdown signal received, stopping embedded services...",
      "All embedded services stopped successfully",
      "👋 Embedded Zendra shutdown complete",
      "Embedded Zendra service stopped successfully",
  };
  EXPECT_EQ(service_messages(logs_), expected);
}

TEST_F(EmbeddedServiceTest, StopTwiceLogsOnlyTheRequestAndStartAfterStopRunsAgain) {
  EmbeddedZendraService service(config(), quick());
  ASSERT_TRUE(runtime_.block_on(service.start()));
  runtime_.block_on(service.stop());
  logs_.clear();
  runtime_.block_on(service.stop());
  EXPECT_EQ(service_messages(logs_), std::vector<std::string>{"Stopping embedded Zendra service"});

  // A fresh run task with the same configuration; the uptime starts over.
  zendra::set_service_uptime(12345);
  auto again = runtime_.block_on(service.start());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_LT(zendra::broker_metrics().service_uptime.value(), 12345);
  EXPECT_NE(http_get(*service.listening().api, "/livez").find("healthy"), std::string::npos);
  runtime_.block_on(service.stop());
}

TEST_F(EmbeddedServiceTest, AQueueThatCannotOpenFailsTheStartAndLeavesNothingRunning) {
  // The database folder lies below a regular file: pre-flight skips it (it
  // does not exist), and only opening the queue finds the fault.
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto c = config();
  c.lumo.data_dir = dir_.path() / "plain-file" / "queue";
  EmbeddedZendraService service(c, quick());
  auto started = runtime_.block_on(service.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text().rfind("Failed to initialize message queue database: ", 0), 0u)
      << started.error().text();
  EXPECT_FALSE(service.running());
  EXPECT_TRUE(logs_.contains("Embedded Zendra service error: " + started.error().text(), kEmbeddedServiceTarget));
  EXPECT_FALSE(logs_.contains("Embedded Zendra service started"));
  EXPECT_FALSE(logs_.contains("Starting TCP server on 127.0.0.1:0..."));
}

TEST_F(EmbeddedServiceTest, DisabledListenersAreNeitherProbedNorStarted) {
  auto c = config();
  c.tcp.enabled = false;
  c.api.enabled = false;
  c.watcher.enabled = true;
  c.watcher.directory = dir_.path() / "inbox";
  EmbeddedZendraService service(c, quick());
  ASSERT_TRUE(runtime_.block_on(service.start()));
  EXPECT_FALSE(service.listening().tcp);
  EXPECT_FALSE(service.listening().api);
  for (const auto& m : service_messages(logs_)) {
    EXPECT_EQ(m.find("TCP"), std::string::npos) << m;
    EXPECT_EQ(m.find("REST API"), std::string::npos) << m;
    EXPECT_EQ(m.find("Port"), std::string::npos) << m;
  }
  // The missing watch folder was created, private to the user.
  EXPECT_TRUE(logs_.contains("✓ Created watch directory: " + c.watcher.directory->string()));
  EXPECT_EQ(fs::status(*c.watcher.directory).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(logs_.contains("✓ File watcher monitoring: " + c.watcher.directory->string()));
  runtime_.block_on(service.stop());
  EXPECT_TRUE(queue_reopens(c));
}

TEST_F(EmbeddedServiceTest, AWatchFolderThatCannotBeCreatedLeavesTheRestRunning) {
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto c = config();
  c.watcher.enabled = true;
  c.watcher.directory = dir_.path() / "plain-file" / "inbox";
  EmbeddedZendraService service(c, quick());
  ASSERT_TRUE(runtime_.block_on(service.start()));
  const std::string shown = c.watcher.directory->string();
  bool failure_logged = false;
  for (const auto& e : logs_.events())
    failure_logged = failure_logged || (e.level == common::log::Level::Error &&
                                        e.message.rfind("Failed to create watch directory '" + shown + "': ", 0) == 0 &&
                                        e.message.ends_with(". File watcher will be disabled."));
  EXPECT_TRUE(failure_logged);
  EXPECT_FALSE(logs_.contains("✓ File watcher monitoring: " + shown));
  EXPECT_NE(http_get(*service.listening().api, "/livez").find("healthy"), std::string::npos);
  runtime_.block_on(service.stop());
}

// A receiver that takes the request and never answers, behind a sink
// time-out of 120 s: the caller's stop returns within its own limit, and at
// the run task's bound the delivery is abandoned, so the database is closed
// cleanly within the stop's bound. The message is Pending then, with no
// attempt counted, and is delivered after the next start.
TEST_F(EmbeddedServiceTest, AStopAbandonsAHangingDeliveryAndClosesTheDatabase) {
  auto hanging = std::make_unique<zendra::testing::LoopbackHttpServer>(
      [](const zendra::testing::HttpTestRequest&) { return zendra::testing::HttpTestReply::hang(); });
  auto c = config(hanging->port());
  std::get<zendra::SinkConfig::Webhook>(c.sinks.front().kind).timeout = 120;
  auto timings = quick();
  timings.parts_stop_limit = milliseconds(400);
  timings.stop_limit = milliseconds(200);
  EmbeddedZendraService service(c, timings);
  ASSERT_TRUE(runtime_.block_on(service.start()));

  // One message in over MLLP, so the worker has something to deliver.
  int fd = connect_loopback(*service.listening().tcp);
  ASSERT_GE(fd, 0);
  const std::string frame = "\x0bMSH|^~\\&|A|B|C|D|20240101000000||ADT^A01|1|P|2.5\rPID|1\x1c\r";
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  char ack[512];
  EXPECT_GT(::read(fd, ack, sizeof ack), 0);
  ::close(fd);
  // The request has reached the receiver: the delivery is under way.
  ASSERT_TRUE(zendra::testing::eventually([&] { return hanging->requests() == 1; }));

  runtime_.block_on(service.stop());
  EXPECT_FALSE(service.running());
  EXPECT_TRUE(logs_.contains("Embedded Zendra service stop timed out"));
  ASSERT_TRUE(service.queue_released());
  // A guard far below the sink's time-out, which would end the delivery
  // otherwise.
  auto ended = [](zendra::runtime::StopSignal s) -> boost::asio::awaitable<bool> {
    co_await s.sleep_for(std::chrono::seconds(20));
    co_return s.fired();
  };
  ASSERT_TRUE(runtime_.block_on(ended(*service.queue_released())));
  ASSERT_TRUE(zendra::testing::eventually([&] { return logs_.contains("👋 Embedded Zendra shutdown complete"); }));
  EXPECT_TRUE(logs_.contains("All embedded services stopped successfully"));
  EXPECT_FALSE(logs_.contains("Some embedded services did not stop within timeout"));

  // Closed cleanly: the engine opens it read-only with nothing to repair.
  const fs::path file = *c.lumo.data_dir / "queue.lumo";
  EXPECT_FALSE(database_marked_in_use(file));
  {
    auto opened = lumo::DatabaseHandle::open_read_only(file);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->handle.has_value());
    EXPECT_EQ(opened->write_needed, lumo::WriteAtOpen::Nothing);
  }
  // The stop put the record back; the next open finds nothing to return.
  common::log::CaptureSink reopened;
  {
    auto queue = zendra::MessageQueue::create(c.lumo, 3);
    ASSERT_TRUE(queue) << queue.error().text();
    auto page = (*queue)->storage()->list(std::nullopt, 10, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_EQ(page->messages[0].state, zendra::MessageState::Pending);
    EXPECT_EQ(page->messages[0].attempts, 0u);
  }
  EXPECT_FALSE(reopened.contains("Returned interrupted deliveries to Pending"));
  hanging.reset();

  // Delivered after the next start, to a receiver that answers.
  zendra::testing::HttpReceiver answering;
  std::get<zendra::SinkConfig::Webhook>(c.sinks.front().kind).url = answering.url();
  EmbeddedZendraService again(c, quick());
  ASSERT_TRUE(runtime_.block_on(again.start()));
  ASSERT_TRUE(zendra::testing::eventually([&] { return answering.request_count() == 1; }));
  runtime_.block_on(again.stop());
  auto queue = zendra::MessageQueue::create(c.lumo, 3);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ((*queue)->storage()->count_by_state()->completed, 1u);
}

TEST(DatabaseDirDebugText, ShowsTheFolderAsItsDebugForm) {
  EXPECT_EQ(database_dir_debug_text(std::nullopt), "None");
  EXPECT_EQ(database_dir_debug_text(fs::path("/var/lib/zendra")), "Some(\"/var/lib/zendra\")");
  EXPECT_EQ(database_dir_debug_text(fs::path("/a\\b")), "Some(\"/a\\\\b\")");
}

}  // namespace
}  // namespace app
