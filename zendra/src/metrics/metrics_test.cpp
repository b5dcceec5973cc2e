/*
 * Checks the metrics through what a scrape would read: the tests record through BrokerMetrics, the
 * free functions or hand-registered families, then compare the gathered text or read a series
 * back. Apart from the test of the process-wide registry, each one builds its own MetricsRegistry,
 * so counts cannot leak between them. Bad input surfaces in two ways: a refused registration or
 * gather returns a result without a value, while misuse of BrokerMetrics throws
 * InvariantViolation. The last tests pipe a full scrape to promtool and record from eight threads
 * at once.
 */
#include "zendra/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/invariant.hpp"
#include "common/log.hpp"

namespace zendra {
namespace {

// The text of a fresh registry after `init`: only the unlabelled gauges and
// the five zeroed queue-depth series; every counter and histogram is left
// out until it has a series.
constexpr const char* kFirstScrape =
    "# HELP zendra_http_connections_active Number of currently active HTTP connections\n"
    "# TYPE zendra_http_connections_active gauge\n"
    "zendra_http_connections_active 0\n"
    "# HELP zendra_queue_depth Current number of messages in queue by state\n"
    "# TYPE zendra_queue_depth gauge\n"
    "zendra_queue_depth{state=\"completed\"} 0\n"
    "zendra_queue_depth{state=\"failed\"} 0\n"
    "zendra_queue_depth{state=\"pending\"} 0\n"
    "zendra_queue_depth{state=\"processing\"} 0\n"
    "zendra_queue_depth{state=\"retrying\"} 0\n"
    "# HELP zendra_service_uptime_seconds Time since service started in seconds\n"
    "# TYPE zendra_service_uptime_seconds gauge\n"
    "zendra_service_uptime_seconds 0\n"
    "# HELP zendra_tcp_connections_active Number of currently active TCP connections\n"
    "# TYPE zendra_tcp_connections_active gauge\n"
    "zendra_tcp_connections_active 0\n"
    "# HELP zendra_worker_active Number of currently active workers\n"
    "# TYPE zendra_worker_active gauge\n"
    "zendra_worker_active 0\n";

// A failed gather is recorded as a non-fatal failure and yields an empty string, so the calling
// test goes on and its own text checks fail too, instead of dereferencing a missing value.
std::string gather(const MetricsRegistry& registry) {
  auto text = registry.gather();
  EXPECT_TRUE(text.has_value()) << (text.has_value() ? "" : text.error().message);
  return text.has_value() ? *text : std::string();
}

TEST(BrokerMetrics, FirstScrapeOfAFreshStartIsTheGoldenText) {
  MetricsRegistry registry;
  BrokerMetrics metrics(registry);
  // The sink has to exist before init runs, since the last check looks for the line that init
  // logs.
  common::log::CaptureSink sink;
  metrics.init();
  EXPECT_EQ(gather(registry), kFirstScrape);
  EXPECT_TRUE(sink.contains("Metrics initialized successfully", "zendra::metrics"));
}

// A second init on the same object stands in for a restart: gauges describe the present and go
// back to 0, while the request counted before it must still read 1.
TEST(BrokerMetrics, RestartZeroesGaugesAndKeepsCounters) {
  MetricsRegistry registry;
  BrokerMetrics metrics(registry);
  metrics.init();
  metrics.set_service_uptime(20);
  metrics.worker_active.set(3);
  metrics.record_http_request("/metrics", "GET", 200);
  metrics.init();
  std::string text = gather(registry);
  // The space before the 0 and the newline after it pin the whole value, so a leftover 20 would
  // not match.
  EXPECT_NE(text.find("zendra_service_uptime_seconds 0\n"), std::string::npos);
  EXPECT_NE(text.find("zendra_worker_active 0\n"), std::string::npos);
  EXPECT_NE(text.find("zendra_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} 1\n"),
            std::string::npos);
}

// The process-wide registry, driven the way the "/metrics" handler drives it:
// a scrape does not count itself, so the request series appear from the
// second scrape on.
TEST(BrokerMetrics, ProcessWideRegistryCountsTheFirstScrapeInTheSecond) {
  // The exact comparison below needs a shared registry in which no counter or histogram has a
  // series yet. A test that records through these free functions earlier in the same process would
  // break it.
  init_metrics();
  set_service_uptime(0);
  auto first = gather_metrics_text();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kFirstScrape);
  record_http_request("/metrics", "GET", 200);
  // 1500 microseconds are 0.0015 seconds: above the 0.001 bound, which stays at 0, and within
  // 0.005, which counts 1. The sum shows the conversion to seconds.
  observe_http_request_duration("/metrics", "GET", std::chrono::microseconds(1500));
  auto second = gather_metrics_text();
  ASSERT_TRUE(second.has_value());
  const std::string& text = *second;
  // Searching for the TYPE line and the series as one string also proves that they are adjacent,
  // with no other series of the family in between.
  EXPECT_NE(text.find("# TYPE zendra_http_requests_total counter\n"
                      "zendra_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("zendra_http_request_duration_seconds_bucket{endpoint=\"/metrics\",method=\"GET\",le=\"0.001\"} 0\n"
                "zendra_http_request_duration_seconds_bucket{endpoint=\"/metrics\",method=\"GET\",le=\"0.005\"} 1\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("zendra_http_request_duration_seconds_sum{endpoint=\"/metrics\",method=\"GET\"} 0.0015\n"
                      "zendra_http_request_duration_seconds_count{endpoint=\"/metrics\",method=\"GET\"} 1\n"),
            std::string::npos)
      << text;
}

// The expected text fixes the order at both levels: t_hits_total comes before t_latency_seconds
// although it was registered later, and route "a" before "b" although "b" was observed first.
TEST(MetricsText, HistogramsAreCumulativeAndSeriesSortedByLabelValues) {
  MetricsRegistry registry;
  // The help text carries a backslash, quotes and a newline because help escapes differ from label
  // escapes: here the quotes stay as they are, while in a label value they gain a backslash.
  auto* h = *registry.register_family(
      {"t_latency_seconds", "Latency\\in \"s\"\nsecond line", MetricKind::Histogram, {"route"}, {0.5, 1, 2.5}});
  auto* c = *registry.register_family({"t_hits_total", "Hits", MetricKind::Counter, {"who"}, {}});
  // This family never gets a series, so neither its HELP nor its TYPE line may appear in the
  // expected text.
  ASSERT_TRUE(registry.register_family({"t_empty_total", "Never used", MetricKind::Counter, {"x"}, {}}).has_value());
  HistogramVec latency(h);
  CounterVec hits(c);
  // A bucket counts the values up to and including its bound: 0.1 and 0.5 give 2 at le="0.5", 0.7
  // makes 3 at 1, 2.0 makes 4 at 2.5, and 99.0 shows up only in +Inf, which equals the count of 5.
  // The sum is 102.3.
  for (double v : {0.1, 0.5, 0.7, 2.0, 99.0}) latency.with_labels({"b"}).observe(v);
  latency.with_labels({"a"}).observe(std::chrono::seconds(1));
  // The two "zed" lookups must reach the same series, giving 2 + 1 = 3, even with another series
  // created between them.
  hits.with_labels({"zed"}).inc(2);
  hits.with_labels({"a \"quoted\"\\\nvalue"}).inc();
  hits.with_labels({"zed"}).inc();

  EXPECT_EQ(gather(registry),
            "# HELP t_hits_total Hits\n"
            "# TYPE t_hits_total counter\n"
            "t_hits_total{who=\"a \\\"quoted\\\"\\\\\\nvalue\"} 1\n"
            "t_hits_total{who=\"zed\"} 3\n"
            "# HELP t_latency_seconds Latency\\\\in \"s\"\\nsecond line\n"
            "# TYPE t_latency_seconds histogram\n"
            "t_latency_seconds_bucket{route=\"a\",le=\"0.5\"} 0\n"
            "t_latency_seconds_bucket{route=\"a\",le=\"1\"} 1\n"
            "t_latency_seconds_bucket{route=\"a\",le=\"2.5\"} 1\n"
            "t_latency_seconds_bucket{route=\"a\",le=\"+Inf\"} 1\n"
            "t_latency_seconds_sum{route=\"a\"} 1\n"
            "t_latency_seconds_count{route=\"a\"} 1\n"
            "t_latency_seconds_bucket{route=\"b\",le=\"0.5\"} 2\n"
            "t_latency_seconds_bucket{route=\"b\",le=\"1\"} 3\n"
            "t_latency_seconds_bucket{route=\"b\",le=\"2.5\"} 4\n"
            "t_latency_seconds_bucket{route=\"b\",le=\"+Inf\"} 5\n"
            "t_latency_seconds_sum{route=\"b\"} 102.3\n"
            "t_latency_seconds_count{route=\"b\"} 5\n");
}

TEST(MetricsText, LabelValueThatIsNotUtf8FailsTheGatherAndLeavesTheRegistryUsable) {
  MetricsRegistry registry;
  CounterVec c(*registry.register_family({"t_total", "T", MetricKind::Counter, {"peer"}, {}}));
  c.with_labels({"ok"}).inc();
  // Gathering once before the bad label is added shows that the later failure comes from that
  // label alone.
  EXPECT_TRUE(registry.gather().has_value());
  // Recording accepts the bytes without complaint; the encoding is judged at gather, where one bad
  // value costs the whole text and not just its own line.
  c.with_labels({"\xC0\xAF"}).inc();  // an overlong "/"
  auto text = registry.gather();
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message.find("UTF-8"), std::string::npos);
  EXPECT_EQ(c.with_labels({"ok"}).value(), 1u);
}

// Each spec breaks one rule, and the reason is printed if it is accepted. Equal bounds such as {1,
// 1} are refused too, so buckets must increase strictly.
TEST(MetricsRegistry, RefusesInvalidFamilies) {
  struct Case {
    const char* why;
    MetricSpec spec;
  };
  std::vector<Case> cases = {
      {"name starts with a digit", {"1abc", "h", MetricKind::Counter, {}, {}}},
      {"name with a hyphen", {"a-b", "h", MetricKind::Gauge, {}, {}}},
      {"reserved label name", {"a", "h", MetricKind::Counter, {"__x"}, {}}},
      {"label le on a histogram", {"a", "h", MetricKind::Histogram, {"le"}, {1}}},
      {"buckets not increasing", {"a", "h", MetricKind::Histogram, {}, {1, 1}}},
      {"infinite bucket", {"a", "h", MetricKind::Histogram, {}, {1, std::numeric_limits<double>::infinity()}}},
      {"buckets on a counter", {"a", "h", MetricKind::Counter, {}, {1}}},
  };
  MetricsRegistry registry;
  for (auto& c : cases) EXPECT_FALSE(registry.register_family(c.spec).has_value()) << c.why;
  // Five of the refused specs were also named "a", so this success shows that a refusal does not
  // reserve the name. The next line then shows that a different kind does not make a taken name
  // free.
  ASSERT_TRUE(registry.register_family({"a", "h", MetricKind::Counter, {}, {}}).has_value());
  EXPECT_FALSE(registry.register_family({"a", "h", MetricKind::Gauge, {}, {}}).has_value()) << "duplicate name";
}

// The second constructor meets names that the first one has already registered. The exception text
// must say which metric clashed, here without the zendra_ prefix that the scrape shows.
TEST(BrokerMetrics, RegisteringTwiceIsABrokenInvariantNamingTheMetric) {
  MetricsRegistry registry;
  BrokerMetrics first(registry);
  try {
    BrokerMetrics second(registry);
    FAIL() << "registered twice";
  } catch (const common::InvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to register messages_received_total"), std::string::npos) << e.what();
  }
}

// The family has three labels (endpoint, method, status) and gets two values. That is a
// programming error, so it throws instead of returning an error as gather does.
TEST(BrokerMetrics, WrongNumberOfLabelValuesIsABrokenInvariant) {
  MetricsRegistry registry;
  BrokerMetrics metrics(registry);
  EXPECT_THROW(metrics.http_requests_total.with_labels({"/metrics", "GET"}), common::InvariantViolation);
}

// Fills every one of the 23 families, with label values that need escaping,
// and has Prometheus' own checker read the text.
TEST(BrokerMetrics, PromtoolAcceptsAFullScrape) {
#ifndef ZENDRA_PROMTOOL
  GTEST_SKIP() << "promtool is not installed";
#else
  MetricsRegistry registry;
  BrokerMetrics m(registry);
  m.init();
  // A counter or histogram without a series is left out of the text, so each of these 18 families
  // needs at least one record to be checked; the five gauges already have theirs from init.
  m.messages_received_total.with_labels({"tcp"}).inc();
  m.messages_processed_total.with_labels({"file"}).inc();
  m.messages_failed_total.with_labels({"tcp", "parse \"error\"\n"}).inc();
  m.queue_processing_duration.with_labels({"tcp"}).observe(0.003);
  m.worker_messages_processed.with_labels({"0"}).inc();
  m.worker_errors_total.with_labels({"1", "timeout"}).inc();
  m.sink_deliveries_total.with_labels({"webhook", "success"}).inc();
  m.sink_delivery_duration.with_labels({"webhook"}).observe(12.0);
  m.sink_retries_total.with_labels({"webhook"}).inc();
  m.tcp_connections_total.with_labels({"accepted"}).inc();
  m.tcp_acks_sent_total.with_labels({"AA"}).inc();
  m.tcp_bytes_received_total.with_labels({"127.0.0.1:5000"}).inc(512);
  m.files_processed_total.with_labels({"success"}).inc();
  m.files_moved_total.with_labels({"processed"}).inc();
  m.file_processing_duration.with_labels({"success"}).observe(0.02);
  m.record_http_request("/metrics", "GET", 200);
  m.observe_http_request_duration("/metrics", "GET", std::chrono::nanoseconds(123456));
  m.config_reloads_total.with_labels({"success"}).inc();
  m.set_service_uptime(40);
  std::string text = gather(registry);

  // promtool reads the metrics from standard input, which is why the pipe is opened for writing.
  // Its complaints go to the test's own output, with stderr folded into stdout.
  std::string cmd = std::string(ZENDRA_PROMTOOL) + " check metrics 2>&1";
  FILE* pipe = popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), pipe), text.size());
  // pclose ends promtool's input, waits for it to exit and returns a wait status, not a plain exit
  // code, hence the macros in the check below.
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "promtool status " << status << " on:\n" << text;
#endif
}

