#include "common/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "common/escape.hpp"

namespace common::log {

namespace {

std::atomic<Level> g_level{Level::Info};

struct CaptureRegistry {
  std::mutex mutex;
  std::vector<CaptureSink*> sinks;
  // The number of sinks, read without the lock: with none installed (the
  // programs) an event takes no lock for them.
  std::atomic<std::size_t> count{0};
};

CaptureRegistry& captures() {
  static CaptureRegistry registry;
  return registry;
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

// The colours of spdlog's console sink, used when standard error is a
// colour terminal.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\033[37m";
    case Level::Debug: return "\033[36m";
    case Level::Info: return "\033[32m";
    case Level::Warn: return "\033[33m\033[1m";
    case Level::Error: return "\033[31m\033[1m";
  }
  return "";
}
constexpr std::string_view kColorReset = "\033[m";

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

void format_text(std::string& line, std::string_view target, std::string_view message, const Fields& fields) {
  line.clear();
  line.append(target);
  line += ": ";
  line.append(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
}

// The writer waits this long after a batch before it takes the next one, so
// that lines logged meanwhile go out in one write. After a batch that found
// a buffer half full it goes on at once, so that its threads rarely have to
// wait for room.
constexpr auto kBatchInterval = std::chrono::milliseconds(10);
// A thread's buffer. A line longer than it (less its header) is written at
// once by its caller, after the lines pending before it.
constexpr std::size_t kRingBytes = 16 * 1024;
// The writer writes when this much formatted text has gathered.
constexpr std::size_t kWriteChunk = 64 * 1024;

// A line in a thread's buffer: this header, then `size` bytes of text
// ("target: message field=value ..."), with no alignment or padding; both
// may wrap around the buffer's end.
struct LineHeader {
  std::int64_t time_ns;  // system clock, nanoseconds since the epoch
  std::uint32_t size;
  Level level;
};

// One producing thread's buffer: a ring of bytes with one producer (its
// thread) and one consumer at a time (whoever holds the drain lock).
// `head` and `tail` count bytes since the ring's start and only grow.
struct Ring {
  std::unique_ptr<char[]> bytes{new char[kRingBytes]};
  alignas(64) std::atomic<std::uint64_t> head{0};  // written by the producer
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written by the consumer
  std::atomic<bool> retired{false};                // its thread has ended

  void put(std::uint64_t at, const void* from, std::size_t n) {
    std::size_t offset = at % kRingBytes;
    std::size_t first = std::min(n, kRingBytes - offset);
    std::memcpy(bytes.get() + offset, from, first);
    std::memcpy(bytes.get(), static_cast<const char*>(from) + first, n - first);
  }
  void get(std::uint64_t at, void* to, std::size_t n) const {
    std::size_t offset = at % kRingBytes;
    std::size_t first = std::min(n, kRingBytes - offset);
    std::memcpy(to, bytes.get() + offset, first);
    std::memcpy(static_cast<char*>(to) + first, bytes.get(), n - first);
  }
  std::uint64_t room(std::uint64_t at) const { return kRingBytes - (at - tail.load(std::memory_order_seq_cst)); }
};

// What one drain works with; held by the drain lock. A forked child starts
// a new one, since the parent's may have been in use by its writer.
struct DrainState {
  spdlog::pattern_formatter formatter{"%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc};
  bool colors = spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal();
  spdlog::memory_buf_t formatted;
  std::string out;
  std::string scratch;
  struct Cursor {
    Ring* ring;
    std::uint64_t at;
    std::uint64_t end;
    LineHeader next;
  };
  std::vector<Cursor> cursors;
};

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd writable{STDERR_FILENO, POLLOUT, 0};
      (void)::poll(&writable, 1, 100);
    } else {
      // Standard error is closed or failing (a reader that went away): the
      // text is dropped, as the stream's failed writes always dropped it.
      return;
    }
  }
}

thread_local bool t_draining = false;
// Set once the thread's own objects are being destroyed: its late lines are
// written at once, without its buffers.
thread_local bool t_thread_ending = false;

