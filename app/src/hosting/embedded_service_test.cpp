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
#include <thread>
#include <vector>

#include "app/hosting/config_bootstrap.hpp"
#include "common/log.hpp"
#include "platform/testing/test_support.hpp"
#include "zendra/metrics.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/runtime.hpp"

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

// A listener that accepts (through the kernel's backlog) and never answers:
// a webhook receiver that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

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

TEST_F(EmbeddedServiceTest, StopIsBoundedWhileADeliveryHangs) {
  // A receiver that never answers keeps the one worker in its delivery (30 s
  // time-out); the stop must return within its own limit anyway.
  auto receiver = std::make_unique<SilentListener>();
  auto c = config(receiver->port());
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
  // Wait (bounded) until the worker is inside the delivery.
  for (int i = 0; i < 400 && zendra::broker_metrics().worker_active.value() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));

  auto before = std::chrono::steady_clock::now();
  runtime_.block_on(service.stop());
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(service.running());
  // The run task gives up on its parts after its own limit.
  for (int i = 0; i < 300 && !logs_.contains("👋 Embedded Zendra shutdown complete"); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(logs_.contains("Embedded Zendra service stop timed out"));
  EXPECT_TRUE(logs_.contains("Some embedded services did not stop within timeout"));

  // Once the receiver goes away the delivery fails, the worker lets go of
  // the queue and the database closes; the join handle then fires.
  receiver.reset();
  ASSERT_TRUE(service.queue_released());
  auto ended = [](zendra::runtime::StopSignal s) -> boost::asio::awaitable<bool> {
    co_await s.sleep_for(std::chrono::seconds(20));
    co_return s.fired();
  };
  EXPECT_TRUE(runtime_.block_on(ended(*service.queue_released())));
  EXPECT_TRUE(queue_reopens(c));
}

TEST(DatabaseDirDebugText, ShowsTheFolderAsItsDebugForm) {
  EXPECT_EQ(database_dir_debug_text(std::nullopt), "None");
  EXPECT_EQ(database_dir_debug_text(fs::path("/var/lib/zendra")), "Some(\"/var/lib/zendra\")");
  EXPECT_EQ(database_dir_debug_text(fs::path("/a\\b")), "Some(\"/a\\\\b\")");
}

}  // namespace
}  // namespace app
