#include "common/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "common/escape.hpp"

namespace common::log {

namespace {

std::atomic<Level> g_level{Level::Info};

struct CaptureRegistry {
  std::mutex mutex;
  std::vector<CaptureSink*> sinks;
};

CaptureRegistry& captures() {
  static CaptureRegistry registry;
  return registry;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("zendra", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  return logger;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> instance = make_logger();
  return *instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Quotes a field value when it would not read back as one token.
void append_value(std::string& out, const std::string& value) {
  bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  common::append_escaped(out, value, common::Escapes::LogValue);
  out += '"';
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Field::Field(std::string_view n, double v) : name(n), value(std::to_string(v)) {}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

void set_level(Level level) { g_level.store(level); }
Level level() { return g_level.load(); }
bool enabled(Level level) { return level >= g_level.load(); }

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& registry = captures();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.sinks.empty()) {
      Event event{level, std::string(target), std::string(message), fields};
      for (auto* sink : registry.sinks) sink->record(event);
    }
  }
  if (!enabled(level)) return;
  std::string line;
  line.reserve(target.size() + message.size() + 16 * fields.size() + 2);
  line.append(target);
  line += ": ";
  line.append(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  logger().log(to_spdlog(level), "{}", line);
}

CaptureSink::CaptureSink() {
  auto& registry = captures();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
  auto& registry = captures();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::erase(registry.sinks, this);
}

void CaptureSink::record(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message && (target.empty() || e.target == target)) out.push_back(e);
  return out;
}

bool CaptureSink::contains(std::string_view message, std::string_view target) const {
  return !find(message, target).empty();
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

}  // namespace common::log
