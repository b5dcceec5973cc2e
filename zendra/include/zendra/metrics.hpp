// The broker's metrics: a small Prometheus-style registry and the fixed set of
// 23 broker metrics (`BrokerMetrics`) kept in one process-wide instance.
//
// A registry owns metric families. A family has a name, a help text, a kind
// (counter, gauge or histogram), a fixed list of label names and, for a
// histogram, its bucket upper bounds. Each combination of label values is one
// series, created at its first use and kept for the life of the registry; a
// family without labels has exactly one series. `gather` writes every family in
// the Prometheus text exposition format 0.0.4.
//
// Thread-safety: everything here may be used from any thread. Recording on a
// series handle (`Counter`, `Gauge`, `Histogram`) is a single atomic operation
// and takes no lock. Looking up a labelled series takes the family's lock
// shared; only the first use of a label combination takes it exclusively.
// Series handles stay valid for the life of their registry, so hot paths may
// look a series up once and keep the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zendra {

enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram };

// What a family is made from. Names and label names follow the Prometheus
// rules; a histogram's bounds are finite and strictly increasing, and the
// implicit "+Inf" bucket is never listed.
struct MetricSpec {
  std::string name;
  std::string help;
  MetricKind kind = MetricKind::Counter;
  std::vector<std::string> label_names;
  std::vector<double> buckets;
};

class MetricFamily;

// One series: the value of a family for one combination of label values.
// Only the members of the family's kind are used.
struct MetricSeries {
  explicit MetricSeries(std::vector<std::string> values, std::size_t bucket_count);

  std::vector<std::string> label_values;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::int64_t> gauge{0};
  // Per-bucket (not cumulative) observation counts; the last is "+Inf".
  std::unique_ptr<std::atomic<std::uint64_t>[]> bucket_counts;
  // The sum of observations, as the bits of a double.
  std::atomic<std::uint64_t> sum_bits{0};
};

class Counter {
 public:
  explicit Counter(MetricSeries* series) : series_(series) {}
  void inc(std::uint64_t by = 1) const { series_->counter.fetch_add(by, std::memory_order_relaxed); }
  std::uint64_t value() const { return series_->counter.load(std::memory_order_relaxed); }

 private:
  MetricSeries* series_;
};

class Gauge {
 public:
  explicit Gauge(MetricSeries* series) : series_(series) {}
  void set(std::int64_t v) const { series_->gauge.store(v, std::memory_order_relaxed); }
  void add(std::int64_t by) const { series_->gauge.fetch_add(by, std::memory_order_relaxed); }
  std::int64_t value() const { return series_->gauge.load(std::memory_order_relaxed); }

 private:
  MetricSeries* series_;
};

// Adds one to a gauge while it lives: a connection or task counted as
// active from its start to its end, however it ends.
class GaugeGuard {
 public:
  explicit GaugeGuard(Gauge gauge) : gauge_(gauge) { gauge_.add(1); }
  ~GaugeGuard() { gauge_.add(-1); }
  GaugeGuard(const GaugeGuard&) = delete;
  GaugeGuard& operator=(const GaugeGuard&) = delete;

 private:
  Gauge gauge_;
};

class Histogram {
 public:
  Histogram(MetricSeries* series, const std::vector<double>* bounds) : series_(series), bounds_(bounds) {}
  void observe(double value) const;
  void observe(std::chrono::nanoseconds duration) const;
  std::uint64_t count() const;
  double sum() const;

 private:
  MetricSeries* series_;
  const std::vector<double>* bounds_;
};

class MetricFamily {
 public:
  explicit MetricFamily(MetricSpec spec);
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  const MetricSpec& spec() const { return spec_; }

  // The series for these label values (one per label name, in the family's
  // order), created on first use. A wrong number of values is a defect of
  // the caller and a broken invariant.
  MetricSeries& series(std::span<const std::string_view> values);

  // Appends this family in the text format; a family with labels and no
  // series writes nothing. Fails on label values that are not UTF-8.
  [[nodiscard]] common::Result<void> write_text(std::string& out) const;

