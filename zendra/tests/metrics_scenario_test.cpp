// The broker's metrics after a fixed scenario, read through "/metrics" of
// the real API over the real queue, MLLP intake, folder intake, workers and
// webhook sink. This test has a process of its own: the registry is
// process-wide, so every count below starts from zero.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "zendra/api/api.hpp"
#include "zendra/api/queue_service.hpp"
#include "zendra/intake/mllp_store.hpp"
#include "zendra/metrics.hpp"
#include "zendra/server/server.hpp"
#include "zendra/testing/http_client.hpp"
#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/queue_test_support.hpp"
#include "zendra/watcher/watcher.hpp"
#include "zendra/worker/pool.hpp"

namespace zendra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::hl7_text;

// Sample lines of an exposition: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

class MetricsScenario : public testing::QueueFixture {
 protected:
  void SetUp() override {
    init_metrics();
    queue_ = open_queue(3);
    // The first delivery fails, every later one is taken.
    sinks_ = worker::create_sinks({SinkConfig{SinkConfig::Webhook{receiver_.url(), std::nullopt, 5}}});
    pool_ =
        std::make_shared<worker::WorkerPool>(sinks_, std::nullopt, queue_, 1, tracker_, worker::WorkerTiming{5ms, 5ms});
    pool_done_ = asio::co_spawn(runtime_.context(), worker::WorkerPool::start(pool_, stop_), asio::use_future);

    server_ = std::make_shared<server::MllpServer>("127.0.0.1", 0, mllp_store(queue_), tracker_);
    auto bound = runtime_.block_on(server::MllpServer::bind(server_));
    ASSERT_TRUE(bound);
    mllp_port_ = bound->local_endpoint().port();
    server_done_ = asio::co_spawn(
        runtime_.context(), server::MllpServer::serve(server_, std::move(bound).value(), stop_), asio::use_future);

    watch_ = dir_.path() / "inbox";
    fs::create_directories(watch_);
    watcher_ = std::make_shared<watcher::FileWatcher>(watch_, queue_, tracker_);
    watcher_done_ = asio::co_spawn(runtime_.context(), watcher::FileWatcher::run(watcher_, stop_), asio::use_future);

    api::ApiServerOptions options;
    options.port = 0;
    auto api = api::ApiServer::bind(runtime_.context().get_executor(), options, api::make_queue_service(queue_));
    ASSERT_TRUE(api);
    api_ = *api;
    api_done_ = asio::co_spawn(runtime_.context(), api_->run(stop_), asio::use_future);
  }

  void TearDown() override {
    stop_.fire();
    for (auto* done : {&pool_done_, &server_done_, &api_done_}) {
      if (done->valid()) done->wait();
    }
    if (watcher_done_.valid()) watcher_done_.wait();
    tracker_.close();
    EXPECT_TRUE(tracker_.wait_idle_for(30s));
  }

  std::string scrape() {
    api::testing::Client client(api_->local_port());
    auto response = client.exchange(api::testing::request("GET", "/metrics"));
    EXPECT_EQ(response.result_int(), 200);
    return response.body();
  }

  std::uint64_t count(MessageState state) {
    auto stats = *queue_->storage()->count_by_state();
    switch (state) {
      case MessageState::Completed: return stats.completed;
      case MessageState::Retrying: return stats.retrying;
      default: return stats.pending;
    }
  }

  testing::HttpReceiver receiver_{[](std::size_t n, const std::string&) { return n == 0 ? 500 : 204; }};
  runtime::Runtime runtime_;
  runtime::TaskTracker tracker_;
  runtime::StopSignal stop_;
  std::shared_ptr<MessageQueue> queue_;
  std::vector<std::shared_ptr<worker::MessageSink>> sinks_;
  std::shared_ptr<worker::WorkerPool> pool_;
  std::shared_ptr<server::MllpServer> server_;
  std::shared_ptr<watcher::FileWatcher> watcher_;
  std::shared_ptr<api::ApiServer> api_;
  fs::path watch_;
  std::uint16_t mllp_port_ = 0;
  std::future<void> pool_done_, server_done_, api_done_;
  std::future<common::Result<void>> watcher_done_;
};

