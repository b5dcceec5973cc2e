/*
 * Keeps counters, gauges and histograms in memory and writes them out as Prometheus text. A
 * registry holds families, one per metric name, and a family holds one series per set of label
 * values, made when first asked for. Callers get small handles that point at a series and update
 * its atomics without a lock, while the family lock guards only the set of series. A scrape takes
 * the registry's families in name order and lets each write its own lines. The broker's fixed set
 * of metrics is registered once, on first use, and the free functions at the end update it.
 */
#include "zendra/metrics.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/invariant.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace zendra {

namespace {

// The first character may be a letter, "_" or ":", and the later ones may also be digits: "a9"
// passes and "9a" does not. The empty name is refused before name[0] is read.
bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  if (!first(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return first(c) || (c >= '0' && c <= '9'); });
}

// Label names follow the metric name rule with two cuts: no colon anywhere and no leading "__". So
// "_a" passes, while "__a" and "a:b" do not.
bool valid_label_name(std::string_view name) {
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;  // reserved
  return valid_metric_name(name);
}

// Writes a sample value the way Prometheus parsers read it back: the
// shortest text that round-trips, and the text format's names for the
// non-finite values.
void append_double(std::string& out, double v) {
  // NaN and the infinities are taken out first because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest round-trip form of a double takes at most 24 characters, so the result code
    // needs no check. 0.1 comes out as "0.1", not as a long run of digits.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// Serves signed and unsigned values alike. The longest 64-bit number takes 20 characters, sign
// included, so the buffer of 24 holds it.
template <typename I>
void append_int(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Help text runs to the end of its line, so a raw newline would break the output there, and a
// backslash is doubled to keep the escapes unambiguous. Quotes stay as they are, since help is not
// quoted.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// Unlike help, a label value stands between double quotes, so a quote inside it must be escaped
// too: a"b is written as a\"b.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// `name{a="x",b="y"[,le="bound"]} ` — the braces are left out when there are
// no labels at all.
void append_series_name(std::string& out, std::string_view name, std::string_view suffix,
                        const std::vector<std::string>& label_names, const std::vector<std::string>& values,
                        const std::string* le) {
  // Names and values are paired by position, so `values` must hold at least as many entries as
  // `label_names`; MetricFamily::series checks the count before it makes a series.
  out += name;
  out += suffix;
  if (!label_names.empty() || le) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < label_names.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out += label_names[i];
      out += "=\"";
      append_label_value(out, values[i]);
      out += '"';
    }
    // The bound comes last and takes a comma only after another label: {a="x",le="0.5"} with
    // labels, {le="0.5"} without. It is not escaped, as the callers pass only formatted numbers or
    // "+Inf".
    if (le) {
      if (!first) out += ',';
      out += "le=\"";
      out += *le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

std::string_view kind_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Counter: return "counter";
    case MetricKind::Gauge: return "gauge";
    case MetricKind::Histogram: return "histogram";
  }
  // Reached only by a value outside the three enumerators. Without a default case in the switch, a
  // compiler can warn when a new kind is not handled.
  return "untyped";
}

}  // namespace

MetricSeries::MetricSeries(std::vector<std::string> values, std::size_t bucket_count)
    : label_values(std::move(values)) {
  // Counters and gauges pass 0 and get no array, so bucket_counts may be read only for histograms.
  if (bucket_count > 0) {
    bucket_counts = std::make_unique<std::atomic<std::uint64_t>[]>(bucket_count);
    // Relaxed stores are enough here, because no other thread can reach the series until it is in
    // its family's map.
    for (std::size_t i = 0; i < bucket_count; ++i) bucket_counts[i].store(0, std::memory_order_relaxed);
  }
}

