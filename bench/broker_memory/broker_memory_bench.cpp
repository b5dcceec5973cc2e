// The whole broker's peak resident size (VmHWM) on the three paths that
// carry large messages, each in a fresh `zendra` process with a fresh
// configuration and data folder, printed side by side in one run:
// - folder: files renamed into the watched folder at once, until every one
//   has been moved to "processed" or "failed" and the queue holds them;
// - list: records in the queue read back by slow clients of
//   `GET /api/messages` at once (a fresh broker over the stored records);
// - mllp: senders that each send one large message in one MLLP frame at
//   once, until every one is acknowledged;
// - header: one message whose one line is "MSH|^~\&|" and one separator
//   repeated, over MLLP and from the folder, each in a broker of its own
//   that is ended should it pass a resident cap, then a second start over
//   what the first left;
// - backlog: many files just under and just over the size of a large
//   message dropped into the watched folder at once, and the broker's CPU
//   per file for each (utime + stime of its process).
// The webhook points at a local port nobody listens on, so nothing is
// delivered. The figures stand beside the frame budget and the bound the
// budget promises (the budget, one frame and the broker's own footprint).
//
//   broker_memory_bench [--case folder,list,mllp,header,backlog] [--files 40]
//     [--file-mib 50] [--records 40] [--record-mib 10] [--readers 4]
//     [--senders 40] [--sender-mib 50] [--budget-mib 256] [--bound-mb N]
//     [--dir /var/tmp] [--timeout 300] [--read-kib 16] [--read-pause-us 200]
//     [--header-mib 16,60] [--rss-cap-mb 3000] [--backlog-files 400,1600]
//     [--zendra PATH]
//
// It prints figures and never fails a build; it exits 1 when a case could
// not be measured (the broker did not start, a wait timed out), 2 for a
// command line it cannot read and 130 when interrupted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::Result;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kDefaultBudget = 256 * kMiB;
// The bound the budget promises for the default sizes: the budget (256 MiB),
// one frame of the largest message (50 MiB) and what the broker holds of its
// own (its code, threads, the engine's cache of small pages and the mapped
// file), in MB of 10^6 bytes.
constexpr double kDefaultBoundMb = 600;
constexpr std::uint64_t kDefaultLargest = 50 * kMiB;

