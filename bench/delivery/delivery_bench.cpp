// Delivery throughput and the cost of the queue's index.
//
// 1. Records queued beforehand (10,000 by default) are delivered by W
//    workers (1, 4, 16) to a local receiver that answers 204; prints posts
//    per second and the receiver's connection count, which stays near W
//    because the sink reuses its connections.
// 2. The cost of an idle dequeue (nothing due), of the counts by state and
//    of one page of the list (50 records, newest first, the first page and
//    one in the middle), with an empty table and with 1,000 and 100,000
//    Completed records: the index keeps them flat. Beside them, one walk of
//    the table that decodes every record, which is what a page costs
//    without the index and grows with the history.
// 3. Memory: the process's resident size after opening a queue of 100,000
//    and 1,000,000 stored records (each in a child process of its own), with
//    the engine's default caches and with 8 MiB caches (so the queue's own
//    index shows), and the resident size per record, in all and without
//    the database file's mapped pages.
//
//   delivery_bench [DATA_DIR] [RECORDS]
// DATA_DIR defaults to "./delivery-bench-data" on the real disk; it is
// removed afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "lumo/db.hpp"
#include "support/disk_probe.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/testing/http_receiver.hpp"
#include "zendra/worker/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

zendra::MessageText message(std::size_t i) {
  auto parsed = zendra::MessageText::parse("MSH|^~\\&|BENCH|FAC|RCV|RFAC|20240301100000||ADT^A01|D" +
                                           std::to_string(i) + "|P|2.5\rPID|1||123456^^^HOSP^MR||DOE^JANE");
  return std::move(parsed).value();
}

std::shared_ptr<zendra::MessageQueue> open_queue(const fs::path& dir) {
  zendra::LumoConfig config;
  config.data_dir = dir;
  auto queue = zendra::MessageQueue::create(config, 10);
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().text().c_str());
    std::exit(1);
  }
  return std::move(queue).value();
}

void delivery(const fs::path& dir, std::size_t records) {
  std::printf("%8s %10s %12s %12s\n", "workers", "records", "posts/s", "connections");
  for (std::size_t workers : {1, 4, 16}) {
    auto data = dir / ("w" + std::to_string(workers));
    auto queue = open_queue(data);
    for (std::size_t i = 0; i < records; ++i) (void)queue->enqueue(message(i), zendra::MessagePriority::Normal, {});

    zendra::testing::HttpReceiver receiver({}, false);
    zendra::SinkConfig sink{zendra::SinkConfig::Webhook{receiver.url(), std::nullopt, 30}};
    auto pool = std::make_shared<zendra::worker::WorkerPool>(zendra::worker::create_sinks({sink}), std::nullopt, queue,
                                                             workers);
    zendra::runtime::Runtime runtime;
    zendra::runtime::StopSignal stop;
    auto begin = Clock::now();
    auto ended = boost::asio::co_spawn(runtime.context(), zendra::worker::WorkerPool::start(pool, stop),
                                       boost::asio::use_future);
    while (queue->storage()->count_by_state()->completed < records)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stop.fire();
    ended.wait();
    std::printf("%8zu %10zu %12.0f %12zu\n", workers, records, records / seconds, receiver.connections());
  }
}

// Writes `count` Completed records in one transaction, straight through
// the engine: a history the queue then indexes when it opens.
void write_history(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);
  auto db = lumo::DatabaseHandle::open_file(dir / zendra::kQueueFileName);
  auto txn = db->begin_write();
  {
    auto table = txn->open_table(lumo::TableSpec::text_to_bytes(zendra::kMessagesTable));
    zendra::QueuedMessage r;
    r.state = zendra::MessageState::Completed;
    r.content = message(0).encode();
    for (std::size_t i = 0; i < count; ++i) {
      r.id = common::Uuid::v4();
      auto bytes = r.to_stored_bytes();
      (void)table->insert(r.key(), lumo::ByteView(bytes));
    }
  }
  (void)txn->commit();
}

