// End to end: MLLP in, webhook out. N senders (1 and 16), in both styles of
// `support/mllp_senders.hpp` (a connection per message, a connection kept
// open), send to the broker (the queue on the real disk, the
// default of twice the processor count of workers), which delivers to a local receiver that answers 204 at once.
// Counts messages delivered per second over the run, with the disk's raw
// fdatasync rate measured in the same run and folder, and the ratio.
//
//   e2e_bench [DATA_DIR] [SECONDS_PER_RUN] [SENDERS,...]
// Each line also gives the messages delivered in all, for counting syncs
// per message with `strace -c -f -e trace=fdatasync,fsync`.
// DATA_DIR defaults to "./e2e-bench-data" (the real disk, not a memory-
// backed /tmp); it is removed afterwards.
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
#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/test_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string message_text(const std::string& control_id) {
  return "MSH|^~\\&|BENCH|FAC|RCV|RFAC|20240301100000||ADT^A01|" + control_id +
         "|P|2.5\rPID|1||123456^^^HOSP^MR||DOE^JANE||19800101|F\rPV1|1|I|WARD^1^1";
}

struct Run {
  double acked_per_s = 0;
  double delivered_per_s = 0;
  std::size_t delivered = 0;
};

Run run(const fs::path& dir, int senders, double seconds, zendra::bench::SenderStyle style) {
  zendra::testing::HttpReceiver receiver({}, false);
  zendra::testing::TestBrokerOptions options;
  options.data_dir = dir;
  options.webhook_url = receiver.url();
  // The broker's default: twice the processor count.
  options.workers = 2 * std::max(1u, std::thread::hardware_concurrency());
  auto broker = zendra::testing::TestBroker::start(options);
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().text().c_str());
    std::exit(1);
  }
  const auto port = (*broker)->mllp_port();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> acked{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      zendra::bench::MllpSender sender(port, style);
      for (std::uint64_t i = 0; !done; ++i) {
        auto id = "E" + std::to_string(s) + "-" + std::to_string(i);
        if (sender.send(message_text(id)) == id) ++acked;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& t : threads) t.join();
  // Delivered within the run: what the receiver had when the senders stopped
  // plus what it takes to drain the rest, over the whole time.
  const auto sent = acked.load();
  while (receiver.request_count() < sent && Clock::now() - begin < std::chrono::duration<double>(seconds * 4))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  Run result;
  result.acked_per_s = sent / seconds;
  result.delivered = receiver.request_count();
  result.delivered_per_s = static_cast<double>(result.delivered) / elapsed;
  (*broker)->stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "e2e-bench-data";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  common::log::set_level(common::log::Level::Error);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto counts = zendra::bench::sender_counts(argc > 3 ? argv[3] : nullptr, {1, 16});
  std::printf("%8s %15s %12s %14s %14s %10s %10s\n", "senders", "style", "acked/s", "delivered/s", "fdatasync/s",
              "ratio", "delivered");
  int round = 0;
  for (int senders : counts) {
    for (auto style : {zendra::bench::SenderStyle::NewConnection, zendra::bench::SenderStyle::KeptOpen}) {
      // The disk's rate flips within minutes: measured right before each run.
      const double sync_rate = zendra::bench::fdatasync_rate(dir, 500);
      auto r = run(dir / ("r" + std::to_string(round++)), senders, seconds, style);
      std::printf("%8d %15s %12.0f %14.0f %14.0f %9.2fx %10zu\n", senders, zendra::bench::style_name(style),
                  r.acked_per_s, r.delivered_per_s, sync_rate, sync_rate > 0 ? r.delivered_per_s / sync_rate : 0.0,
                  r.delivered);
    }
  }
  std::printf("(ratio: messages delivered per second over the disk's raw fdatasync rate; %u workers)\n",
              2 * std::max(1u, std::thread::hardware_concurrency()));
  fs::remove_all(dir);
  return 0;
}