// Eight threads each create their own label sets and also share one series;
// every increment and observation must show up exactly once.
TEST(MetricsConcurrency, ParallelRecordingOnNewLabelSetsGivesExactTotals) {
  MetricsRegistry registry;
  BrokerMetrics m(registry);
  constexpr int kThreads = 8;
  constexpr int kLabelSets = 50;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; m can be a reference because
    // all threads are joined before it goes out of scope.
    threads.emplace_back([&m, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int l = 0; l < kLabelSets; ++l) {
          // The thread number makes the id unique to one thread, so these series test concurrent
          // creation. The two calls after it use few label values, so all threads compete for the
          // same series.
          std::string id = std::to_string(t) + "-" + std::to_string(l);
          m.worker_messages_processed.with_labels({id}).inc();
          m.http_requests_total.with_labels({"/shared", "GET", std::to_string(l % 3)}).inc();
          m.sink_delivery_duration.with_labels({std::to_string(l % 5)}).observe(0.05);
        }
      }
    });
  }
  // The totals are exact only once every thread has finished, so nothing is read before the joins.
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t)
    for (int l = 0; l < kLabelSets; ++l)
      ASSERT_EQ(m.worker_messages_processed.with_labels({std::to_string(t) + "-" + std::to_string(l)}).value(),
                static_cast<std::uint64_t>(kRounds));
  // The 50 label sets split unevenly over three statuses, 17, 17 and 16 per round, so only the sum
  // is compared: 8 * 200 * 50 = 80000.
  std::uint64_t shared = 0;
  for (int s = 0; s < 3; ++s)
    shared += m.http_requests_total.with_labels({"/shared", "GET", std::to_string(s)}).value();
  EXPECT_EQ(shared, static_cast<std::uint64_t>(kThreads * kRounds * kLabelSets));
  std::uint64_t observed = 0;
  for (int s = 0; s < 5; ++s) observed += m.sink_delivery_duration.with_labels({std::to_string(s)}).count();
  EXPECT_EQ(observed, static_cast<std::uint64_t>(kThreads * kRounds * kLabelSets));
  // Each of the five series gets 16000 observations of 0.05, about 800 in total. The tolerance is
  // there because 0.05 has no exact binary form and the additions round.
  EXPECT_NEAR(m.sink_delivery_duration.with_labels({"0"}).sum(), 0.05 * kThreads * kRounds * kLabelSets / 5, 1e-6);
  std::string text = gather(registry);
  // 7-49 is the last id of the last thread, with one increment for each of the 200 rounds.
  EXPECT_NE(text.find("zendra_worker_messages_processed_total{worker_id=\"7-49\"} 200\n"), std::string::npos);
}

}  // namespace
}  // namespace zendra