// Microseconds of one walk that decodes every record of the table and keeps
// the first 50: the page as it costs without the index, the peer of the
// list's figures.
double walk_and_decode_us(const fs::path& dir) {
  auto db = lumo::DatabaseHandle::open_file(dir / zendra::kQueueFileName);
  if (!db) return 0;
  const int walks = 5;
  auto begin = Clock::now();
  for (int i = 0; i < walks; ++i) {
    auto txn = db->begin_read();
    auto table = txn->open_table(lumo::TableSpec::text_to_bytes(zendra::kMessagesTable));
    auto entries = table->iter();
    std::vector<zendra::QueuedMessage> page;
    while (auto entry = entries->next()) {
      if (!*entry) break;
      auto record = zendra::QueuedMessage::from_stored_bytes((*entry)->value);
      if (record && page.size() < 50) page.push_back(std::move(record).value());
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / walks;
}

// Nanoseconds per call of `f`.
template <typename F>
double per_call(F f, int calls) {
  auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / calls;
}

void index_cost(const fs::path& dir) {
  std::printf("\n%10s %18s %14s %14s %16s %16s\n", "completed", "idle dequeue ns", "counts ns", "first page us",
              "middle page us", "walk+decode us");
  double base_dequeue = 0, base_count = 0;
  for (std::size_t history : {std::size_t{0}, std::size_t{1000}, std::size_t{100000}}) {
    auto data = dir / ("h" + std::to_string(history));
    if (history > 0) write_history(data, history);
    const double walk = history > 0 ? walk_and_decode_us(data) : 0;
    auto queue = open_queue(data);
    auto dequeue = per_call([&] { (void)queue->dequeue(); }, 20000);
    auto count = per_call([&] { (void)queue->storage()->count_by_state(); }, 20000);
    auto first_page = per_call([&] { (void)queue->storage()->list(std::nullopt, 50, 0); }, 2000) / 1000;
    auto middle_page = per_call([&] { (void)queue->storage()->list(std::nullopt, 50, history / 2); }, 2000) / 1000;
    if (history == 0) {
      base_dequeue = dequeue;
      base_count = count;
      std::printf("%10zu %18.0f %14.0f %14.1f %16.1f %16s\n", history, dequeue, count, first_page, middle_page, "-");
    } else {
      std::printf("%10zu %18.0f %14.0f %14.1f %16.1f %16.0f   (%.2fx and %.2fx of the empty table)\n", history, dequeue,
                  count, first_page, middle_page, walk, dequeue / base_dequeue, count / base_count);
    }
  }
}

// Resident, peak resident and anonymous resident size of this process in
// KiB. The resident size also counts the database file's pages the engine
// has mapped and touched, which the kernel may drop at any time; the
// anonymous part is the heap: the queue's index and the engine's caches.
struct Resident {
  long rss = 0, peak = 0, anon = 0;
};

Resident rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::stol(line.substr(8));
  }
  return r;
}

// Opens the queue in a child process and prints its resident size.
void measure_open(const fs::path& data, std::size_t records, bool small_caches) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid != 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return;
  }
  const Resident before = rss_kib();
  zendra::LumoConfig config;
  config.data_dir = data;
  zendra::MessageQueue::Options options;
  if (small_caches) {
    options.storage.open_database = [](const fs::path& path) {
      lumo::DatabaseSettings settings;
      settings.read_cache_bytes = 8u << 20;
      settings.write_cache_bytes = 8u << 20;
      return lumo::DatabaseHandle::open_file(path, settings);
    };
  }
  auto begin = Clock::now();
  auto queue = zendra::MessageQueue::create(config, 10, options);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().text().c_str());
    std::_Exit(1);
  }
  const Resident after = rss_kib();
  const auto per_record = [&](long grown) {
    return 1024.0 * static_cast<double>(grown) / static_cast<double>(records);
  };
  const lumo::CacheUse cache = (*queue)->storage()->cache_use();
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  std::printf("%10zu %14s %12.2f %12ld %12ld %14.0f %15.0f %16.1f %16.1f\n", records,
              small_caches ? "8 MiB" : "default", seconds, after.rss / 1024, after.peak / 1024,
              per_record(after.rss - before.rss), per_record(after.anon - before.anon), mib(cache.read_cache_peak),
              mib(cache.write_buffer_peak));
  std::fflush(stdout);
  std::_Exit(0);
}

void memory(const fs::path& dir) {
  std::printf("%10s %14s %12s %12s %12s %14s %15s %16s %16s\n", "records", "engine caches", "open s", "RSS MiB",
              "peak MiB", "RSS B/record", "anon B/record", "read cache peak", "write buf peak");
  for (std::size_t records : {std::size_t{100000}, std::size_t{1000000}}) {
    auto data = dir / ("m" + std::to_string(records));
    write_history(data, records);
    measure_open(data, records, false);
    measure_open(data, records, true);
    fs::remove_all(data);
  }
  std::printf(
      "(RSS B/record: the growth of the resident size by opening, over the records; anon B/record:\n"
      " the same for anonymous memory only, without the file's mapped pages; Completed records keep\n"
      " 32 bytes each in the queue's index; read cache and write buffer peaks: the most the engine's\n"
      " page cache held while the queue opened, in MiB, pages read in place through the file's map not\n"
      " counted)\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "delivery-bench-data";
  const std::size_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  common::log::set_level(common::log::Level::Warn);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // First, while this process has no threads of its own to fork beside.
  memory(dir);
  std::printf("disk: raw fdatasync %.0f /s (4 KiB write + fdatasync) in %s\n\n",
              zendra::bench::fdatasync_rate(dir, 500), fs::absolute(dir).c_str());
  delivery(dir, records);
  index_cost(dir);
  fs::remove_all(dir);
  return 0;
}