 private:
  // Orders series by their label values, and lets a lookup compare string
  // views without building a key.
  struct LabelLess {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
  };

  MetricSpec spec_;
  mutable std::shared_mutex mutex_;  // guards series_ (the map, not the values)
  std::map<std::vector<std::string>, std::unique_ptr<MetricSeries>, LabelLess> series_;
};

// Typed views of a family. `with_labels` takes one value per label name.
class CounterVec {
 public:
  explicit CounterVec(MetricFamily* family) : family_(family) {}
  Counter with_labels(std::initializer_list<std::string_view> values) const;
  Counter with_labels(std::span<const std::string_view> values) const;

 private:
  MetricFamily* family_;
};

class GaugeVec {
 public:
  explicit GaugeVec(MetricFamily* family) : family_(family) {}
  Gauge with_labels(std::initializer_list<std::string_view> values) const;

 private:
  MetricFamily* family_;
};

class HistogramVec {
 public:
  explicit HistogramVec(MetricFamily* family) : family_(family) {}
  Histogram with_labels(std::initializer_list<std::string_view> values) const;

 private:
  MetricFamily* family_;
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Registers a new family. Fails on an invalid name, label name or bucket
  // list, and on a name already registered.
  [[nodiscard]] common::Result<MetricFamily*> register_family(MetricSpec spec);

  // Every family in the text format 0.0.4, in the order of their names. Each
  // value is read atomically at some moment during the call.
  [[nodiscard]] common::Result<std::string> gather() const;

 private:
  mutable std::mutex mutex_;  // guards families_
  std::vector<std::unique_ptr<MetricFamily>> families_;
};

// The broker's 23 metrics, registered in this order. Member names are the
// metrics' short names.
struct BrokerMetrics {
  // Registers all 23 metrics in `registry`; a failure is a broken invariant
  // ("Failed to register " and the short name).
  explicit BrokerMetrics(MetricsRegistry& registry);

  // Zeroes the gauges the broker owns at every start and logs
  // "Metrics initialized successfully". Counters and histograms keep counting.
  void init();
  void record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status);
  void observe_http_request_duration(std::string_view endpoint, std::string_view method,
                                     std::chrono::nanoseconds duration);
  void set_service_uptime(std::uint64_t seconds);

  MetricsRegistry& registry;
  CounterVec messages_received_total;
  CounterVec messages_processed_total;
  CounterVec messages_failed_total;
  GaugeVec queue_depth;
  HistogramVec queue_processing_duration;
  Gauge worker_active;
  CounterVec worker_messages_processed;
  CounterVec worker_errors_total;
  CounterVec sink_deliveries_total;
  HistogramVec sink_delivery_duration;
  CounterVec sink_retries_total;
  CounterVec tcp_connections_total;
  Gauge tcp_connections_active;
  CounterVec tcp_acks_sent_total;
  CounterVec tcp_bytes_received_total;
  CounterVec files_processed_total;
  CounterVec files_moved_total;
  HistogramVec file_processing_duration;
  CounterVec http_requests_total;
  HistogramVec http_request_duration;
  Gauge http_connections_active;
  Gauge service_uptime;
  CounterVec config_reloads_total;
};

// The process-wide registry and the broker metrics in it. All 23 metrics are
// registered together at the first call of any of the functions below.
MetricsRegistry& metrics_registry();
BrokerMetrics& broker_metrics();

void init_metrics();
void record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status);
void observe_http_request_duration(std::string_view endpoint, std::string_view method,
                                   std::chrono::nanoseconds duration);
void set_service_uptime(std::uint64_t seconds);
// Sets the five `zendra_queue_depth` series (no series for cancelled
// records, as at start) from the queue's counts by state.
void set_queue_depth(std::uint64_t pending, std::uint64_t processing, std::uint64_t retrying, std::uint64_t completed,
                     std::uint64_t failed);
[[nodiscard]] common::Result<std::string> gather_metrics_text();

}  // namespace zendra