// The buffers, the writer thread and the drain.
//
// Lock order: drain_mutex_, then wake_mutex_, then rings_mutex_ (innermost,
// held only to change or copy the list).
class Writer {
 public:
  Writer() {
    // The time zone is read now, on the first caller's thread: the writer's
    // first time stamp would otherwise open its file while other threads
    // may be counting their descriptors.
    ::tzset();
    (void)drain_state();
    std::atexit([] { instance().at_exit(); });
    previous_terminate_ = std::set_terminate([] {
      instance().flush_for_crash();
      if (auto previous = instance().previous_terminate_) previous();
      std::abort();
    });
    (void)::pthread_atfork([] { instance().before_fork(); }, [] { instance().after_fork_in_parent(); },
                           [] { instance().after_fork_in_child(); });
  }

  // Never destroyed: threads may log until the process ends.
  static Writer& instance() {
    static Writer* writer = new Writer();
    return *writer;
  }

  // Appends a line to the calling thread's buffer; waits for room when it
  // is full.
  void push(Level level, std::int64_t time_ns, std::string_view text) {
    Ring* ring = direct_.load(std::memory_order_acquire) ? nullptr : own_ring();
    std::uint64_t need = sizeof(LineHeader) + text.size();
    if (!ring || need > kRingBytes) {
      write_now(level, time_ns, text);
      return;
    }
    start_thread_once();
    std::uint64_t head = ring->head.load(std::memory_order_relaxed);
    std::uint64_t room = ring->room(head);
    if (room < need) room = wait_for_room(*ring, head, need);
    LineHeader header{time_ns, static_cast<std::uint32_t>(text.size()), level};
    ring->put(head, &header, sizeof header);
    ring->put(head + sizeof header, text.data(), text.size());
    ring->head.store(head + need, std::memory_order_release);
    // Pairs with the fence in `run`: either the writer sees this line
    // before it sleeps or this thread sees it idle and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool idle = idle_.load(std::memory_order_relaxed) && idle_.exchange(false);
    // A buffer that has just passed half full is taken at once, before the
    // pause ends, so that a busy thread rarely waits for room.
    bool half = room > kRingBytes / 2 && room - need <= kRingBytes / 2;
    if (idle || half) {
      {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        urgent_ = urgent_ || half;
      }
      wake_.notify_one();
    }
  }

  void flush() {
    if (t_draining) return;
    std::lock_guard<std::timed_mutex> lock(drain_mutex_);
    drain_locked();
  }

 private:
  struct RingOwner {
    Ring* ring = nullptr;
    ~RingOwner() {
      if (ring) ring->retired.store(true, std::memory_order_release);
      ring = nullptr;
      t_thread_ending = true;
    }
  };
  static thread_local RingOwner t_owner;

  // The calling thread's buffer, made at its first line; none once the
  // thread's own objects are being destroyed.
  Ring* own_ring() {
    if (t_thread_ending) return nullptr;
    if (t_owner.ring) return t_owner.ring;
    auto* ring = new Ring();
    {
      std::lock_guard<std::mutex> lock(rings_mutex_);
      rings_.push_back(ring);
    }
    t_owner.ring = ring;
    return ring;
  }