// Counts the value in one bucket only; write_text adds the buckets up later. With bounds 0.01,
// 0.025 and 0.05, a value of 0.025 goes to index 1, 0.03 to index 2, and 7 to index 3, which is
// "+Inf".
void Histogram::observe(double value) const {
  // The first bound at or above the value; values above every bound (and
  // NaN, which compares with nothing) land in "+Inf".
  std::size_t index = bounds_->size();
  // NaN must skip the search: no bound compares as less than it, so lower_bound would return the
  // first bucket.
  if (!std::isnan(value))
    index = static_cast<std::size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin());
  // The array has one more place than there are bounds, so index == bounds_->size() is still
  // inside it.
  series_->bucket_counts[index].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t old_bits = series_->sum_bits.load(std::memory_order_relaxed);
  // The sum is a double kept as its bits in an integer atomic, so adding takes a compare-and-swap
  // loop. When another thread gets in first, old_bits is reloaded and the addition is done again
  // on the new value. Comparing bits also lets the loop end once the sum is NaN, which as a double
  // would never equal itself. One NaN observed leaves the sum NaN from then on.
  while (!series_->sum_bits.compare_exchange_weak(
      old_bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + value), std::memory_order_relaxed)) {
  }
}

// Whole seconds and the rest are converted apart, so a long duration does not lose its fraction
// through one huge nanosecond count. 2,500,000,000 ns becomes 2 + 0.5 = 2.5. The cast truncates
// toward zero, so for a negative duration both parts carry the sign.
void Histogram::observe(std::chrono::nanoseconds duration) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto nanos = duration - secs;
  observe(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

// No total is stored: the count is the sum over all buckets, "+Inf" included, hence the <=. The
// buckets are read one after another, so observations made meanwhile may or may not be in it.
std::uint64_t Histogram::count() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_->size(); ++i) total += series_->bucket_counts[i].load(std::memory_order_relaxed);
  return total;
}

// observe raises the bucket before the sum, in two separate steps, so a reader may briefly see a
// count that the sum does not match yet.
double Histogram::sum() const { return std::bit_cast<double>(series_->sum_bits.load(std::memory_order_relaxed)); }

namespace {

// Orders label lists value by value: {"a","b"} comes before {"a","c"}. Both sides are viewed as
// string_view, so owned strings and borrowed views compare alike and nothing is copied.
template <typename A, typename B>
bool labels_less(const A& a, const B& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::string_view(x) < std::string_view(y);
  });
}

}  // namespace

bool MetricFamily::LabelLess::operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
  return labels_less(a, b);
}

// The mixed overloads let a lookup by borrowed views run without building strings. All three
// overloads must give the same order, or find would miss series that exist; that is why they share
// labels_less.
bool MetricFamily::LabelLess::operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const {
  return labels_less(a, b);
}

bool MetricFamily::LabelLess::operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const {
  return labels_less(a, b);
}

MetricFamily::MetricFamily(MetricSpec spec) : spec_(std::move(spec)) {}

