// MLLP intake throughput: N concurrent senders (1, 16, 64 by default)
// against the intake with the queue on the real disk, each sender in both
// styles of `support/mllp_senders.hpp` (a connection per message, and a
// connection kept open); only acknowledgements whose MSA-2 equals the sent
// control id count. Prints messages per second,
// the acknowledgement latency (p50, p99) and, in the same run, the disk's
// raw fdatasync rate and the ratio. Concurrent enqueues share durable
// commits, so many senders reach more messages per second than the disk
// syncs.
//
//   intake_bench [DATA_DIR] [SECONDS_PER_RUN] [SENDERS,...]
// DATA_DIR defaults to "./intake-bench-data" (so the real disk, not a
// memory-backed /tmp); it is removed afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/disk_probe.hpp"
#include "support/mllp_senders.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/test_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string message_text(const std::string& control_id) {
  return "MSH|^~\\&|BENCH|FAC|RCV|RFAC|20240301100000||ADT^A01|" + control_id +
         "|P|2.5\rPID|1||123456^^^HOSP^MR||DOE^JANE||19800101|F\rPV1|1|I|WARD^1^1";
}

struct Run {
  std::size_t acked = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::uint64_t resends = 0;
};

Run run(std::uint16_t port, int senders, double seconds, zendra::bench::SenderStyle style) {
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(senders));
  std::atomic<std::uint64_t> resends{0};
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      zendra::bench::MllpSender sender(port, style);
      const std::string prefix =
          "B" + std::to_string(senders) + "-" + std::to_string(static_cast<int>(style)) + "-" + std::to_string(s) + "-";
      for (std::uint64_t i = 0; !done; ++i) {
        auto id = prefix + std::to_string(i);
        auto start = Clock::now();
        if (sender.send(message_text(id)) == id)
          latencies[static_cast<std::size_t>(s)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      resends += sender.resends;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& t : threads) t.join();
  Run result;
  result.resends = resends.load();
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.acked = all.size();
  if (!all.empty()) {
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "intake-bench-data";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  common::log::set_level(common::log::Level::Warn);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::printf("disk: %s\n", std::filesystem::absolute(dir).c_str());

  zendra::testing::TestBrokerOptions options;
  options.data_dir = dir / "queue";
  options.workers = 0;  // intake only: nothing is delivered
  auto broker = zendra::testing::TestBroker::start(options);
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().text().c_str());
    return 1;
  }
  const auto counts = zendra::bench::sender_counts(argc > 3 ? argv[3] : nullptr, {1, 16, 64});
  std::printf("%8s %15s %12s %10s %10s %14s %8s %9s\n", "senders", "style", "messages/s", "p50 ms", "p99 ms",
              "fdatasync/s", "ratio", "resent/s");
  for (int senders : counts) {
    for (auto style : {zendra::bench::SenderStyle::NewConnection, zendra::bench::SenderStyle::KeptOpen}) {
      // The disk's rate flips within minutes: measured right before each run
      // (4 KiB pwrite + fdatasync).
      const double sync_rate = zendra::bench::fdatasync_rate(dir, 500);
      auto r = run((*broker)->mllp_port(), senders, seconds, style);
      double rate = r.acked / r.seconds;
      std::printf("%8d %15s %12.0f %10.2f %10.2f %14.0f %7.2fx %9.0f\n", senders, zendra::bench::style_name(style),
                  rate, r.p50_ms, r.p99_ms, sync_rate, sync_rate > 0 ? rate / sync_rate : 0.0, r.resends / r.seconds);
    }
  }
  (*broker)->stop();
  broker->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
