// Structured logging facade.
//
// Every event has a level, a target (the module path, such as
// "zendra::queue" or "app_lib::embedded_service"), a message and named
// fields. Events go to standard error, in spdlog's line format, and to any
// capture sinks installed by tests. Filtering by level is global.
//
// A line costs its caller no lock and no system call: the caller formats it
// into a buffer of its own thread, and one writer thread writes the lines of
// all threads in batches, within 10 ms of the first pending one (100 ms at
// most while standard error accepts them). The lines of one thread keep
// their order; lines of different threads are merged by their time stamps
// within each batch. When a thread's buffer is full (standard error stalls)
// the caller waits for room, so no line is ever dropped. `flush` writes out
// everything pending; the process's exit, `std::terminate` and every stop
// path of the programs (which end with `_exit` or exec) call it.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
};

using Fields = std::vector<Field>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Trace, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { emit(Level::Error, t, m, std::move(f)); }

// Writes every line logged before the call, by any thread, to standard
// error before it returns. Call it before a path that ends the process
// without `exit` (`_exit`, exec) and before writing to standard output or
// error directly, so that those texts follow the lines logged before them.
void flush();

// Events below this level are dropped before formatting (default Info).
// Capture sinks see every event regardless of the level.
void set_level(Level level);
Level level();
bool enabled(Level level);
// Whether an event of `level` goes anywhere: past the level filter, or to a
// capture sink. A caller on a hot path asks first and skips building the
// fields of a line that no one takes.
bool wanted(Level level);

// Records every event emitted while it is alive, from any thread. Tests use
// it to assert on events; several may be alive at once.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message` (and whose target equals `target`
  // when it is not empty).
  std::vector<Event> find(std::string_view message, std::string_view target = {}) const;
  bool contains(std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  friend void emit(Level, std::string_view, std::string_view, Fields);
  void record(const Event& event);
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace common::log
