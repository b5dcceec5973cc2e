// MLLP intake throughput: N concurrent senders (1, 16, 64 by default)
// against the intake with the queue on the real disk. Each sender opens a
// connection per message, as MLLP senders do, and only acknowledgements
// whose MSA-2 equals the sent control id count. Prints messages per second,
// the acknowledgement latency (p50, p99) and, in the same run, the disk's
// raw fdatasync rate and the ratio. Concurrent enqueues share durable
// commits, so many senders reach more messages per second than the disk
// syncs.
//
//   intake_bench [DATA_DIR] [SECONDS_PER_RUN]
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
};

Run run(std::uint16_t port, int senders, double seconds) {
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (std::uint64_t i = 0; !done; ++i) {
        auto id = "B" + std::to_string(senders) + "-" + std::to_string(s) + "-" + std::to_string(i);
        auto start = Clock::now();
        auto answer = zendra::testing::acked_id(zendra::testing::mllp_exchange(port, message_text(id)));
        if (answer == id)
          latencies[static_cast<std::size_t>(s)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& t : threads) t.join();
  Run result;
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
  std::printf("%8s %12s %10s %10s %14s %8s\n", "senders", "messages/s", "p50 ms", "p99 ms", "fdatasync/s",
              "ratio");
  for (int senders : {1, 16, 64}) {
    // The disk's rate flips within minutes: measured right before each run
    // (4 KiB pwrite + fdatasync).
    const double sync_rate = zendra::bench::fdatasync_rate(dir, 500);
    auto r = run((*broker)->mllp_port(), senders, seconds);
    double rate = r.acked / r.seconds;
    std::printf("%8d %12.0f %10.2f %10.2f %14.0f %7.2fx\n", senders, rate, r.p50_ms, r.p99_ms, sync_rate,
                sync_rate > 0 ? rate / sync_rate : 0.0);
  }
  (*broker)->stop();
  broker->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