// Finds the series for these label values or makes it. The reference stays good after the lock is
// gone and while other series are added, because each series sits on the heap behind a unique_ptr.
// Handles rely on this.
MetricSeries& MetricFamily::series(std::span<const std::string_view> values) {
  // One value per label name, in the order of the names. append_series_name later indexes the
  // values by label position and would read past the end of a shorter list.
  ZENDRA_INVARIANT(values.size() == spec_.label_names.size(),
                   "metric " + spec_.name + " takes " + std::to_string(spec_.label_names.size()) + " label values");
  {
    // The usual case, a series that exists, needs only the shared lock, so threads do not hold
    // each other up. The block ends before the exclusive lock is asked for, since a shared lock
    // cannot be upgraded and waiting for one while holding the other would deadlock.
    std::shared_lock lock(mutex_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  auto it = series_.find(values);  // another thread may have made it meanwhile
  if (it != series_.end()) return *it->second;
  // The views belong to the caller and may end with the call, so the key stored in the map owns
  // its text.
  std::vector<std::string> key(values.begin(), values.end());
  // One bucket more than there are bounds, for "+Inf": 12 bounds give 13 counts. The other kinds
  // get none.
  std::size_t buckets = spec_.kind == MetricKind::Histogram ? spec_.buckets.size() + 1 : 0;
  auto made = std::make_unique<MetricSeries>(key, buckets);
  // Taken before the move below, which leaves `made` empty.
  auto& ref = *made;
  series_.emplace(std::move(key), std::move(made));
  return ref;
}

// The shared lock is held throughout, so no series is added midway, though the values may still
// change while they are read. A family without series writes nothing, not even its HELP and TYPE
// lines.
common::Result<void> MetricFamily::write_text(std::string& out) const {
  std::shared_lock lock(mutex_);
  if (series_.empty()) return {};
  // All values are checked before the first append, so a family that fails leaves `out` as it was.
  for (const auto& [values, series] : series_)
    for (const auto& v : values)
      if (!common::is_valid_utf8(v))
        return common::unexpected(common::Error{"label value of " + spec_.name + " is not valid UTF-8"});

  out += "# HELP ";
  out += spec_.name;
  out += ' ';
  append_help(out, spec_.help);
  out += "\n# TYPE ";
  out += spec_.name;
  out += ' ';
  out += kind_name(spec_.kind);
  out += '\n';

  // The bounds are turned into text once and used for every series. With "+Inf" at the end, the
  // list is as long as each series' bucket array.
  std::vector<std::string> bounds;
  if (spec_.kind == MetricKind::Histogram) {
    for (double b : spec_.buckets) {
      std::string text;
      append_double(text, b);
      bounds.push_back(std::move(text));
    }
    bounds.emplace_back("+Inf");
  }

  for (const auto& [values, series] : series_) {
    switch (spec_.kind) {
      case MetricKind::Counter:
        append_series_name(out, spec_.name, "", spec_.label_names, values, nullptr);
        append_int(out, series->counter.load(std::memory_order_relaxed));
        out += '\n';
        break;
      case MetricKind::Gauge:
        append_series_name(out, spec_.name, "", spec_.label_names, values, nullptr);
        append_int(out, series->gauge.load(std::memory_order_relaxed));
        out += '\n';
        break;
      case MetricKind::Histogram: {
        // Each bucket is read once; the count is the "+Inf" cumulative value,
        // so the count and the buckets always agree within one scrape.
        std::uint64_t cumulative = 0;
        // The format wants each bucket to include all lower ones. Stored counts of 2, 3 and 1 are
        // written as 2, 5 and 6, and the last is also the count.
        for (std::size_t i = 0; i < bounds.size(); ++i) {
          cumulative += series->bucket_counts[i].load(std::memory_order_relaxed);
          append_series_name(out, spec_.name, "_bucket", spec_.label_names, values, &bounds[i]);
          append_int(out, cumulative);
          out += '\n';
        }
        // The sum is read apart from the buckets, so an observation under way may be in one and
        // not yet in the other.
        append_series_name(out, spec_.name, "_sum", spec_.label_names, values, nullptr);
        append_double(out, std::bit_cast<double>(series->sum_bits.load(std::memory_order_relaxed)));
        out += '\n';
        append_series_name(out, spec_.name, "_count", spec_.label_names, values, nullptr);
        append_int(out, cumulative);
        out += '\n';
        break;
      }
    }
  }
  return {};
}

// The span over the list is valid only during this call, which is enough because series copies
// what it keeps. The handle holds a plain pointer, so it must not outlive the family.
Counter CounterVec::with_labels(std::initializer_list<std::string_view> values) const {
  return Counter(&family_->series(std::span<const std::string_view>(values.begin(), values.size())));
}

Counter CounterVec::with_labels(std::span<const std::string_view> values) const {
  return Counter(&family_->series(values));
}

Gauge GaugeVec::with_labels(std::initializer_list<std::string_view> values) const {
  return Gauge(&family_->series(std::span<const std::string_view>(values.begin(), values.size())));
}

// The handle also points at the family's bounds, which observe searches to choose the bucket; the
// series itself holds only counts.
Histogram HistogramVec::with_labels(std::initializer_list<std::string_view> values) const {
  return Histogram(&family_->series(std::span<const std::string_view>(values.begin(), values.size())),
                   &family_->spec().buckets);
}

// Checks the whole spec before taking the lock, then adds the family or returns an error without
// changing the registry. The pointer returned stays valid as more families are added, since the
// vector holds unique_ptrs and not the families themselves.
common::Result<MetricFamily*> MetricsRegistry::register_family(MetricSpec spec) {
  if (!valid_metric_name(spec.name)) return common::unexpected(common::Error{"invalid metric name " + spec.name});
  for (const auto& label : spec.label_names) {
    // "le" is refused for histograms only, because write_text adds that label itself and a series
    // would otherwise carry it twice.
    if (!valid_label_name(label) || (spec.kind == MetricKind::Histogram && label == "le"))
      return common::unexpected(common::Error{"invalid label name " + label + " of " + spec.name});
  }
  if (spec.kind == MetricKind::Histogram) {
    // The binary search in observe needs bounds that rise strictly, so {0.1, 0.1} is refused.
    // Infinity is refused too, as "+Inf" is added on its own. An empty list passes and leaves just
    // the "+Inf" bucket.
    for (std::size_t i = 0; i < spec.buckets.size(); ++i) {
      if (!std::isfinite(spec.buckets[i]) || (i > 0 && spec.buckets[i] <= spec.buckets[i - 1]))
        return common::unexpected(common::Error{"invalid buckets of " + spec.name});
    }
  } else if (!spec.buckets.empty()) {
    return common::unexpected(common::Error{"buckets given for " + spec.name + ", which is not a histogram"});
  }
  // The search for the name and the insertion share one lock, so two threads cannot both register
  // the same name.
  std::lock_guard lock(mutex_);
  for (const auto& f : families_)
    if (f->spec().name == spec.name)
      return common::unexpected(common::Error{"metric " + spec.name + " is already registered"});
  families_.push_back(std::make_unique<MetricFamily>(std::move(spec)));
  return families_.back().get();
}

common::Result<std::string> MetricsRegistry::gather() const {
  // Only the pointers are copied under the lock, so registering a metric need not wait while the
  // text is written. Families added after the copy show up in the next scrape.
  std::vector<const MetricFamily*> sorted;
  {
    std::lock_guard lock(mutex_);
    for (const auto& f : families_) sorted.push_back(f.get());
  }
  // Sorting by name makes the order of the text independent of the order of registration.
  std::sort(sorted.begin(), sorted.end(),
            [](const MetricFamily* a, const MetricFamily* b) { return a->spec().name < b->spec().name; });
  std::string out;
  for (const auto* family : sorted) ZENDRA_TRY(family->write_text(out));
  return out;
}

namespace {

// For metrics fixed in the code, where a failed registration is a programming error rather than
// something to handle. The message gives the short name, not the reason register_family returned.
MetricFamily* must_register(MetricsRegistry& registry, std::string_view short_name, MetricSpec spec) {
  auto family = registry.register_family(std::move(spec));
  ZENDRA_INVARIANT(family.has_value(), "Failed to register " + std::string(short_name));
  return *family;
}

MetricFamily* counter(MetricsRegistry& r, std::string_view short_name, std::string name, std::string help,
                      std::vector<std::string> labels) {
  // The bucket list must be empty here, since register_family refuses bounds for anything but a
  // histogram.
  return must_register(r, short_name, {std::move(name), std::move(help), MetricKind::Counter, std::move(labels), {}});
}

MetricFamily* gauge(MetricsRegistry& r, std::string_view short_name, std::string name, std::string help,
                    std::vector<std::string> labels) {
  return must_register(r, short_name, {std::move(name), std::move(help), MetricKind::Gauge, std::move(labels), {}});
}

// A gauge without labels has a single series, found under the empty list of values. Asking for it
// here creates it at once, so it is in the text even before it is first set.
Gauge plain_gauge(MetricsRegistry& r, std::string_view short_name, std::string name, std::string help) {
  return Gauge(&gauge(r, short_name, std::move(name), std::move(help), {})->series({}));
}

// The bounds belong to the family and are shared by all its series. They must be finite and
// rising, or the registration fails.
MetricFamily* histogram(MetricsRegistry& r, std::string_view short_name, std::string name, std::string help,
                        std::vector<std::string> labels, std::vector<double> buckets) {
  return must_register(
      r, short_name, {std::move(name), std::move(help), MetricKind::Histogram, std::move(labels), std::move(buckets)});
}

}  // namespace

// The members are initialised in declaration order, which is the order the
// metrics are registered in.
BrokerMetrics::BrokerMetrics(MetricsRegistry& r)
    : registry(r),
      messages_received_total(counter(r, "messages_received_total", "zendra_messages_received_total",
                                      "Total number of messages received", {"source"})),
      messages_processed_total(counter(r, "messages_processed_total", "zendra_messages_processed_total",
                                       "Total number of messages processed successfully", {"source"})),
      messages_failed_total(counter(r, "messages_failed_total", "zendra_messages_failed_total",
                                    "Total number of messages that failed processing", {"source", "reason"})),
      queue_depth(
          gauge(r, "queue_depth", "zendra_queue_depth", "Current number of messages in queue by state", {"state"})),
      queue_processing_duration(histogram(r, "queue_processing_duration", "zendra_queue_processing_duration_seconds",
                                          "Time spent processing messages in seconds", {"source"},
                                          {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      worker_active(plain_gauge(r, "worker_active", "zendra_worker_active", "Number of currently active workers")),
      worker_messages_processed(counter(r, "worker_messages_processed", "zendra_worker_messages_processed_total",
                                        "Total number of messages processed by each worker", {"worker_id"})),
      worker_errors_total(counter(r, "worker_errors_total", "zendra_worker_errors_total",
                                  "Total number of worker processing errors", {"worker_id", "error_type"})),
      sink_deliveries_total(counter(r, "sink_deliveries_total", "zendra_sink_deliveries_total",
                                    "Total number of sink delivery attempts", {"sink_type", "result"})),
      sink_delivery_duration(histogram(r, "sink_delivery_duration", "zendra_sink_delivery_duration_seconds",
                                       "Time spent delivering messages to sinks in seconds", {"sink_type"},
                                       {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      sink_retries_total(counter(r, "sink_retries_total", "zendra_sink_retries_total",
                                 "Total number of sink retry attempts", {"sink_type"})),
      tcp_connections_total(counter(r, "tcp_connections_total", "zendra_tcp_connections_total",
                                    "Total number of TCP connections accepted", {"status"})),
      tcp_connections_active(plain_gauge(r, "tcp_connections_active", "zendra_tcp_connections_active",
                                         "Number of currently active TCP connections")),
      tcp_acks_sent_total(counter(r, "tcp_acks_sent_total", "zendra_tcp_acks_sent_total",
                                  "Total number of ACK messages sent", {"ack_type"})),
      tcp_bytes_received_total(counter(r, "tcp_bytes_received_total", "zendra_tcp_bytes_received_total",
                                       "Total bytes received over TCP", {"connection_id"})),
      files_processed_total(counter(r, "files_processed_total", "zendra_files_processed_total",
                                    "Total number of files processed", {"result"})),
      files_moved_total(counter(r, "files_moved_total", "zendra_files_moved_total",
                                "Total number of files moved after processing", {"destination"})),
      file_processing_duration(histogram(r, "file_processing_duration", "zendra_file_processing_duration_seconds",
                                         "Time spent processing files in seconds", {"result"},
                                         {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5})),
      http_requests_total(counter(r, "http_requests_total", "zendra_http_requests_total",
                                  "Total number of HTTP requests", {"endpoint", "method", "status"})),
      http_request_duration(histogram(r, "http_request_duration", "zendra_http_request_duration_seconds",
                                      "HTTP request latency in seconds", {"endpoint", "method"},
                                      {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1})),
      http_connections_active(plain_gauge(r, "http_connections_active", "zendra_http_connections_active",
                                          "Number of currently active HTTP connections")),
      service_uptime(
          plain_gauge(r, "service_uptime", "zendra_service_uptime_seconds", "Time since service started in seconds")),
      config_reloads_total(counter(r, "config_reloads_total", "zendra_config_reloads_total",
                                   "Total number of configuration reload attempts", {"result"})) {}

// Also puts the gauges back to 0 if called again later, so it belongs before the first real values
// are set.
void BrokerMetrics::init() {
  worker_active.set(0);
  tcp_connections_active.set(0);
  http_connections_active.set(0);
  service_uptime.set(0);
  // Asking for each state creates its series, so all five appear in the text before any depth is
  // reported. The names must match those in set_queue_depth, or a state would get a second series.
  for (std::string_view state : {"pending", "processing", "retrying", "completed", "failed"})
    queue_depth.with_labels({state}).set(0);
  common::log::info("zendra::metrics", "Metrics initialized successfully");
}

void BrokerMetrics::record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status) {
  // A 16-bit status has at most 5 digits, so 8 bytes are enough. The label may point into this
  // local buffer because series copies the text when it makes a new entry.
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, status);
  http_requests_total.with_labels({endpoint, method, std::string_view(buf, res.ptr)}).inc();
}

// The status is not a label here, so requests with different results share one histogram. Each new
// pair of endpoint and method makes a series that stays in the family, so endpoints should come
// from a small set.
void BrokerMetrics::observe_http_request_duration(std::string_view endpoint, std::string_view method,
                                                  std::chrono::nanoseconds duration) {
  http_request_duration.with_labels({endpoint, method}).observe(duration);
}

void BrokerMetrics::set_service_uptime(std::uint64_t seconds) {
  // The gauge is signed; an uptime beyond its range is held at its maximum.
  auto max = static_cast<std::uint64_t>(INT64_MAX);
  // Without the cap, a value above INT64_MAX would turn negative in the cast.
  service_uptime.set(static_cast<std::int64_t>(seconds > max ? max : seconds));
}

// Built on the first call; the language makes that initialisation happen once even when several
// threads arrive together.
MetricsRegistry& metrics_registry() {
  static MetricsRegistry registry;
  return registry;
}

// The registry is fetched while this object is being built, so it is finished first and destroyed
// last, and the references and family pointers kept here stay valid. A second BrokerMetrics on the
// same registry would fail, as every name is already taken.
BrokerMetrics& broker_metrics() {
  static BrokerMetrics metrics(metrics_registry());
  return metrics;
}

void init_metrics() { broker_metrics().init(); }

void record_http_request(std::string_view endpoint, std::string_view method, std::uint16_t status) {
  broker_metrics().record_http_request(endpoint, method, status);
}

void observe_http_request_duration(std::string_view endpoint, std::string_view method,
                                   std::chrono::nanoseconds duration) {
  broker_metrics().observe_http_request_duration(endpoint, method, duration);
}

void set_service_uptime(std::uint64_t seconds) { broker_metrics().set_service_uptime(seconds); }

// The numbers replace the previous depths and are not added to them. The five gauges are set one
// by one, so a scrape in between may show a mix of old and new values.
void set_queue_depth(std::uint64_t pending, std::uint64_t processing, std::uint64_t retrying, std::uint64_t completed,
                     std::uint64_t failed) {
  auto& depth = broker_metrics().queue_depth;
  // Caps a count at the largest signed 64-bit value, since the gauge is signed and a larger one
  // would show as negative.
  auto gauge = [](std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
  };
  depth.with_labels({"pending"}).set(gauge(pending));
  depth.with_labels({"processing"}).set(gauge(processing));
  depth.with_labels({"retrying"}).set(gauge(retrying));
  depth.with_labels({"completed"}).set(gauge(completed));
  depth.with_labels({"failed"}).set(gauge(failed));
}

// Labelled metrics that have no series yet are registered by this call but still missing from the
// text, until some label values are first used.
common::Result<std::string> gather_metrics_text() {
  broker_metrics();  // every metric exists before the first scrape
  return metrics_registry().gather();
}

}  // namespace zendra
