// MLLP intake cost: the real `zendra` executable, in a process of its own,
// beside the project's minimal answerer (`minimal_answerer.cpp`, the floor)
// under the same load in the same run. The load: N senders (1, 16, 64 by
// default) in this process, each sending one ~200-byte ADT message per new
// connection and waiting for the answer; only acknowledgements whose MSA-2
// equals the sent control id count. Each line prints messages per second,
// the latency (p50, p99), the process's CPU (user + system, from
// /proc/PID/stat) and context switches (summed over /proc/PID/task/*) per
// acknowledged message, and, for the broker's queue on the disk, the disk's
// raw fdatasync rate measured right before and after the line in the same
// folder. The broker runs twice at once, its queue on a memory-backed
// folder and on the disk; the lines of one sender count run one after the
// other. The goals' ratios follow the table.
//
//   intake_bench [--zendra PATH] [--answerer PATH] [--tmpfs DIR]
//                [--kept-open] [DATA_DIR] [SECONDS_PER_LINE] [SENDERS,...]
// The broker's folders are made inside DATA_DIR (default: the current
// folder; use the disk to be measured) and inside --tmpfs (default
// /dev/shm), and removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_probe.hpp"
#include "support/mllp_senders.hpp"
#include "zendra/testing/mllp_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// About 200 bytes with its control id.
std::string message_text(const std::string& control_id) {
  return "MSH|^~\\&|BENCH|FAC|RCV|RFAC|20240301100000||ADT^A01|" + control_id +
         "|P|2.5\rEVN|A01|20240301100000\rPID|1||123456^^^HOSP^MR||DOE^JANE^Q||19800101|F|||1 MAIN "
         "ST^^TOWN^ST^12345\rPV1|1|I|WARD^1^1";
}

// What the kernel counts for a process: CPU (user + system) over all its
// threads, living and ended, and the context switches of its living threads
// (the kernel keeps no per-process sum of them outside getrusage).
struct Counters {
  double cpu_s = 0;
  std::uint64_t switches = 0;
  std::size_t threads = 0;
};

std::optional<Counters> read_counters(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // After the command's ")": field 3 (state) onwards; utime and stime are
  // fields 14 and 15, in clock ticks.
  std::istringstream fields(text.substr(paren + 1));
  std::vector<std::string> f;
  for (std::string field; f.size() < 13 && fields >> field;) f.push_back(field);
  if (f.size() < 13) return std::nullopt;
  Counters c;
  c.cpu_s = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (fs::directory_iterator it(proc / "task", error), end; !error && it != end; it.increment(error)) {
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        c.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    ++c.threads;
  }
  return c;
}

double own_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A process started by the benchmark; it is ended with the benchmark
// (PR_SET_PDEATHSIG) or when this goes.
class Child {
 public:
  // Runs `args` with stdin from /dev/null and stdout and stderr to `out`.
  static std::unique_ptr<Child> start(const std::vector<std::string>& args, int out, const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null);
    if (pid < 0) return nullptr;
    return std::unique_ptr<Child>(new Child(pid));
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = 0;
    return pid_ > 0;
  }

  // SIGTERM, then SIGKILL after 10 s.
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A socket bound on 127.0.0.1 at a port the system chose, and the port.
std::pair<int, std::uint16_t> bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {-1, 0};
  return {fd, ntohs(address.sin_port)};
}

// One answering process under test: the broker or the minimal answerer.
struct Target {
  std::string name;     // "answerer", "zendra"
  std::string storage;  // "-", "tmpfs", "disk"
  fs::path dir;         // the run's folder (the disk probe's for "disk")
  std::unique_ptr<Child> child{};
  std::uint16_t port = 0;
  fs::path log{};
};

// Waits up to 30 s for an answer whose MSA-2 matches; false when the
// process ended or none came.
bool wait_ready(Target& t) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; Clock::now() < deadline && t.child->running(); ++i) {
    const std::string id = "READY-" + std::to_string(i);
    if (zendra::testing::acked_id(zendra::testing::mllp_exchange(t.port, message_text(id))) == id) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string log_tail(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.substr(0, 300));
    if (lines.size() > 10) lines.erase(lines.begin());
  }
  std::string text;
  for (const auto& line : lines) text += "    " + line + "\n";
  return text;
}