  void start_thread_once() {
    if (thread_started_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (thread_started_.load(std::memory_order_relaxed)) return;
    std::thread([this] { run(); }).detach();
    thread_started_.store(true, std::memory_order_release);
  }

  // The writer thread: a batch, a pause, the next batch; asleep until the
  // next line when a batch finds nothing.
  void run() {
    for (;;) {
      std::uint64_t fullest = 0;
      {
        std::lock_guard<std::timed_mutex> lock(drain_mutex_);
        fullest = drain_locked();
      }
      if (fullest > kRingBytes / 2) continue;
      std::unique_lock<std::mutex> lock(wake_mutex_);
      if (fullest > 0) {
        wake_.wait_for(lock, kBatchInterval, [this] { return urgent_; });
        urgent_ = false;
        continue;
      }
      idle_.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (pending()) {
        idle_.store(false, std::memory_order_relaxed);
        continue;
      }
      wake_.wait(lock, [this] { return urgent_ || !idle_.load(std::memory_order_relaxed); });
      idle_.store(false, std::memory_order_relaxed);
      urgent_ = false;
    }
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(rings_mutex_);
    return std::any_of(rings_.begin(), rings_.end(), [](const Ring* r) {
      return r->head.load(std::memory_order_acquire) != r->tail.load(std::memory_order_relaxed);
    });
  }

  // A full buffer: the writer is woken at once and the caller waits until
  // the line fits. Blocking, not dropping: the log is the broker's record
  // of what it received and sent, and a stalled standard error blocked the
  // caller of a direct write just the same.
  std::uint64_t wait_for_room(Ring& ring, std::uint64_t head, std::uint64_t need) {
    blocked_.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(wake_mutex_);
    urgent_ = true;
    idle_.store(false, std::memory_order_relaxed);
    wake_.notify_one();
    // The timeout only guards against a missed notice; the writer notifies.
    std::uint64_t room = 0;
    while ((room = ring.room(head)) < need) room_.wait_for(lock, kBatchInterval);
    lock.unlock();
    blocked_.fetch_sub(1, std::memory_order_relaxed);
    return room;
  }

  // A line that cannot wait in a buffer: what is pending goes first, so the
  // caller's earlier lines keep their place.
  void write_now(Level level, std::int64_t time_ns, std::string_view text) {
    if (t_draining) return;
    std::lock_guard<std::timed_mutex> lock(drain_mutex_);
    drain_locked();
    DrainState& state = drain_state();
    state.out.clear();
    append_line(state, LineHeader{time_ns, static_cast<std::uint32_t>(text.size()), level}, text);
    write_all(state.out);
    state.out.clear();
  }

  DrainState& drain_state() {
    if (!drain_state_) drain_state_ = std::make_unique<DrainState>();
    return *drain_state_;
  }

  void append_line(DrainState& state, const LineHeader& header, std::string_view text) {
    using namespace std::chrono;
    spdlog::log_clock::time_point time{duration_cast<spdlog::log_clock::duration>(nanoseconds(header.time_ns))};
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, "zendra", to_spdlog(header.level),
                                 spdlog::string_view_t(text.data(), text.size()));
    state.formatted.clear();
    state.formatter.format(msg, state.formatted);
    std::string_view line(state.formatted.data(), state.formatted.size());
    if (state.colors && msg.color_range_end > msg.color_range_start) {
      state.out.append(line.substr(0, msg.color_range_start));
      state.out.append(level_color(header.level));
      state.out.append(line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      state.out.append(kColorReset);
      state.out.append(line.substr(msg.color_range_end));
    } else {
      state.out.append(line);
    }
  }

  // Formats and writes every line pending in the buffers, oldest time stamp
  // first across threads and in order within each, and frees the buffers
  // of ended threads. Returns the most bytes one buffer held (0: nothing
  // was written). Needs the drain lock.
  std::uint64_t drain_locked() {
    t_draining = true;
    DrainState& state = drain_state();
    {
      std::lock_guard<std::mutex> lock(rings_mutex_);
      state.cursors.clear();
      for (Ring* ring : rings_) {
        DrainState::Cursor c{ring, ring->tail.load(std::memory_order_relaxed), 0, {}};
        c.end = ring->head.load(std::memory_order_acquire);
        if (c.at != c.end) {
          ring->get(c.at, &c.next, sizeof c.next);
          state.cursors.push_back(c);
        }
      }
    }
    std::uint64_t fullest = 0;
    for (const auto& c : state.cursors) fullest = std::max(fullest, c.end - c.at);
    state.out.clear();
    while (!state.cursors.empty()) {
      auto oldest = std::min_element(state.cursors.begin(), state.cursors.end(),
                                     [](const auto& a, const auto& b) { return a.next.time_ns < b.next.time_ns; });
      Ring& ring = *oldest->ring;
      std::uint64_t text_at = oldest->at + sizeof(LineHeader);
      std::size_t offset = text_at % kRingBytes;
      std::string_view text;
      if (offset + oldest->next.size <= kRingBytes) {
        text = std::string_view(ring.bytes.get() + offset, oldest->next.size);
      } else {
        state.scratch.resize(oldest->next.size);
        ring.get(text_at, state.scratch.data(), oldest->next.size);
        text = state.scratch;
      }
      append_line(state, oldest->next, text);
      oldest->at = text_at + oldest->next.size;
      ring.tail.store(oldest->at, std::memory_order_seq_cst);
      if (oldest->at == oldest->end) {
        state.cursors.erase(oldest);
      } else {
        ring.get(oldest->at, &oldest->next, sizeof oldest->next);
      }
      if (state.out.size() >= kWriteChunk) {
        write_all(state.out);
        state.out.clear();
        notify_blocked();
      }
    }
    write_all(state.out);
    state.out.clear();
    notify_blocked();
    free_retired();
    t_draining = false;
    return fullest;
  }

  void notify_blocked() {
    if (blocked_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(wake_mutex_); }
    room_.notify_all();
  }

  void free_retired() {
    std::lock_guard<std::mutex> lock(rings_mutex_);
    std::erase_if(rings_, [](Ring* ring) {
      bool done = ring->retired.load(std::memory_order_acquire) &&
                  ring->head.load(std::memory_order_acquire) == ring->tail.load(std::memory_order_relaxed);
      if (done) delete ring;
      return done;
    });
  }

  // From here on each line is written by its caller: static objects are
  // being destroyed and the writer thread may be gone at any moment.
  void at_exit() {
    direct_.store(true, std::memory_order_release);
    flush();
  }

  // A crash: the drain lock is waited for a moment only, since its holder
  // may be the thread that crashed or be stuck.
  void flush_for_crash() {
    if (t_draining) return;
    if (!drain_mutex_.try_lock_for(std::chrono::seconds(1))) return;
    drain_locked();
    drain_mutex_.unlock();
  }

  // The lists must not be half changed in the child. The drain lock is not
  // taken: its holder may wait on a stalled standard error.
  void before_fork() {
    wake_mutex_.lock();
    rings_mutex_.lock();
  }
  void after_fork_in_parent() {
    rings_mutex_.unlock();
    wake_mutex_.unlock();
  }
  // Only the forking thread lives on in the child, and the lines pending
  // now are the parent's to write: the child forgets them (their buffers
  // stay allocated and unused). A child starts no thread (it usually execs
  // at once, and may only do little before): each of its lines is written
  // by its caller, with fresh drain state and a lock nobody holds.
  void after_fork_in_child() {
    direct_.store(true);
    rings_.clear();
    (void)drain_state_.release();
    new (&drain_mutex_) std::timed_mutex();
    t_draining = false;
    rings_mutex_.unlock();
    wake_mutex_.unlock();
  }

  std::timed_mutex drain_mutex_;
  std::unique_ptr<DrainState> drain_state_;  // guarded by drain_mutex_

  std::mutex wake_mutex_;
  std::condition_variable wake_;  // the writer waits here
  std::condition_variable room_;  // callers with a full buffer wait here
  bool urgent_ = false;           // guarded by wake_mutex_
  std::atomic<bool> idle_{false};
  std::atomic<int> blocked_{0};
  std::atomic<bool> thread_started_{false};
  // Each line is written by its caller: the process is exiting, or is a
  // forked child.
  std::atomic<bool> direct_{false};

  std::mutex rings_mutex_;
  std::vector<Ring*> rings_;  // guarded by rings_mutex_

  std::terminate_handler previous_terminate_ = nullptr;
};

thread_local Writer::RingOwner Writer::t_owner;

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

bool wanted(Level level) { return enabled(level) || captures().count.load(std::memory_order_acquire) > 0; }

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& registry = captures();
  if (registry.count.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.sinks.empty()) {
      Event event{level, std::string(target), std::string(message), fields};
      for (auto* sink : registry.sinks) sink->record(event);
    }
  }
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The text is formatted into a buffer of the thread that is reused.
  static thread_local std::string reused;
  std::string late;
  std::string& line = t_thread_ending ? late : reused;
  format_text(line, target, message, fields);
  Writer::instance().push(level, time_ns, line);
  // A rare long line does not keep its room in the thread for good.
  if (line.capacity() > 4 * kRingBytes) std::string().swap(line);
}

void flush() { Writer::instance().flush(); }

CaptureSink::CaptureSink() {
  auto& registry = captures();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sinks.push_back(this);
  registry.count.store(registry.sinks.size(), std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  auto& registry = captures();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::erase(registry.sinks, this);
  registry.count.store(registry.sinks.size(), std::memory_order_release);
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