// Set by SIGINT or SIGTERM; every wait gives up when it is set.
std::atomic<bool> g_interrupted{false};
// The broker running now, so that the signal handler can end it: its sockets
// then close, and every thread blocked on one returns.
std::atomic<pid_t> g_broker{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_stop_signal(int) {
  g_interrupted = true;
  if (pid_t pid = g_broker.load(); pid > 0) ::kill(pid, SIGKILL);
}

common::Unexpected<common::Error> failure(std::string text) {
  return common::unexpected(common::Error{std::move(text)});
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string errno_text() { return std::strerror(errno); }

struct Settings {
  std::vector<std::string> cases{"folder", "list", "mllp", "header", "backlog"};
  std::uint64_t files = 40, file_mib = 50;
  std::uint64_t records = 40, record_mib = 10, readers = 4;
  std::uint64_t senders = 40, sender_mib = 50;
  std::uint64_t budget_mib = 256;
  std::optional<double> bound_mb;
  fs::path dir = "/var/tmp";
  std::uint64_t timeout_s = 300;
  std::uint64_t read_kib = 16, read_pause_us = 200;
  std::vector<std::uint64_t> header_mib{16, 60};
  std::vector<std::uint64_t> backlog_files{400, 1600};
  std::uint64_t rss_cap_mb = 3000;
  fs::path zendra = ZENDRA_BROKER_EXECUTABLE;
  bool help = false;

  std::uint64_t budget() const { return budget_mib * kMiB; }
  std::uint64_t largest() const { return std::max({file_mib, record_mib, sender_mib}) * kMiB; }
  // The bound moves with the budget and the largest message; the broker's
  // own footprint stays what the default bound leaves for it.
  double bound() const {
    if (bound_mb) return *bound_mb;
    return kDefaultBoundMb + mb(budget()) - mb(kDefaultBudget) + mb(largest()) - mb(kDefaultLargest);
  }
  std::chrono::seconds timeout() const { return std::chrono::seconds(timeout_s); }
};

// ---------------------------------------------------------------------------
// The command line.

const char kUsage[] =
    "usage: broker_memory_bench [--case folder|list|mllp|header|backlog[,...]] [--files N] [--file-mib N]\n"
    "         [--records N] [--record-mib N] [--readers N] [--senders N] [--sender-mib N]\n"
    "         [--budget-mib N] [--bound-mb N] [--dir DIR] [--timeout SECONDS]\n"
    "         [--read-kib N] [--read-pause-us N] [--header-mib N[,N...]] [--rss-cap-mb N]\n"
    "         [--backlog-files N[,N...]] [--zendra PATH]\n";

Result<std::uint64_t> parse_count(const std::string& name, const std::string& text, std::uint64_t low,
                                  std::uint64_t high) {
  std::uint64_t value = 0;
  bool digits = !text.empty() && text.size() <= 12;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) value = std::stoull(text);
  if (!digits || value < low || value > high)
    return failure(name + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                   ", not '" + text + "'");
  return value;
}

// A list of whole numbers separated by commas, at least one.
Result<std::vector<std::uint64_t>> parse_counts(const std::string& name, const std::string& text, std::uint64_t low,
                                                std::uint64_t high) {
  std::vector<std::uint64_t> values;
  std::stringstream list(text);
  for (std::string one; std::getline(list, one, ',');) {
    ZENDRA_TRY_ASSIGN(auto value, parse_count(name, one, low, high));
    values.push_back(value);
  }
  if (values.empty()) return failure(name + " needs a number");
  return values;
}

Result<Settings> parse_arguments(int argc, char** argv) {
  Settings s;
  struct Count {
    const char* name;
    std::uint64_t* value;
    std::uint64_t low, high;
  };
  const Count counts[] = {
      {"--files", &s.files, 1, 10000},
      {"--file-mib", &s.file_mib, 1, 64},
      {"--records", &s.records, 1, 10000},
      {"--record-mib", &s.record_mib, 1, 64},
      {"--readers", &s.readers, 1, 256},
      {"--senders", &s.senders, 1, 1000},
      {"--sender-mib", &s.sender_mib, 1, 64},
      {"--budget-mib", &s.budget_mib, 1, 1 << 20},
      {"--timeout", &s.timeout_s, 1, 86400},
      {"--read-kib", &s.read_kib, 1, 4096},
      {"--read-pause-us", &s.read_pause_us, 0, 1000000},
      {"--rss-cap-mb", &s.rss_cap_mb, 100, 4000},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      s.help = true;
      return s;
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return failure(arg + " needs a value");
    }
    bool known = false;
    for (const auto& count : counts) {
      if (arg != count.name) continue;
      ZENDRA_TRY_ASSIGN(*count.value, parse_count(arg, value, count.low, count.high));
      known = true;
    }
    if (known) continue;
    if (arg == "--case") {
      s.cases.clear();
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) {
        if (name != "folder" && name != "list" && name != "mllp" && name != "header" && name != "backlog")
          return failure("--case takes folder, list, mllp, header or backlog (or a list of them), not '" + name + "'");
        s.cases.push_back(name);
      }
      if (s.cases.empty()) return failure("--case needs a case");
    } else if (arg == "--header-mib") {
      ZENDRA_TRY_ASSIGN(s.header_mib, parse_counts(arg, value, 1, 64));
    } else if (arg == "--backlog-files") {
      ZENDRA_TRY_ASSIGN(s.backlog_files, parse_counts(arg, value, 1, 100000));
    } else if (arg == "--bound-mb") {
      ZENDRA_TRY_ASSIGN(auto bound, parse_count(arg, value, 1, 1000000));
      s.bound_mb = static_cast<double>(bound);
    } else if (arg == "--dir") {
      s.dir = value;
    } else if (arg == "--zendra") {
      // The broker starts in its case's folder: a relative path is taken
      // from where the benchmark was started.
      s.zendra = std::filesystem::absolute(value);
    } else {
      return failure("unknown flag " + arg);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Sockets and the broker's answers.

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to a port of 127.0.0.1 chosen by the system.
Result<std::pair<Fd, std::uint16_t>> bound_socket() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return failure("cannot bind a socket on 127.0.0.1: " + errno_text());
  return std::pair{std::move(fd), ntohs(address.sin_port)};
}

// A port nobody listens on now, for the broker to bind.
Result<std::uint16_t> free_port() {
  ZENDRA_TRY_ASSIGN(auto bound, bound_socket());
  return bound.second;
}

// A connection to 127.0.0.1:`port`; `receive_buffer` (bytes, 0 for the
// system's) is set before the connection so that the window stays small.
Result<Fd> connect_to(std::uint16_t port, int receive_buffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failure("cannot make a socket: " + errno_text());
  if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  auto address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return failure("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + errno_text());
  return fd;
}

// Writes every piece in turn, repeating partial writes.
Result<void> send_all(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failure("the connection failed while sending: " + errno_text());
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return common::ok();
}

// An HTTP/1.1 answer read from a socket, its body handed out as a stream:
// by its Content-Length, by its chunks, or up to the end of the connection.
// Reads take at most `read_size` bytes and are each followed by `pause`, so
// a slow reader can be played; `complete()` tells whether the body ended as
// its framing says (the length reached, or the last chunk seen).
class AnswerStream : public std::streambuf {
 public:
  AnswerStream(int fd, std::size_t read_size, std::chrono::microseconds pause)
      : fd_(fd), raw_(read_size), pause_(pause) {}

  // Reads the status line and the header.
  Result<void> read_header() {
    std::string line;
    bool first = true;
    for (;;) {
      if (!read_line(line)) return failure("the answer ended inside its header");
      if (line.empty()) break;
      if (first) {
        // "HTTP/1.1 200 OK"
        auto space = line.find(' ');
        if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos)
          return failure("the answer is not HTTP: " + line.substr(0, 80));
        status_ = std::atoi(line.c_str() + space + 1);
        first = false;
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "content-length") length_ = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked_ = true;
    }
    if (chunked_) length_.reset();
    if (length_ && *length_ == 0) complete_ = true;
    return common::ok();
  }

  int status() const { return status_; }
  bool chunked() const { return chunked_; }
  bool complete() const { return complete_; }
  std::uint64_t body_bytes() const { return body_bytes_; }
  const std::string& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (complete_ || failed_) return traits_type::eof();
    std::uint64_t allowed = UINT64_MAX;
    if (length_) {
      allowed = *length_ - body_bytes_;
    } else if (chunked_) {
      if (chunk_left_ == 0 && !next_chunk()) return traits_type::eof();
      allowed = chunk_left_;
    }
    if (!fill()) {
      // Without a length or chunks the end of the connection ends the body.
      if (!length_ && !chunked_ && error_.empty()) complete_ = true;
      return traits_type::eof();
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, end_ - pos_));
    char* begin = raw_.data() + pos_;
    setg(begin, begin, begin + n);
    pos_ += n;
    body_bytes_ += n;
    if (chunked_) chunk_left_ -= n;
    if (length_ && body_bytes_ == *length_) complete_ = true;
    return traits_type::to_int_type(*begin);
  }

 private:
  // Makes sure unread bytes are in `raw_`; false at the end of the stream.
  bool fill() {
    if (pos_ < end_) return true;
    if (failed_) return false;
    if (pause_.count() > 0 && reads_ > 0) std::this_thread::sleep_for(pause_);
    ssize_t n;
    do {
      n = ::recv(fd_, raw_.data(), raw_.size(), 0);
    } while (n < 0 && errno == EINTR && !g_interrupted);
    ++reads_;
    if (n <= 0) {
      failed_ = true;
      if (n < 0) error_ = errno == EAGAIN ? "the broker sent nothing for a minute" : errno_text();
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  bool read_line(std::string& line) {
    line.clear();
    while (line.size() < 65536) {
      if (!fill()) return false;
      char c = raw_[pos_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(c);
    }
    return false;
  }

  // Reads the next chunk's size line (after the end of the last chunk);
  // false at the last chunk or when the stream ends or is not chunked.
  bool next_chunk() {
    std::string line;
    if (chunks_ > 0 && (!read_line(line) || !line.empty())) return broken_chunks("no line end after a chunk");
    if (!read_line(line)) return broken_chunks("the answer ended before its last chunk");
    char* end = nullptr;
    chunk_left_ = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str()) return broken_chunks("a chunk size that is not a number: " + line.substr(0, 40));
    ++chunks_;
    if (chunk_left_ > 0) return true;
    // The last chunk, then the trailer up to its empty line.
    while (read_line(line) && !line.empty()) {
    }
    complete_ = true;
    return false;
  }

  bool broken_chunks(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    failed_ = true;
    return false;
  }

  int fd_;
  std::vector<char> raw_;
  std::size_t pos_ = 0, end_ = 0;
  std::chrono::microseconds pause_;
  std::uint64_t reads_ = 0;
  int status_ = 0;
  bool chunked_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t chunk_left_ = 0, chunks_ = 0;
  std::uint64_t body_bytes_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  std::string error_;
};

Result<Fd> send_get(std::uint16_t port, const std::string& path, int receive_buffer = 0) {
  ZENDRA_TRY_ASSIGN(Fd fd, connect_to(port, receive_buffer));
  // A stalled broker must not hold a reader for ever.
  timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ZENDRA_TRY(send_all(fd.get(), {request}));
  return fd;
}

// The body of a small GET answered 200.
Result<std::string> get_body(std::uint16_t port, const std::string& path) {
  ZENDRA_TRY_ASSIGN(Fd fd, send_get(port, path));
  AnswerStream answer(fd.get(), 65536, std::chrono::microseconds(0));
  ZENDRA_TRY(answer.read_header());
  std::string body{std::istreambuf_iterator<char>(&answer), std::istreambuf_iterator<char>()};
  if (answer.status() != 200) return failure(path + " answered " + std::to_string(answer.status()));
  if (!answer.complete()) return failure(path + " answered an incomplete body");
  return body;
}

// The records in the queue, in every state, from `/api/stats`.
Result<std::uint64_t> queue_total(std::uint16_t port) {
  ZENDRA_TRY_ASSIGN(auto body, get_body(port, "/api/stats"));
  auto stats = nlohmann::json::parse(body, nullptr, false);
  if (!stats.is_object() || !stats.contains("queue") || !stats["queue"].is_object())
    return failure("/api/stats answered no counts: " + body.substr(0, 200));
  std::uint64_t total = 0;
  for (const auto& [state, count] : stats["queue"].items())
    total += count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
  return total;
}

// Counts of the queue's records by state, from `/api/stats`.
Result<nlohmann::json> queue_counts(std::uint16_t port) {
  ZENDRA_TRY_ASSIGN(auto body, get_body(port, "/api/stats"));
  auto stats = nlohmann::json::parse(body, nullptr, false);
  if (!stats.is_object() || !stats.contains("queue") || !stats["queue"].is_object())
    return failure("/api/stats answered no counts: " + body.substr(0, 200));
  return stats["queue"];
}

std::uint64_t count_of(const nlohmann::json& counts, std::initializer_list<const char*> states) {
  std::uint64_t n = 0;
  for (const char* state : states) {
    if (counts.contains(state) && counts[state].is_number_unsigned()) n += counts[state].get<std::uint64_t>();
  }
  return n;
}

// Counts the records of a list's body as it is parsed, without keeping it.
class ListCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && key_ == "total") total = value;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (in_messages_ && depth_ == 2) ++messages;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "messages") in_messages_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) in_messages_ = false;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error = "the body does not parse at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

  std::uint64_t messages = 0;
  std::optional<std::uint64_t> total;
  std::string error;

 private:
  int depth_ = 0;
  bool in_messages_ = false;
  std::string key_;
};