// The broker with its queue in `dir`: MLLP on 127.0.0.1, no API, one
// worker whose webhook is a port of this process that listens but never
// accepts, so that the worker waits on its first delivery for the whole run
// and the broker does nothing but take messages in.
bool start_broker(Target& t, const fs::path& zendra, std::uint16_t webhook_port) {
  fs::create_directories(t.dir);
  const auto [probe, port] = bound_socket();
  if (probe < 0) return false;
  ::close(probe);
  t.port = port;
  const fs::path config = t.dir / "config.yaml";
  std::ofstream(config) << "tcp:\n  host: \"127.0.0.1\"\n  port: " << port
                        << "\nsinks:\n  - type: webhook\n    url: \"http://127.0.0.1:" << webhook_port
                        << "/hl7\"\n    timeout: 86400\nworkers:\n  count: 1\napi:\n  enabled: false\n";
  t.log = t.dir / "broker.log";
  const int log = ::open(t.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  t.child = Child::start({zendra.string(), "--config", config.string(), "--data-dir", (t.dir / "queue").string()}, log,
                         t.dir);
  ::close(log);
  if (t.child && wait_ready(t)) return true;
  std::fprintf(stderr, "the broker %s in %s did not answer within 30 s; the end of its log:\n%s", zendra.c_str(),
               t.dir.c_str(), log_tail(t.log).c_str());
  return false;
}

bool start_answerer(Target& t, const fs::path& answerer) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  t.child = Child::start({answerer.string()}, out[1], fs::current_path());
  ::close(out[1]);
  char line[16] = {};
  std::size_t size = 0;
  for (ssize_t n; size < sizeof line - 1 && (n = ::read(out[0], line + size, sizeof line - 1 - size)) > 0;) {
    size += static_cast<std::size_t>(n);
    if (std::memchr(line, '\n', size) != nullptr) break;
  }
  ::close(out[0]);
  t.port = static_cast<std::uint16_t>(std::atoi(line));
  if (t.child && t.port != 0 && wait_ready(t)) return true;
  std::fprintf(stderr, "the minimal answerer %s did not answer\n", answerer.c_str());
  return false;
}

struct Line {
  std::string target, storage, style;
  int senders = 0;
  double rate = 0, p50_ms = 0, p99_ms = 0;
  double cpu_us = 0, switches = 0;  // per acknowledged message
  std::size_t threads = 0;
  double sync_rate = 0;    // the disk's, 0 when not measured
  double sender_busy = 0;  // the senders' CPU over their threads' time
  double resends = 0;      // per second, kept open only
};