// Opens a TCP connection to `port`, ends it without sending and waits until
// the server has closed its side: one connection at a time, so none is lost
// in a full accept queue before the server could count it.
void touch(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }
  ::close(fd);
}

// Whether the process-wide registry shows `value` for `series`, read without
// a scrape (which would count itself).
bool shows(const std::string& series, const std::string& value) {
  auto text = gather_metrics_text();
  if (!text) return false;
  auto s = samples(*text);
  auto found = s.find(series);
  return found != s.end() && found->second == value;
}

TEST_F(MetricsScenario, EveryMetricCountsWhatHappenedAndTheSeriesStayBounded) {
  // 1. One message over MLLP; its first delivery fails and is retried.
  std::uint64_t tcp_bytes = 0;
  auto send = [&](const std::string& text) {
    tcp_bytes += text.size() + 3;
    return testing::acked_id(testing::mllp_exchange(mllp_port_, text));
  };
  EXPECT_EQ(send(hl7_text("M1")), "M1");
  ASSERT_TRUE(eventually([&] { return count(MessageState::Retrying) == 1; }));
  auto first = queue_->storage()->list(std::nullopt, 10, 0)->messages.at(0);
  clock_->set(*first.next_retry);
  ASSERT_TRUE(eventually([&] { return count(MessageState::Completed) == 1; }));

  // 2. Two more messages, one refused frame and one file.
  EXPECT_EQ(send(hl7_text("M2")), "M2");
  EXPECT_EQ(send(hl7_text("M3")), "M3");
  EXPECT_EQ(send("NOT HL7"), "");
  {
    std::ofstream(watch_ / "one.tmp") << hl7_text("F1");
    fs::rename(watch_ / "one.tmp", watch_ / "one.hl7");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(watch_ / "processed" / "one.hl7"); }));
  ASSERT_TRUE(eventually([&] { return count(MessageState::Completed) == 4; }));
  ASSERT_TRUE(tracker_.active() >= 1);  // the workers and the watcher run on
  // A record is Completed, a file in "processed" and an answer sent a moment
  // before the worker, the watcher and the intake count them.
  ASSERT_TRUE(eventually([] {
    return shows("zendra_worker_messages_processed_total{worker_id=\"0\"}", "4") &&
           shows("zendra_queue_processing_duration_seconds_count{source=\"tcp\"}", "4") &&
           shows("zendra_queue_processing_duration_seconds_count{source=\"file\"}", "1") &&
           shows("zendra_files_moved_total{destination=\"processed\"}", "1") &&
           shows("zendra_tcp_acks_sent_total{ack_type=\"AA\"}", "3") && shows("zendra_tcp_connections_active", "0") &&
           shows("zendra_worker_active", "0");
  }));

  // 3. API calls; the first scrape is not counted in its own text.
  {
    api::testing::Client client(api_->local_port());
    EXPECT_EQ(client.exchange(api::testing::request("GET", "/api/stats")).result_int(), 200);
    EXPECT_EQ(client.exchange(api::testing::request("GET", "/api/messages")).result_int(), 200);
  }
  (void)scrape();
  // The server sees a client's close a moment after the client is gone; the
  // counted scrape starts once every earlier connection has been let go.
  ASSERT_TRUE(eventually([] { return broker_metrics().http_connections_active.value() == 0; }));
  const std::string text = scrape();
  auto s = samples(text);
  const std::string listener = "127.0.0.1:0";
  const std::map<std::string, std::string> expected = {
      {"zendra_messages_received_total{source=\"tcp\"}", "3"},
      {"zendra_messages_received_total{source=\"file\"}", "1"},
      {"zendra_messages_processed_total{source=\"tcp\"}", "3"},
      {"zendra_messages_processed_total{source=\"file\"}", "1"},
      {"zendra_messages_failed_total{source=\"tcp\",reason=\"delivery\"}", "1"},
      {"zendra_messages_failed_total{source=\"tcp\",reason=\"parse\"}", "1"},
      {"zendra_queue_depth{state=\"pending\"}", "0"},
      {"zendra_queue_depth{state=\"processing\"}", "0"},
      {"zendra_queue_depth{state=\"retrying\"}", "0"},
      {"zendra_queue_depth{state=\"completed\"}", "4"},
      {"zendra_queue_depth{state=\"failed\"}", "0"},
      {"zendra_queue_processing_duration_seconds_count{source=\"tcp\"}", "4"},
      {"zendra_queue_processing_duration_seconds_count{source=\"file\"}", "1"},
      {"zendra_worker_active", "0"},  // none is handling a record now
      {"zendra_worker_messages_processed_total{worker_id=\"0\"}", "4"},
      {"zendra_worker_errors_total{worker_id=\"0\",error_type=\"delivery\"}", "1"},
      {"zendra_sink_deliveries_total{sink_type=\"webhook\",result=\"success\"}", "4"},
      {"zendra_sink_deliveries_total{sink_type=\"webhook\",result=\"failure\"}", "1"},
      {"zendra_sink_delivery_duration_seconds_count{sink_type=\"webhook\"}", "5"},
      {"zendra_sink_retries_total{sink_type=\"webhook\"}", "1"},
      {"zendra_tcp_connections_total{status=\"accepted\"}", "4"},
      {"zendra_tcp_connections_active", "0"},
      {"zendra_tcp_acks_sent_total{ack_type=\"AA\"}", "3"},
      {"zendra_tcp_bytes_received_total{connection_id=\"" + listener + "\"}", std::to_string(tcp_bytes)},
      {"zendra_files_processed_total{result=\"success\"}", "1"},
      {"zendra_files_moved_total{destination=\"processed\"}", "1"},
      {"zendra_file_processing_duration_seconds_count{result=\"success\"}", "1"},
      {"zendra_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"}", "1"},
      {"zendra_http_request_duration_seconds_count{endpoint=\"/metrics\",method=\"GET\"}", "1"},
      {"zendra_http_connections_active", "1"},
  };
  for (const auto& [series, value] : expected) {
    auto found = s.find(series);
    ASSERT_NE(found, s.end()) << series << "\n" << text;
    EXPECT_EQ(found->second, value) << series;
  }
  // Nothing else was recorded: no refused files, no evictions, no other
  // failure reasons.
  for (const auto& [series, value] : s) {
    EXPECT_EQ(series.find("reason=\"store\""), std::string::npos) << series;
    EXPECT_EQ(series.find("result=\"failure\"}") != std::string::npos && series.rfind("zendra_files", 0) == 0, false)
        << series;
    EXPECT_EQ(series.find("evicted"), std::string::npos) << series;
  }

