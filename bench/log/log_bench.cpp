// The cost of a log line: the logger of common/log beside a copy of the
// logger it replaced (each line formatted and written to standard error by
// spdlog's console sink under its lock), with many threads logging, to a
// file and to /dev/null. It prints figures and never fails.
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/escape.hpp"
#include "common/log.hpp"

namespace {

// The previous logger, as it was: a lock for the capture sinks, the text
// formatted by the caller, and spdlog's stderr sink, which formats the line
// and writes and flushes it under its own lock.
namespace previous {

std::mutex g_captures;
std::vector<void*> g_sinks;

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

void info(std::string_view target, std::string_view message, common::log::Fields fields) {
  {
    std::lock_guard<std::mutex> lock(g_captures);
    if (!g_sinks.empty()) std::abort();
  }
  if (!common::log::enabled(common::log::Level::Info)) return;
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
  logger().log(spdlog::level::info, "{}", line);
}

}  // namespace previous

// Keeps the floor's fields from being optimised away.
[[gnu::noinline]] void benchmark_sink(std::string_view target, std::string_view message,
                                      const common::log::Fields& fields) {
  static std::atomic<std::size_t> seen{0};
  seen.fetch_add(target.size() + message.size() + fields.size(), std::memory_order_relaxed);
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double caller_ns = 0;    // mean time a caller spent per line
  double cpu_ns = 0;       // process CPU (user + system) per line, the writer's included
  double lines_per_s = 0;  // all lines over the time until the last is written
  double switches = 0;     // context switches per 1000 lines
};

// Each of `threads` threads logs `lines` lines like the intake's; the run
// ends when every line has been written.
template <typename Log, typename Flush>
Figures run(int threads, int lines, Log log, Flush flush) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> caller(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < lines; ++i)
        log("zendra::server::mllp", "Message received",
            {{"peer", "127.0.0.1:40312"}, {"control_id", "MSG" + std::to_string(i)}, {"bytes", 212}});
      caller[t] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    });
  while (ready.load() < threads) std::this_thread::yield();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& thread : pool) thread.join();
  flush();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double total = static_cast<double>(threads) * lines;
  Figures f;
  for (double c : caller) f.caller_ns += c / lines / threads;
  f.cpu_ns = (cpu_seconds(after) - cpu_seconds(before)) * 1e9 / total;
  f.lines_per_s = total / wall;
  f.switches =
      static_cast<double>((after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)) * 1000.0 / total;
  return f;
}

// The same at a steady rate of `rate` lines per second over all threads
// for `seconds`, as under the intake's load: the caller's time is taken
// around each call, and the CPU of the pacing alone is measured first and
// taken off.
template <typename Log, typename Flush>
Figures paced(int threads, double rate, double seconds, Log log, Flush flush) {
  auto each = std::chrono::nanoseconds(static_cast<long long>(1e9 * threads / rate));
  int lines = static_cast<int>(rate * seconds / threads);
  auto go = [&](bool logging, std::vector<double>& caller) {
    std::vector<std::thread> pool;
    auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        auto next = start + each * t / threads;
        for (int i = 0; i < lines; ++i, next += each) {
          std::this_thread::sleep_until(next);
          if (!logging) continue;
          auto before = std::chrono::steady_clock::now();
          log("zendra::server::mllp", "Message received",
              {{"peer", "127.0.0.1:40312"}, {"control_id", "MSG" + std::to_string(i)}, {"bytes", 212}});
          caller[t] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count();
        }
      });
    for (auto& thread : pool) thread.join();
    if (logging) flush();
  };
  auto measure = [&](bool logging, std::vector<double>& caller, rusage& used) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    go(logging, caller);
    getrusage(RUSAGE_SELF, &used);
    used.ru_utime.tv_sec -= before.ru_utime.tv_sec;
    used.ru_utime.tv_usec -= before.ru_utime.tv_usec;
    used.ru_stime.tv_sec -= before.ru_stime.tv_sec;
    used.ru_stime.tv_usec -= before.ru_stime.tv_usec;
    used.ru_nvcsw -= before.ru_nvcsw;
    used.ru_nivcsw -= before.ru_nivcsw;
  };
  std::vector<double> caller(threads), unused(threads);
  rusage idle{}, busy{};
  measure(false, unused, idle);
  measure(true, caller, busy);
  double total = static_cast<double>(threads) * lines;
  Figures f;
  for (double c : caller) f.caller_ns += c / lines / threads;
  f.cpu_ns = (cpu_seconds(busy) - cpu_seconds(idle)) * 1e9 / total;
  f.lines_per_s = rate;
  f.switches =
      static_cast<double>((busy.ru_nvcsw + busy.ru_nivcsw) - (idle.ru_nvcsw + idle.ru_nivcsw)) * 1000.0 / total;
  return f;
}

std::size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void nothing(std::string_view target, std::string_view message, common::log::Fields fields) {
  benchmark_sink(target, message, fields);
}

constexpr double kPacedRate = 20000;
constexpr double kPacedSeconds = 1;

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 50000;
  std::vector<int> counts = {1, 4, 16};
  if (argc > 2) {
    counts.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
  }
  auto folder = std::filesystem::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto file = folder / "out.log";
  int saved = ::dup(STDERR_FILENO);

  std::printf("%-10s %-7s %7s %-9s %10s %8s %10s %14s %8s\n", "output", "load", "threads", "logger", "caller ns",
              "cpu ns", "lines/s", "switches/1000", "lines");
  for (const char* output : {"file", "/dev/null"}) {
    for (bool flood : {true, false}) {
      for (int threads : counts) {
        for (int round = 0; round < 3; ++round) {
          // Round 2 builds the fields and logs nothing: the floor.
          bool old = round == 0;
          bool none = round == 2;
          if (const char* only = std::getenv("LOG_BENCH_ONLY"); only && std::string(only) != (none  ? "none"
                                                                                              : old ? "previous"
                                                                                                    : "batched"))
            continue;
          common::log::flush();
          int fd = std::string(output) == "file" ? ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                                 : ::open("/dev/null", O_WRONLY);
          ::dup2(fd, STDERR_FILENO);
          ::close(fd);
          auto log = none ? nothing : old ? previous::info : common::log::info;
          auto flush = [old] { old ? previous::logger().flush() : common::log::flush(); };
          Figures f = flood ? run(threads, lines, log, flush) : paced(threads, kPacedRate, kPacedSeconds, log, flush);
          ::dup2(saved, STDERR_FILENO);
          std::string written = std::string(output) == "file" ? std::to_string(count_lines(file)) : "-";
          // A paced run's CPU is mostly its pacing, and what is left after
          // taking that off is noise: only the caller's time is shown.
          std::string cpu = flood ? std::to_string(static_cast<long>(f.cpu_ns)) : "-";
          std::string switches = flood ? std::to_string(f.switches).substr(0, 6) : "-";
          std::printf("%-10s %-7s %7d %-9s %10.0f %8s %10.0f %14s %8s\n", output, flood ? "flood" : "20k/s", threads,
                      none  ? "none"
                      : old ? "previous"
                            : "batched",
                      f.caller_ns, cpu.c_str(), f.lines_per_s, switches.c_str(), written.c_str());
          std::fflush(stdout);
        }
      }
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