Line measure(Target& t, int senders, double seconds, zendra::bench::SenderStyle style) {
  Line line{t.name, t.storage, zendra::bench::style_name(style), senders};
  const bool disk = t.storage == "disk";
  const double sync_before = disk ? zendra::bench::fdatasync_rate(t.dir, 500) : 0;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> resends{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  const auto before = read_counters(t.child->pid());
  const double own_before = own_cpu_s();
  const auto begin = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      zendra::bench::MllpSender sender(t.port, style);
      const std::string prefix = t.storage + "-" + std::to_string(senders) + "-" +
                                 std::to_string(static_cast<int>(style)) + "-" + std::to_string(s) + "-";
      auto& mine = latencies[static_cast<std::size_t>(s)];
      mine.reserve(1 << 16);
      for (std::uint64_t i = 0; !done; ++i) {
        const auto id = prefix + std::to_string(i);
        const auto start = Clock::now();
        if (sender.send(message_text(id)) == id)
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      resends += sender.resends;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double own = own_cpu_s() - own_before;
  const auto after = read_counters(t.child->pid());
  // The disk's rate drifts within seconds: probed before and after the
  // line, the rate of the two probes' syncs together.
  if (const double sync_after = disk ? zendra::bench::fdatasync_rate(t.dir, 500) : 0; sync_before > 0 && sync_after > 0)
    line.sync_rate = 2 / (1 / sync_before + 1 / sync_after);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double acked = static_cast<double>(all.size());
  line.rate = acked / elapsed;
  if (!all.empty()) {
    line.p50_ms = all[all.size() / 2];
    line.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  if (before && after && acked > 0) {
    line.cpu_us = (after->cpu_s - before->cpu_s) * 1e6 / acked;
    line.switches = static_cast<double>(after->switches - before->switches) / acked;
    line.threads = after->threads;
  }
  line.sender_busy = own / (elapsed * senders);
  line.resends = static_cast<double>(resends.load()) / elapsed;
  return line;
}

void print_line(const Line& l) {
  char sync[32] = "-", ratio[32] = "-";
  if (l.sync_rate > 0) {
    std::snprintf(sync, sizeof sync, "%.0f", l.sync_rate);
    std::snprintf(ratio, sizeof ratio, "%.2fx", l.rate / l.sync_rate);
  }
  std::printf("%-9s %-7s %-15s %7d %11.0f %7.2f %7.2f %10.1f %9.2f %7zu %12s %7s %6.0f%%", l.target.c_str(),
              l.storage.c_str(), l.style.c_str(), l.senders, l.rate, l.p50_ms, l.p99_ms, l.cpu_us, l.switches,
              l.threads, sync, ratio, l.sender_busy * 100);
  if (l.style != zendra::bench::style_name(zendra::bench::SenderStyle::NewConnection)) std::printf(" %8.0f", l.resends);
  std::printf("\n");
  std::fflush(stdout);
}

const Line* find(const std::vector<Line>& lines, const std::string& target, const std::string& storage, int senders) {
  for (const auto& l : lines)
    if (l.target == target && l.storage == storage && l.senders == senders &&
        l.style == zendra::bench::style_name(zendra::bench::SenderStyle::NewConnection))
      return &l;
  return nullptr;
}

// The goals' ratios, for the lines the run has.
void print_goals(const std::vector<Line>& lines) {
  std::printf("\ngoals (a new connection per message):\n");
  const Line* answerer = find(lines, "answerer", "-", 16);
  const Line* tmpfs = find(lines, "zendra", "tmpfs", 16);
  if (answerer && tmpfs && answerer->cpu_us > 0 && answerer->rate > 0) {
    std::printf("  16 senders, tmpfs: CPU per message %.1f / %.1f us = %.2fx the answerer's (goal at most 2x)\n",
                tmpfs->cpu_us, answerer->cpu_us, tmpfs->cpu_us / answerer->cpu_us);
    std::printf("  16 senders, tmpfs: rate %.0f / %.0f = %.2fx the answerer's (goal at least 0.5x)\n", tmpfs->rate,
                answerer->rate, tmpfs->rate / answerer->rate);
  }
  for (auto [senders, goal] : {std::pair{16, 2}, std::pair{64, 3}}) {
    if (const Line* disk = find(lines, "zendra", "disk", senders); disk && disk->sync_rate > 0)
      std::printf("  %d senders, disk: rate %.0f / fdatasync %.0f = %.2fx (goal at least %dx)\n", senders, disk->rate,
                  disk->sync_rate, disk->rate / disk->sync_rate, goal);
  }
  if (const Line* one = find(lines, "zendra", "disk", 1); one && one->sync_rate > 0) {
    const double sync_ms = 1000 / one->sync_rate;
    std::printf("  1 sender, disk: p50 %.3f ms, one fdatasync %.3f ms: %+.3f ms (goal within 0.2 ms)\n", one->p50_ms,
                sync_ms, one->p50_ms - sync_ms);
  }
}

bool memory_backed(const fs::path& dir) {
  struct statfs kind {};
  return ::statfs(dir.c_str(), &kind) == 0 && kind.f_type == 0x01021994 /* TMPFS_MAGIC */;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path zendra = ZENDRA_BROKER_EXECUTABLE, answerer = MINIMAL_ANSWERER_EXECUTABLE, tmpfs_root = "/dev/shm";
  bool kept_open = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--zendra" || arg == "--answerer" || arg == "--tmpfs") && i + 1 < argc) {
      (arg == "--zendra" ? zendra : arg == "--answerer" ? answerer : tmpfs_root) = fs::absolute(argv[++i]);
    } else if (arg == "--kept-open") {
      kept_open = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: intake_bench [--zendra PATH] [--answerer PATH] [--tmpfs DIR] [--kept-open] [DATA_DIR] "
                   "[SECONDS_PER_LINE] [SENDERS,...]\n");
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  const fs::path data_parent = fs::absolute(positional.size() > 0 ? positional[0] : ".");
  const double seconds = positional.size() > 1 ? std::atof(positional[1].c_str()) : 3.0;
  const auto counts =
      zendra::bench::sender_counts(positional.size() > 2 ? positional[2].c_str() : nullptr, {1, 16, 64});

  // Both folders are made here and removed at the end.
  const std::string folder = "zendra-intake-bench-" + std::to_string(::getpid());
  const fs::path tmpfs_dir = tmpfs_root / folder, data_root = data_parent / folder;
  fs::create_directories(data_root);
  fs::create_directories(tmpfs_dir);
  if (memory_backed(data_root)) std::fprintf(stderr, "note: %s is memory-backed, not a disk\n", data_root.c_str());
  if (!memory_backed(tmpfs_dir)) std::fprintf(stderr, "note: %s is not memory-backed\n", tmpfs_dir.c_str());

  // The webhook's port: it listens and never accepts.
  const auto [webhook, webhook_port] = bound_socket();
  if (webhook < 0 || ::listen(webhook, 16) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }

  std::vector<Target> targets(3);
  targets[0] = {"answerer", "-", tmpfs_dir / "answerer"};
  targets[1] = {"zendra", "tmpfs", tmpfs_dir / "broker"};
  targets[2] = {"zendra", "disk", data_root / "broker"};
  bool started = start_answerer(targets[0], answerer) && start_broker(targets[1], zendra, webhook_port) &&
                 start_broker(targets[2], zendra, webhook_port);

  std::vector<Line> lines;
  if (started) {
    std::printf("zendra: %s\nanswerer: %s (8 threads)\ntmpfs: %s\ndisk: %s\nmessage: %zu bytes, %.1f s per line\n\n",
                zendra.c_str(), answerer.c_str(), tmpfs_dir.c_str(), data_root.c_str(),
                message_text("tmpfs-16-0-15-99999").size(), seconds);
    std::printf("%-9s %-7s %-15s %7s %11s %7s %7s %10s %9s %7s %12s %7s %7s %8s\n", "target", "storage", "style",
                "senders", "messages/s", "p50 ms", "p99 ms", "CPU us/msg", "csw/msg", "threads", "fdatasync/s",
                "x sync", "senders", "resent/s");
    std::printf("%-9s %-7s %-15s %7s %11s %7s %7s %10s %9s %7s %12s %7s %7s\n", "", "", "", "", "", "", "", "", "", "",
                "", "", "busy");
    for (int senders : counts) {
      for (auto& target : targets) {
        lines.push_back(measure(target, senders, seconds, zendra::bench::SenderStyle::NewConnection));
        print_line(lines.back());
        if (kept_open && target.name == "zendra") {
          lines.push_back(measure(target, senders, seconds, zendra::bench::SenderStyle::KeptOpen));
          print_line(lines.back());
        }
      }
    }
    std::printf(
        "(CPU: user + system of the answering process per acknowledged message; csw: its threads' voluntary and\n"
        " involuntary context switches per message; senders busy: this process's CPU over its sender threads' time,\n"
        " near 100%% the senders, not the peer, set the rate)\n");
    print_goals(lines);
  }
  for (auto& t : targets)
    if (t.child) t.child->stop();
  ::close(webhook);
  fs::remove_all(tmpfs_dir);
  fs::remove_all(data_root);
  return started ? 0 : 1;
}