#ifdef ZENDRA_PROMTOOL
  {
    const auto path = dir_.path() / "scrape.txt";
    std::ofstream(path) << text;
    const std::string command = std::string(ZENDRA_PROMTOOL) + " check metrics < " + path.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output, "") << output;
  }
#endif

  // 4. Connections that send nothing: the first makes its failure series,
  // the next 10,000 add none.
  touch(mllp_port_);
  ASSERT_TRUE(eventually(
      [&] { return samples(scrape()).count("zendra_messages_failed_total{source=\"tcp\",reason=\"read\"}") == 1; }));
  const auto before = samples(scrape()).size();
  for (int i = 0; i < 10'000; ++i) touch(mllp_port_);
  // The last connections may still be ending when the count of accepted
  // ones is complete: wait for both.
  std::map<std::string, std::string> now;
  ASSERT_TRUE(eventually([&] {
    now = samples(scrape());
    return now["zendra_tcp_connections_total{status=\"accepted\"}"] == "10005" &&
           now["zendra_tcp_connections_active"] == "0";
  })) << "accepted "
      << now["zendra_tcp_connections_total{status=\"accepted\"}"] << ", active " << now["zendra_tcp_connections_active"]
      << ", read failures " << now["zendra_messages_failed_total{source=\"tcp\",reason=\"read\"}"];
  auto after = samples(scrape());
  EXPECT_EQ(after.size(), before);
  EXPECT_EQ(after["zendra_tcp_connections_active"], "0");
}

}  // namespace
}  // namespace zendra