// ---------------------------------------------------------------------------
// The broker's process.

// A field of /proc/PID/status in bytes ("VmHWM", "VmRSS", "RssAnon").
std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return std::nullopt;
}

// The largest anonymous resident size seen, read every 20 ms: what the
// broker holds itself, beside the pages of the database file it maps.
class AnonSampler {
 public:
  explicit AnonSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            if (auto anon = status_bytes(pid, "RssAnon")) peak_ = std::max<std::uint64_t>(peak_, *anon);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~AnonSampler() { finish(); }
  std::uint64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// One case's folder: the configuration, the database, the watched folder,
// the broker's log. Removed when it goes.
struct CaseFolder {
  fs::path root;
  ~CaseFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

struct BrokerConfig {
  std::uint16_t mllp_port = 0, api_port = 0, webhook_port = 0;
  std::uint64_t budget = kDefaultBudget;
  std::optional<fs::path> watch_dir;
  std::optional<std::uint64_t> max_attempts;  // workers.max_attempts, when not the default
};

std::string yaml_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string config_text(const BrokerConfig& c) {
  std::string text = "tcp:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(c.mllp_port) +
                     "\n  frame_memory_budget: " + std::to_string(c.budget) + "\n";
  if (c.watch_dir) text += "watcher:\n  enabled: true\n  directory: " + yaml_quoted(c.watch_dir->string()) + "\n";
  text += "sinks:\n  - type: webhook\n    url: \"http://127.0.0.1:" + std::to_string(c.webhook_port) +
          "/hl7\"\napi:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(c.api_port) + "\n";
  if (c.max_attempts) text += "workers:\n  max_attempts: " + std::to_string(*c.max_attempts) + "\n";
  return text;
}

class Broker {
 public:
  // Starts `zendra --config FILE --data-dir DIR` in `folder` and waits until
  // its API answers `/livez`.
  static Result<std::unique_ptr<Broker>> start(const Settings& settings, const fs::path& folder,
                                               const BrokerConfig& config) {
    if (::access(settings.zendra.c_str(), X_OK) != 0)
      return failure("the broker " + settings.zendra.string() + " cannot be run (" + errno_text() +
                     "); build it (target zendra-broker) or give --zendra PATH");
    const auto config_path = folder / "config.yaml";
    if (!(std::ofstream(config_path) << config_text(config))) return failure("cannot write " + config_path.string());
    fs::create_directories(folder / "run");
    fs::permissions(folder / "run", fs::perms::owner_all);
    auto broker = std::unique_ptr<Broker>(new Broker(folder / "broker.log", config.api_port));

    // Everything the child needs is made before the fork: after it, the child
    // runs only async-signal-safe calls up to its exec.
    std::vector<std::string> args = {settings.zendra.string(), "--config", config_path.string(), "--data-dir",
                                     (folder / "queue").string()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env.emplace_back(entry);
    }
    env.push_back("HOME=" + folder.string());
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back("XDG_DATA_HOME=" + (folder / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (folder / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (folder / "run").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Fd log(::open(broker->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log.get() < 0 || null.get() < 0) return failure("cannot open " + broker->log_.string() + ": " + errno_text());
    const pid_t parent = ::getpid();
    const std::string cwd = folder.string();

    pid_t pid = ::fork();
    if (pid < 0) return failure("cannot fork: " + errno_text());
    if (pid == 0) {
      // The broker ends with this program, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null.get(), 0);
      ::dup2(log.get(), 1);
      ::dup2(log.get(), 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    broker->pid_ = pid;
    g_broker = pid;

    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string last = "no answer yet";
    for (;;) {
      if (!broker->running())
        return failure("the broker " + broker->ended_ + " before its API answered /livez" + broker->log_tail());
      if (g_interrupted) return failure("interrupted");
      if (auto body = get_body(config.api_port, "/livez")) {
        if (body->find("\"healthy\"") != std::string::npos) break;
        last = *body;
      } else {
        last = body.error().text();
      }
      if (Clock::now() > deadline)
        return failure("timed out after 30 s waiting for the broker's /livez on 127.0.0.1:" +
                       std::to_string(config.api_port) + " (last: " + last + ")" + broker->log_tail());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return broker;
  }

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker() { stop(); }

  pid_t pid() const { return pid_; }
  std::uint16_t api_port() const { return api_port_; }

  // False once the process has ended; `ended_` then says how.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid_) {
      ended_ = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                         strsignal(WTERMSIG(status)) + ")"
               : WEXITSTATUS(status) == 127 ? "could not be started (exit status 127)"
                                            : "exited with status " + std::to_string(WEXITSTATUS(status));
    } else {
      ended_ = "was lost (" + errno_text() + ")";
    }
    pid_ = 0;
    g_broker = 0;
    return false;
  }
  const std::string& ended() const { return ended_; }

  std::optional<std::uint64_t> status(std::string_view field) const {
    return pid_ > 0 ? status_bytes(pid_, field) : std::nullopt;
  }

  // An orderly stop (SIGTERM), then SIGKILL should it take more than a
  // minute (the broker's own stop ends well within that).
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (running() && Clock::now() < deadline && !g_interrupted)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill_now();
  }

  void kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The last lines of the broker's log, for an error text.
  std::string log_tail() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      if (lines.size() > 12) lines.erase(lines.begin());
    }
    if (lines.empty()) return "; its log is empty";
    std::string text = "; the end of its log:";
    for (const auto& line : lines) text += "\n    " + line.substr(0, 300);
    return text;
  }

 private:
  Broker(fs::path log, std::uint16_t api_port) : log_(std::move(log)), api_port_(api_port) {}

  fs::path log_;
  std::uint16_t api_port_;
  pid_t pid_ = 0;
  std::string ended_;
};

// Polls `done` every 50 ms until it holds. Gives up with a text naming what
// it waited for when the time is up, the broker ends or the run is
// interrupted; `done` may fill `progress` for that text.
Result<void> wait_until(Broker& broker, const std::string& what, std::chrono::seconds limit,
                        const std::function<bool(std::string& progress)>& done) {
  const auto deadline = Clock::now() + limit;
  std::string progress;
  for (;;) {
    if (done(progress)) return common::ok();
    auto now_text = progress.empty() ? std::string() : " (now: " + progress + ")";
    if (g_interrupted) return failure("interrupted while waiting for " + what);
    if (!broker.running())
      return failure("the broker " + broker.ended() + " while waiting for " + what + now_text + broker.log_tail());
    if (Clock::now() > deadline)
      return failure("timed out after " + std::to_string(limit.count()) + " s waiting for " + what + now_text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs `work(i)` on `count` threads at once and waits for all of them under
// `wait_until`; on a failure the broker is ended, which ends every
// connection, and the threads are joined before the error returns.
Result<void> run_at_once(Broker& broker, std::uint64_t count, const std::string& what, std::chrono::seconds limit,
                         const std::function<void(std::uint64_t)>& work) {
  std::atomic<std::uint64_t> finished{0};
  std::latch ready(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      work(i);
      ++finished;
    });
  }
  auto waited = wait_until(broker, what, limit, [&](std::string& progress) {
    progress = std::to_string(finished.load()) + " of " + std::to_string(count) + " done";
    return finished == count;
  });
  if (!waited) broker.kill_now();
  for (auto& t : threads) t.join();
  return waited;
}

// ---------------------------------------------------------------------------
// The messages.

// The header of a message: MSH, PID and the start of an OBX whose fifth
// field holds the rest of the message.
std::string message_head(const std::string& control_id) {
  return "MSH|^~\\&|BENCH|FAC|RCV|RFAC|20240301100000||ORU^R01|" + control_id + "|P|2.5\rPID|1||" + control_id +
         "^^^HOSP^MR||DOE^JANE\rOBX|1|ED|DOC^Document||";
}

// The filler of a large field: printable, no separators.
std::string filler(std::uint64_t bytes) {
  std::string text(bytes, 'A');
  for (std::uint64_t i = 0; i < bytes; i += 4096) text[i] = static_cast<char>('B' + (i / 4096) % 24);
  return text;
}

// The rest of a message of `total` bytes after `head`.
std::string_view tail_for(const std::string& payload, const std::string& head, std::uint64_t total) {
  return std::string_view(payload).substr(0, total - head.size());
}

// Sends one message in one MLLP frame over a new connection and waits for
// its AA acknowledgement.
Result<void> send_mllp(std::uint16_t port, const std::string& head, std::string_view tail,
                       const std::string& control_id) {
  ZENDRA_TRY_ASSIGN(Fd fd, connect_to(port));
  ZENDRA_TRY(send_all(fd.get(), {"\x0b", head, tail, "\x1c\r"}));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.find("MSA|AA|" + control_id) == std::string::npos)
    return failure(answer.empty() ? "closed unanswered" : "answered without AA: " + answer.substr(0, 120));
  return common::ok();
}

// ---------------------------------------------------------------------------
// The cases.

struct Figures {
  std::uint64_t idle = 0;       // VmRSS once the broker answered
  std::uint64_t peak = 0;       // VmHWM at the end of the case
  std::uint64_t anon_peak = 0;  // the largest RssAnon sampled
  double seconds = 0;           // the measured phase
  std::string check;            // what the case checked, in a few words
};

struct Case {
  std::string name;
  std::string input;
  Result<Figures> figures = failure("not run");
};

struct Ports {
  Fd webhook;  // bound, never listening: a delivery is refused at once
  BrokerConfig config;
};

Result<Ports> ports(const Settings& settings) {
  Ports p;
  ZENDRA_TRY_ASSIGN(auto webhook, bound_socket());
  p.webhook = std::move(webhook.first);
  p.config.webhook_port = webhook.second;
  ZENDRA_TRY_ASSIGN(p.config.mllp_port, free_port());
  ZENDRA_TRY_ASSIGN(p.config.api_port, free_port());
  p.config.budget = settings.budget();
  return p;
}

// Reads the idle size, runs `phase` and reads the peak, with the anonymous
// memory sampled throughout.
Result<Figures> measure(Broker& broker, const std::function<Result<std::string>()>& phase) {
  Figures f;
  // A moment for the start's own work (the watcher's first scan) to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.idle = broker.status("VmRSS").value_or(0);
  AnonSampler sampler(broker.pid());
  const auto begin = Clock::now();
  ZENDRA_TRY_ASSIGN(f.check, phase());
  f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  auto peak = broker.status("VmHWM");
  f.anon_peak = sampler.finish();
  if (!peak) return failure("the broker " + broker.ended() + " before its peak could be read");
  f.peak = *peak;
  return f;
}

std::size_t count_entries(const fs::path& dir) {
  std::error_code error;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

// Writes `count` messages of `size` bytes each into `staging`; their names.
Result<std::vector<fs::path>> write_files(const fs::path& staging, std::uint64_t count, std::uint64_t size) {
  std::vector<fs::path> names;
  const std::string payload = filler(size);
  for (std::uint64_t i = 0; i < count && !g_interrupted; ++i) {
    const auto id = "FILE" + std::to_string(i);
    const auto head = message_head(id);
    const auto path = staging / (id + ".hl7");
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failure("cannot write " + path.string() + ": " + errno_text());
    for (std::string_view piece : {std::string_view(head), tail_for(payload, head, size)}) {
      while (!piece.empty()) {
        ssize_t n = ::write(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure("cannot write " + path.string() + ": " + errno_text());
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    names.push_back(path.filename());
  }
  if (g_interrupted) return failure("interrupted");
  return names;
}

// Renames the files `names` from `staging` into the watched folder `inbox`
// at once and waits until every one is in "processed" or "failed"; how
// many are in each.
Result<std::pair<std::size_t, std::size_t>> drop_in(const Settings& s, Broker& broker, const fs::path& staging,
                                                    const fs::path& inbox, const std::vector<fs::path>& names) {
  for (const auto& name : names) {
    std::error_code error;
    fs::rename(staging / name, inbox / name, error);
    if (error) return failure("cannot rename " + name.string() + " into the watched folder: " + error.message());
  }
  std::size_t processed = 0, failed = 0;
  ZENDRA_TRY(
      wait_until(broker, "every file to be moved to processed or failed", s.timeout(), [&](std::string& progress) {
        processed = count_entries(inbox / "processed");
        failed = count_entries(inbox / "failed");
        progress = std::to_string(processed) + " processed, " + std::to_string(failed) + " failed of " +
                   std::to_string(names.size());
        return processed + failed >= names.size();
      }));
  return std::pair{processed, failed};
}

Result<Figures> folder_case(const Settings& s, const fs::path& folder) {
  ZENDRA_TRY_ASSIGN(auto p, ports(s));
  const auto inbox = folder / "inbox", staging = folder / "staging";
  fs::create_directories(inbox);
  fs::create_directories(staging);
  p.config.watch_dir = inbox;
  const std::uint64_t size = s.file_mib * kMiB;
  std::vector<fs::path> names;
  {
    // Written before the broker starts, outside the watched folder.
    std::fprintf(stderr, "folder: writing %llu files of %llu MiB\n", static_cast<unsigned long long>(s.files),
                 static_cast<unsigned long long>(s.file_mib));
    ZENDRA_TRY_ASSIGN(names, write_files(staging, s.files, size));
  }
  ZENDRA_TRY_ASSIGN(auto broker, Broker::start(s, folder, p.config));
  std::fprintf(stderr, "folder: broker %d started; renaming the files in\n", broker->pid());
  return measure(*broker, [&]() -> Result<std::string> {
    ZENDRA_TRY_ASSIGN(auto moved, drop_in(s, *broker, staging, inbox, names));
    const std::size_t processed = moved.first, failed = moved.second;
    std::uint64_t queued = 0;
    ZENDRA_TRY(wait_until(
        *broker, "the queue to hold every processed file (/api/stats)", s.timeout(), [&](std::string& progress) {
          auto total = queue_total(broker->api_port());
          progress =
              total ? std::to_string(*total) + " of " + std::to_string(processed) + " queued" : total.error().text();
          if (total) queued = *total;
          return total && *total >= processed;
        }));
    // How far the workers got meanwhile: the intake and the deliveries
    // take turns at the memory.
    auto counts = queue_counts(broker->api_port());
    const std::string attempted =
        counts ? ", " + std::to_string(count_of(*counts, {"retrying", "failed", "completed"})) + " attempted" : "";
    return std::to_string(processed) + " processed, " + std::to_string(failed) + " failed, " + std::to_string(queued) +
           " queued" + attempted;
  });
}

struct ReadOutcome {
  int status = 0;
  bool complete = false;
  bool chunked = false;
  std::uint64_t bytes = 0, messages = 0;
  std::optional<std::uint64_t> total;
  std::string error;
};

// One slow client of the list: a small receive buffer and small reads with
// a pause after each, parsing the body as it arrives.
ReadOutcome read_list_slowly(const Settings& s, std::uint16_t port, std::uint64_t limit) {
  ReadOutcome out;
  const auto read_size = static_cast<std::size_t>(s.read_kib * 1024);
  auto fd = send_get(port, "/api/messages?limit=" + std::to_string(limit), static_cast<int>(read_size));
  if (!fd) {
    out.error = fd.error().text();
    return out;
  }
  AnswerStream answer(fd->get(), read_size, std::chrono::microseconds(s.read_pause_us));
  if (auto header = answer.read_header(); !header) {
    out.error = header.error().text();
    return out;
  }
  out.status = answer.status();
  ListCounter counter;
  std::istream body(&answer);
  // A strict parse reads on to the end of the body; `complete` then tells
  // whether that end is the one its framing announced (the whole length,
  // the last chunk) or only the end of the connection.
  bool parsed = nlohmann::json::sax_parse(body, &counter);
  out.complete = parsed && answer.complete();
  out.chunked = answer.chunked();
  out.bytes = answer.body_bytes();
  out.messages = counter.messages;
  out.total = counter.total;
  out.error = !answer.error().empty() ? answer.error() : counter.error;
  return out;
}

Result<Figures> list_case(const Settings& s, const fs::path& folder) {
  ZENDRA_TRY_ASSIGN(auto p, ports(s));
  const std::uint64_t size = s.record_mib * kMiB;
  {
    // The records are stored by a first broker; the reads are measured in a
    // fresh one over the same database, so its peak holds nothing of the
    // intake.
    ZENDRA_TRY_ASSIGN(auto loader, Broker::start(s, folder, p.config));
    std::fprintf(stderr, "list: broker %d started; storing %llu records of %llu MiB over MLLP\n", loader->pid(),
                 static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.record_mib));
    const std::string payload = filler(size);
    const std::uint64_t senders = std::min<std::uint64_t>(4, s.records);
    std::mutex mutex;
    std::string first_error;
    ZENDRA_TRY(run_at_once(*loader, senders, "the records to be acknowledged", s.timeout(), [&](std::uint64_t t) {
      for (std::uint64_t i = t; i < s.records && !g_interrupted; i += senders) {
        const auto id = "REC" + std::to_string(i);
        const auto head = message_head(id);
        if (auto sent = send_mllp(p.config.mllp_port, head, tail_for(payload, head, size), id); !sent) {
          std::lock_guard lock(mutex);
          if (first_error.empty()) first_error = "record " + id + ": " + sent.error().text();
        }
      }
    }));
    if (!first_error.empty()) return failure(first_error + loader->log_tail());
    ZENDRA_TRY(
        wait_until(*loader, "the queue to hold every record (/api/stats)", s.timeout(), [&](std::string& progress) {
          auto total = queue_total(loader->api_port());
          progress =
              total ? std::to_string(*total) + " of " + std::to_string(s.records) + " stored" : total.error().text();
          return total && *total >= s.records;
        }));
    loader->stop();
  }
  ZENDRA_TRY_ASSIGN(p.config.api_port, free_port());
  ZENDRA_TRY_ASSIGN(p.config.mllp_port, free_port());
  ZENDRA_TRY_ASSIGN(auto broker, Broker::start(s, folder, p.config));
  std::fprintf(stderr, "list: broker %d started over the stored records; %llu slow readers at once\n", broker->pid(),
               static_cast<unsigned long long>(s.readers));
  return measure(*broker, [&]() -> Result<std::string> {
    std::vector<ReadOutcome> outcomes(s.readers);
    ZENDRA_TRY(run_at_once(*broker, s.readers, "every reader to read the whole list", s.timeout(),
                           [&](std::uint64_t i) { outcomes[i] = read_list_slowly(s, broker->api_port(), s.records); }));
    std::uint64_t good = 0;
    std::string bad;
    for (const auto& o : outcomes) {
      if (o.status == 200 && o.complete && o.messages == s.records && o.total == s.records) {
        ++good;
        continue;
      }
      if (!bad.empty()) continue;
      bad = "; one " + (o.status == 0 ? std::string("failed") : "got " + std::to_string(o.status)) + ", " +
            (o.complete ? "complete" : "incomplete") + ", " + std::to_string(o.messages) + " messages in " +
            std::to_string(o.bytes) + " bytes" + (o.error.empty() ? "" : ": " + o.error);
    }
    const auto& first = outcomes.front();
    return std::to_string(good) + " of " + std::to_string(s.readers) + " readers got all " + std::to_string(s.records) +
           " messages (" + std::to_string(first.bytes / 1000000) + " MB each" + (first.chunked ? ", chunked" : "") +
           ")" + bad;
  });
}

Result<Figures> mllp_case(const Settings& s, const fs::path& folder) {
  ZENDRA_TRY_ASSIGN(auto p, ports(s));
  const std::uint64_t size = s.sender_mib * kMiB;
  const std::string payload = filler(size);
  ZENDRA_TRY_ASSIGN(auto broker, Broker::start(s, folder, p.config));
  std::fprintf(stderr, "mllp: broker %d started; %llu senders of %llu MiB at once\n", broker->pid(),
               static_cast<unsigned long long>(s.senders), static_cast<unsigned long long>(s.sender_mib));
  return measure(*broker, [&]() -> Result<std::string> {
    std::atomic<std::uint64_t> acked{0};
    std::mutex mutex;
    std::string first_error;
    ZENDRA_TRY(run_at_once(*broker, s.senders, "every sender's acknowledgement", s.timeout(), [&](std::uint64_t i) {
      const auto id = "BIG" + std::to_string(i);
      const auto head = message_head(id);
      if (auto sent = send_mllp(p.config.mllp_port, head, tail_for(payload, head, size), id)) {
        ++acked;
      } else {
        std::lock_guard lock(mutex);
        if (first_error.empty()) first_error = "; " + id + " " + sent.error().text();
      }
    }));
    return std::to_string(acked.load()) + " of " + std::to_string(s.senders) + " acknowledged" + first_error;
  });
}

// ---------------------------------------------------------------------------
// The hostile header: a message whose one line is "MSH|^~\&|" and then one
// separator repeated, over MLLP and from the folder, each in a fresh broker
// watched against a resident cap, and a second start over what the first
// left.

// The separators, and the text a header of each begins with.
struct HostileHeader {
  char separator;
  const char* name;
};
constexpr HostileHeader kHostileHeaders[] = {{'|', "pipes"}, {'~', "A then ~"}, {'^', "A then ^"}, {'&', "A then &"}};

// "MSH|^~\&|", "A" unless the separator is "|", then the separator up to
// `bytes` in all.
std::string hostile_text(char separator, std::uint64_t bytes) {
  std::string text = "MSH|^~\\&|";
  if (separator != '|') text += 'A';
  text.resize(bytes, separator);
  return text;
}

// Element `n` of a message's first line (MSH-n for n of 3 and up), as the
// broker reads it: the text after the (n-1)th "|" from the one behind "MSH".
std::string_view msh_field(std::string_view text, std::size_t n) {
  text = text.substr(0, text.find('\r'));
  std::size_t at = 3;
  for (std::size_t bar = 2; bar < n; ++bar) {
    at = text.find('|', at + 1);
    if (at == std::string_view::npos) return {};
  }
  const std::size_t end = text.find('|', at + 1);
  return text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
}

bool looks_like_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The peak resident size of a broker, read every 10 ms, and the cap: a
// broker whose peak passes it is ended at once (SIGKILL), so that a broker
// that takes gigabytes takes no more than the cap and a little beside.
class ResidentCap {
 public:
  ResidentCap(pid_t pid, std::uint64_t cap)
      : thread_([this, pid, cap] {
          while (!stop_) {
            if (auto anon = status_bytes(pid, "RssAnon")) anon_ = std::max<std::uint64_t>(anon_, *anon);
            if (auto peak = status_bytes(pid, "VmHWM")) {
              peak_ = std::max<std::uint64_t>(peak_, *peak);
              if (*peak > cap && !killed_) {
                ::kill(pid, SIGKILL);
                killed_ = true;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~ResidentCap() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t anon() const { return anon_; }
  bool killed() const { return killed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0}, anon_{0};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

// One start of a broker in the hostile header case.
struct HeaderRun {
  std::uint64_t peak = 0, anon = 0;
  double seconds = 0;
  bool killed = false;  // by the cap
  std::string check;    // what was seen, or what went wrong
};

// Runs `phase` on a started broker under the cap; the peak is the larger of
// the last VmHWM read and what the cap's sampler saw.
HeaderRun run_capped(const Settings& s, Broker& broker, const std::function<Result<std::string>()>& phase) {
  HeaderRun run;
  ResidentCap cap(broker.pid(), s.rss_cap_mb * 1000000);
  const auto begin = Clock::now();
  auto checked = phase();
  run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const auto last = broker.status("VmHWM");
  cap.finish();
  run.peak = std::max(last.value_or(0), cap.peak());
  run.anon = cap.anon();
  run.killed = cap.killed();
  if (run.killed) {
    run.check = "ended by the benchmark at its resident cap of " + std::to_string(s.rss_cap_mb) + " MB";
  } else {
    run.check = checked ? *checked : checked.error().text();
  }
  return run;
}

// Keeps the `content` of the records of a list's body.
class ContentTaker : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (depth_ == 3 && key_ == "content") contents.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::vector<std::string> contents;
  std::string error;

 private:
  int depth_ = 0;
  std::string key_;
};

// The stored texts of every record, through `GET /api/messages`.
Result<std::vector<std::string>> stored_contents(std::uint16_t port) {
  ZENDRA_TRY_ASSIGN(Fd fd, send_get(port, "/api/messages?limit=10"));
  AnswerStream answer(fd.get(), 1 << 20, std::chrono::microseconds(0));
  ZENDRA_TRY(answer.read_header());
  ContentTaker taker;
  std::istream body(&answer);
  const bool parsed = nlohmann::json::sax_parse(body, &taker);
  if (answer.status() != 200 || !parsed || !answer.complete())
    return failure("/api/messages answered " + std::to_string(answer.status()) +
                   (parsed && answer.complete() ? "" : ", incompletely") +
                   (taker.error.empty() ? "" : ": " + taker.error));
  return std::move(taker.contents);
}

// Sends one frame and reads the answer up to the close.
Result<std::string> send_frame(std::uint16_t port, std::string_view text) {
  ZENDRA_TRY_ASSIGN(Fd fd, connect_to(port));
  timeval limit{120, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ZENDRA_TRY(send_all(fd.get(), {"\x0b", text, "\x1c\r"}));
  std::string answer;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// How many regular files lie directly in `dir`.
std::size_t count_files(const fs::path& dir) {
  std::error_code error;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    n += it->is_regular_file(error);
  return n;
}

// Once the record is stored: waits for the worker's first attempt (the
// webhook refuses it at once, so it ends Retrying), then checks that the
// one stored record's MSH-10 is a control id, the one the answer gave when
// there is one. The worker parses the stored text again for its attempt,
// so the peak holds the intake's parse, the worker's and the API's read.
Result<std::string> check_stored(const Settings& s, Broker& broker, std::string_view answered_id) {
  ZENDRA_TRY(wait_until(broker, "the worker's first attempt (/api/stats)", s.timeout(), [&](std::string& progress) {
    auto counts = queue_counts(broker.api_port());
    if (!counts) {
      progress = counts.error().text();
      return false;
    }
    progress = counts->dump();
    return count_of(*counts, {"retrying", "failed", "completed"}) >= 1;
  }));
  ZENDRA_TRY_ASSIGN(auto contents, stored_contents(broker.api_port()));
  if (contents.size() != 1) return failure(std::to_string(contents.size()) + " records stored, not 1");
  const std::string_view stored_id = msh_field(contents.front(), 10);
  if (!looks_like_uuid(stored_id))
    return failure("the stored MSH-10 is not a control id: " + std::string(stored_id.substr(0, 60)));
  if (!answered_id.empty() && stored_id != answered_id)
    return failure("MSA-2 " + std::string(answered_id) + " is not the stored MSH-10 " + std::string(stored_id));
  return std::string("stored once (") + std::to_string(contents.front().size() / 1000000) + " MB), MSH-10 " +
         std::string(stored_id.substr(0, 8)) + "…";
}

struct HeaderRow {
  std::string input;  // size, separator and path
  Result<HeaderRun> first = failure("not run");
  Result<HeaderRun> again = failure("not run");
};

// One message of `mib` MiB with the hostile header `header`, over MLLP or
// into the watched folder, in a fresh broker; then a second start over the
// same database and folder.
HeaderRow hostile_header_row(const Settings& s, const fs::path& folder, const HostileHeader& header, std::uint64_t mib,
                             bool from_folder) {
  HeaderRow row;
  row.input = std::to_string(mib) + " MiB, " + header.name + (from_folder ? ", folder" : ", MLLP");
  auto p = ports(s);
  if (!p) {
    row.first = failure(p.error().text());
    return row;
  }
  const auto inbox = folder / "inbox", staging = folder / "staging";
  if (from_folder) {
    fs::create_directories(inbox);
    fs::create_directories(staging);
    p->config.watch_dir = inbox;
  }
  const std::string text = hostile_text(header.separator, mib * kMiB);
  const auto name = std::string("hostile.hl7");
  if (from_folder) {
    std::ofstream out(staging / name, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
      row.first = failure("cannot write " + (staging / name).string());
      return row;
    }
  }

  auto broker = Broker::start(s, folder, p->config);
  if (!broker) {
    row.first = failure(broker.error().text());
    return row;
  }
  std::fprintf(stderr, "header: %s: broker %d started\n", row.input.c_str(), (*broker)->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool answered = false;
  row.first = run_capped(s, **broker, [&]() -> Result<std::string> {
    std::string answered_id, answer_text;
    if (from_folder) {
      std::error_code error;
      fs::rename(staging / name, inbox / name, error);
      if (error) return failure("cannot rename the file into the watched folder: " + error.message());
      ZENDRA_TRY(wait_until(**broker, "the file to be moved to processed or failed", s.timeout(), [&](std::string&) {
        return count_files(inbox / "processed") + count_files(inbox / "failed") >= 1;
      }));
      if (count_files(inbox / "processed") != 1) return failure("the file was moved to failed");
      answer_text = "processed";
    } else {
      ZENDRA_TRY_ASSIGN(auto answer, send_frame(p->config.mllp_port, text));
      const auto msa = answer.find("\rMSA|AA|");
      if (msa == std::string::npos)
        return failure(answer.empty() ? "no answer (the connection closed)"
                                      : "answered without AA: " + answer.substr(0, 120));
      const auto id_begin = msa + 8;
      answered_id = answer.substr(id_begin, answer.find('|', id_begin) - id_begin);
      answer_text = "AA";
      answered = true;
    }
    ZENDRA_TRY_ASSIGN(auto stored, check_stored(s, **broker, answered_id));
    return answer_text + (answered_id.empty() ? "" : " (MSA-2 the stored MSH-10)") + "; " + stored;
  });
  (*broker)->stop();
  broker->reset();

  // The second start: nothing is read again, the record is there once.
  auto api_port = free_port();
  auto mllp_port = free_port();
  if (!api_port || !mllp_port) {
    row.again = failure("no free port for the second start");
    return row;
  }
  p->config.api_port = *api_port;
  p->config.mllp_port = *mllp_port;
  auto again = Broker::start(s, folder, p->config);
  if (!again) {
    row.again = failure(again.error().text());
    return row;
  }
  row.again = run_capped(s, **again, [&]() -> Result<std::string> {
    // The watcher looks at the folder at its start, and a worker takes up
    // a delivery the first start left under way: give them 3 s. A file the
    // first start left in the folder is read again; that is waited for. A
    // sender left unanswered sends its message again, as senders do.
    const bool left = from_folder && count_files(inbox) > 0;
    std::string resent;
    if (!from_folder && !answered) {
      ZENDRA_TRY_ASSIGN(auto answer, send_frame(p->config.mllp_port, text));
      resent = answer.find("\rMSA|AA|") != std::string::npos ? "; sent again: AA" : "; sent again: no answer";
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (left)
      ZENDRA_TRY(wait_until(**again, "the file left in the folder to be read again", s.timeout(),
                            [&](std::string&) { return count_files(inbox) == 0; }));
    ZENDRA_TRY_ASSIGN(auto counts, queue_counts((*again)->api_port()));
    std::string seen =
        std::to_string(count_of(counts, {"pending", "processing", "retrying", "completed", "failed", "cancelled"})) +
        " stored";
    if (from_folder)
      seen += std::string(left ? ", the file read again" : ", nothing read again") + "; " +
              std::to_string(count_files(inbox)) + " in the folder, " +
              std::to_string(count_files(inbox / "processed")) + " processed";
    return seen + resent;
  });
  return row;
}

std::vector<HeaderRow> header_case(const Settings& s, const fs::path& folder) {
  std::vector<HeaderRow> rows;
  for (std::uint64_t mib : s.header_mib) {
    for (const auto& header : kHostileHeaders) {
      for (bool from_folder : {false, true}) {
        if (g_interrupted) return rows;
        CaseFolder one{folder / ("run" + std::to_string(rows.size()))};
        fs::create_directories(one.root);
        rows.push_back(hostile_header_row(s, one.root, header, mib, from_folder));
        const auto& row = rows.back();
        std::fprintf(stderr, "header: %s: %s\n", row.input.c_str(),
                     row.first ? (std::to_string(row.first->peak / 1000000) + " MB, " + row.first->check).c_str()
                               : row.first.error().text().c_str());
      }
    }
  }
  return rows;
}

// Prints the rows; false when one of them could not be measured.
bool print_header_rows(const Settings& s, const std::vector<HeaderRow>& rows) {
  bool all = true;
  std::printf(
      "\nhostile header: a message whose one line is MSH|^~\\&| and one separator repeated, each in a "
      "fresh broker (resident cap %llu MB), then a second start over what it left\n",
      static_cast<unsigned long long>(s.rss_cap_mb));
  std::printf("%-24s %-6s %8s %8s %9s %7s  %s\n", "input", "start", "peak MB", "anon MB", "x bound", "time s", "check");
  auto line = [&](const std::string& input, const char* which, const Result<HeaderRun>& run) {
    if (!run) {
      all = false;
      std::printf("%-24s %-6s  not measured: %s\n", input.c_str(), which, run.error().text().c_str());
      return;
    }
    std::printf("%-24s %-6s %8.0f %8.0f %8.2fx %7.1f  %s\n", input.c_str(), which, mb(run->peak), mb(run->anon),
                mb(run->peak) / s.bound(), run->seconds, run->check.c_str());
  };
  for (const auto& row : rows) {
    line(row.input, "first", row.first);
    line("", "again", row.again);
  }
  return all;
}

// ---------------------------------------------------------------------------
// The backlog: many files a little under and a little over the size of a
// large message, dropped into the watched folder at once, each count and
// size in a fresh broker; the broker's CPU per file. The small files are
// read at once; the large ones wait in line for the gate of large messages,
// so what waiting costs shows beside what the work costs.

// The two sizes: 0.95 MiB and 1.06 MiB.
constexpr std::uint64_t kBacklogSmall = kMiB * 95 / 100;
constexpr std::uint64_t kBacklogLarge = kMiB * 106 / 100;

// The CPU time the process has used (utime + stime of /proc/PID/stat), in
// seconds; none once it has gone.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends at the last ")": the
  // third field of the line first, utime (the 14th) and stime after it.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct BacklogRow {
  std::uint64_t files = 0;
  std::uint64_t size = 0;
  Result<Figures> figures = failure("not run");
  double cpu = 0;  // the broker's CPU seconds over the measured phase
};

BacklogRow backlog_row(const Settings& s, const fs::path& folder, std::uint64_t files, std::uint64_t size) {
  BacklogRow row{files, size};
  row.figures = [&]() -> Result<Figures> {
    ZENDRA_TRY_ASSIGN(auto p, ports(s));
    const auto inbox = folder / "inbox", staging = folder / "staging";
    fs::create_directories(inbox);
    fs::create_directories(staging);
    p.config.watch_dir = inbox;
    // One delivery attempt a record: with retries, a case that runs longer
    // would make more of them per record, and its CPU per file would show
    // that rather than what the intake costs.
    p.config.max_attempts = 1;
    ZENDRA_TRY_ASSIGN(auto names, write_files(staging, files, size));
    ZENDRA_TRY_ASSIGN(auto broker, Broker::start(s, folder, p.config));
    std::fprintf(stderr, "backlog: %llu files of %llu bytes: broker %d started\n",
                 static_cast<unsigned long long>(files), static_cast<unsigned long long>(size), broker->pid());
    std::optional<double> before;
    auto figures = measure(*broker, [&]() -> Result<std::string> {
      before = cpu_seconds(broker->pid());
      ZENDRA_TRY_ASSIGN(auto moved, drop_in(s, *broker, staging, inbox, names));
      const std::size_t processed = moved.first, failed = moved.second;
      // And every record's one delivery attempt made, so each size's CPU
      // holds the same work: the intake and one attempt a record.
      std::uint64_t delivered = 0;
      ZENDRA_TRY(
          wait_until(*broker, "every record's delivery attempt (/api/stats)", s.timeout(), [&](std::string& progress) {
            auto counts = queue_counts(broker->api_port());
            if (!counts) {
              progress = counts.error().text();
              return false;
            }
            delivered = count_of(*counts, {"failed", "completed"});
            progress = std::to_string(delivered) + " of " + std::to_string(processed) + " attempted";
            return delivered >= processed;
          }));
      return std::to_string(processed) + " processed, " + std::to_string(failed) + " failed, " +
             std::to_string(delivered) + " attempted";
    });
    std::fprintf(stderr, "backlog: %llu files of %llu bytes: %s\n", static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(size),
                 figures ? figures->check.c_str() : figures.error().text().c_str());
    const auto after = cpu_seconds(broker->pid());
    if (figures && before && after) row.cpu = *after - *before;
    return figures;
  }();
  return row;
}

std::vector<BacklogRow> backlog_case(const Settings& s, const fs::path& folder) {
  std::vector<BacklogRow> rows;
  for (std::uint64_t files : s.backlog_files) {
    for (std::uint64_t size : {kBacklogSmall, kBacklogLarge}) {
      if (g_interrupted) return rows;
      CaseFolder one{folder / ("run" + std::to_string(rows.size()))};
      fs::create_directories(one.root);
      rows.push_back(backlog_row(s, one.root, files, size));
    }
  }
  return rows;
}

// Prints the rows and, for each count, the large files' CPU per file over
// the small ones'; false when a row could not be measured.
bool print_backlog_rows(const std::vector<BacklogRow>& rows) {
  bool all = true;
  std::printf(
      "\nbacklog: files of 0.95 MiB (read at once) and of 1.06 MiB (through the gate of large messages) dropped "
      "into the watched folder at once, each count and size in a fresh broker; broker CPU: utime + stime of its "
      "process\n");
  std::printf("%6s %9s %8s %8s %12s %8s  %s\n", "files", "size MiB", "time s", "CPU s", "CPU ms/file", "peak MB",
              "check");
  std::map<std::uint64_t, std::map<std::uint64_t, double>> per_file;
  for (const auto& row : rows) {
    const double mib = static_cast<double>(row.size) / static_cast<double>(kMiB);
    if (!row.figures) {
      all = false;
      std::printf("%6llu %9.2f  not measured: %s\n", static_cast<unsigned long long>(row.files), mib,
                  row.figures.error().text().c_str());
      continue;
    }
    const double ms = row.cpu * 1000 / static_cast<double>(row.files);
    per_file[row.files][row.size] = ms;
    std::printf("%6llu %9.2f %8.1f %8.2f %12.1f %8.0f  %s\n", static_cast<unsigned long long>(row.files), mib,
                row.figures->seconds, row.cpu, ms, mb(row.figures->peak), row.figures->check.c_str());
  }
  for (const auto& [files, sizes] : per_file) {
    if (sizes.size() != 2 || sizes.at(kBacklogSmall) <= 0) continue;
    std::printf("%llu files: the large files' CPU per file is %.2fx the small files'\n",
                static_cast<unsigned long long>(files), sizes.at(kBacklogLarge) / sizes.at(kBacklogSmall));
  }
  return all;
}

// ---------------------------------------------------------------------------

std::string size_text(std::uint64_t count, std::uint64_t mib, const char* what) {
  return std::to_string(count) + " x " + std::to_string(mib) + " MiB " + what;
}

// What a case writes to the disk at most: its input, the database's pages
// (a power of two above each value, and a claim's copy beside it) and, for
// files, the moved files.
std::uint64_t disk_need(const Settings& s) {
  std::uint64_t need = 0;
  auto page = [](std::uint64_t bytes) { return std::bit_ceil(bytes + 4096); };
  for (const auto& name : s.cases) {
    const std::uint64_t header = *std::max_element(s.header_mib.begin(), s.header_mib.end()) * kMiB;
    std::uint64_t n = name == "folder"    ? s.files * (s.file_mib * kMiB + 2 * page(s.file_mib * kMiB))
                      : name == "list"    ? s.records * 2 * page(s.record_mib * kMiB)
                      : name == "header"  ? 2 * header + 2 * page(header)
                      : name == "backlog" ? *std::max_element(s.backlog_files.begin(), s.backlog_files.end()) *
                                                (kBacklogLarge + 2 * page(kBacklogLarge))
                                          : s.senders * 2 * page(s.sender_mib * kMiB);
    need = std::max(need, n);
  }
  return need;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "broker_memory_bench: %s\n%s", parsed.error().text().c_str(), kUsage);
    return 2;
  }
  if (parsed->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Settings s = std::move(*parsed);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::error_code error;
  fs::create_directories(s.dir, error);
  std::string pattern = (s.dir / "zendra-broker-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "broker_memory_bench: cannot make a folder in %s: %s\n", s.dir.c_str(), errno_text().c_str());
    return 1;
  }
  CaseFolder top{pattern};
  struct statvfs space {};
  if (::statvfs(top.root.c_str(), &space) == 0) {
    const auto available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    if (available < disk_need(s)) {
      std::fprintf(stderr, "broker_memory_bench: the cases need about %.1f GB in %s, which has %.1f GB free\n",
                   static_cast<double>(disk_need(s)) / 1e9, s.dir.c_str(), static_cast<double>(available) / 1e9);
      return 1;
    }
  }
  struct statfs kind {};
  if (::statfs(top.root.c_str(), &kind) == 0 && kind.f_type == 0x01021994 /* TMPFS_MAGIC */)
    std::fprintf(stderr, "note: %s is memory-backed; the database's mapped pages then cost memory too\n",
                 s.dir.c_str());

  std::printf("broker_memory: the zendra broker's peak resident size (VmHWM), each case in a fresh process\n");
  std::printf("broker: %s\nfolder: %s\n", s.zendra.c_str(), top.root.c_str());
  std::printf(
      "budget (tcp.frame_memory_budget): %llu MiB = %.0f MB; bound: %.0f MB (the budget, one %.0f MB frame "
      "and the broker's own footprint)\n\n",
      static_cast<unsigned long long>(s.budget_mib), mb(s.budget()), s.bound(), mb(s.largest()));
  std::fflush(stdout);

  std::vector<Case> cases;
  std::optional<std::vector<HeaderRow>> header_rows;
  std::optional<std::vector<BacklogRow>> backlog_rows;
  for (const auto& name : s.cases) {
    if (g_interrupted) break;
    if (name == "backlog") {
      CaseFolder folder{top.root / name};
      fs::create_directories(folder.root);
      backlog_rows = backlog_case(s, folder.root);
      continue;
    }
    if (name == "header") {
      CaseFolder folder{top.root / name};
      fs::create_directories(folder.root);
      header_rows = header_case(s, folder.root);
      continue;
    }
    Case c;
    c.name = name;
    CaseFolder folder{top.root / name};
    fs::create_directories(folder.root);
    if (name == "folder") {
      c.input = size_text(s.files, s.file_mib, "files renamed in at once");
      c.figures = folder_case(s, folder.root);
    } else if (name == "list") {
      c.input = size_text(s.records, s.record_mib, "records, ") + std::to_string(s.readers) + " slow readers";
      c.figures = list_case(s, folder.root);
    } else {
      c.input = size_text(s.senders, s.sender_mib, "MLLP frames at once");
      c.figures = mllp_case(s, folder.root);
    }
    if (c.figures)
      std::fprintf(stderr, "%s: peak %.0f MB (%s)\n", name.c_str(), mb(c.figures->peak), c.figures->check.c_str());
    else
      std::fprintf(stderr, "%s: %s\n", name.c_str(), c.figures.error().text().c_str());
    cases.push_back(std::move(c));
  }

  std::printf("%-7s %-42s %8s %8s %8s %9s %7s  %s\n", "case", "input", "idle MB", "peak MB", "anon MB", "x bound",
              "time s", "check");
  bool all = true;
  for (const auto& c : cases) {
    if (!c.figures) {
      all = false;
      std::printf("%-7s %-42s  not measured: %s\n", c.name.c_str(), c.input.c_str(), c.figures.error().text().c_str());
      continue;
    }
    const auto& f = *c.figures;
    std::printf("%-7s %-42s %8.0f %8.0f %8.0f %8.2fx %7.1f  %s\n", c.name.c_str(), c.input.c_str(), mb(f.idle),
                mb(f.peak), mb(f.anon_peak), mb(f.peak) / s.bound(), f.seconds, f.check.c_str());
  }
  std::printf(
      "(idle: VmRSS after the start; peak: VmHWM after the case; anon: the largest RssAnon seen, sampled every "
      "20 ms;\n x bound: the peak over the bound, within it at 1.00x or less; MB are 10^6 bytes)\n");
  if (header_rows && !print_header_rows(s, *header_rows)) all = false;
  if (backlog_rows && !print_backlog_rows(*backlog_rows)) all = false;
  if (g_interrupted) {
    std::fprintf(stderr, "interrupted\n");
    return 130;
  }
  return all ? 0 : 1;
}
