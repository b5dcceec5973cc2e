// How many copies of a message the path from an MLLP frame to its stored
// record holds at once: the heap's peak above what was live before, divided
// by the message's size, for the intake's path (frame reader, the parse of
// the frame's text into a `MessageText` over its own buffer, the intake's
// store step into a real database) and, as the peer in the same run, the
// same path with the tree-building `Hl7Message::parse`, whose encoding is
// then stored. Two shapes: one large field (an embedded document) and many
// small fields (a long result list).
//
// Then the whole broker's path for four large messages sent at once: a real
// MLLP server over the queue and two workers with a sink that builds a
// request body of the message and holds it a moment, as the webhook does;
// the heap's peak above the start, in MiB, with the workers sharing the
// intake's budget of large messages (256 MiB) and, as the peer in the same
// run, with workers that take large records whatever the frames hold.
//
// Usage: mllp_memory_bench [megabytes]  (default 16)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zendra/intake/mllp_store.hpp"
#include "zendra/memory.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/server/mllp.hpp"
#include "zendra/server/server.hpp"
#include "zendra/worker/pool.hpp"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note(long long delta) {
  long long now = g_live.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Every allocation carries its size in front, so a free knows what it gives back.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (!block) throw std::bad_alloc();
  *block = size;
  note(static_cast<long long>(size));
  return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  note(-static_cast<long long>(*block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string large_field(std::size_t size) {
  std::string text = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|BIG|P|2.5\rOBX|1|ED|PDF||";
  text.append(size - text.size(), 'Q');
  return text;
}

std::string small_fields(std::size_t size) {
  std::string text = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|MANY|P|2.5";
  while (text.size() + 40 < size) text += "\rOBX|1|NM|GLU^Glucose^L||5.4|mmol/L|3-6|N";
  return text;
}

// Hands `message` to the store step and waits for its report.
zendra::server::StoreOutcome store_and_wait(const zendra::server::StoreMessage& store, zendra::MessageText message) {
  std::promise<zendra::server::StoreOutcome> reported;
  store(std::move(message), "127.0.0.1:1",
        [&reported](zendra::server::StoreOutcome outcome) { reported.set_value(std::move(outcome)); });
  return reported.get_future().get();
}

// Frame, parse and store one message through the intake's store step; the
// heap's peak above the start. The peer (`tree`) builds the tree of the
// frame's text and stores its encoding, with the frame and the tree held
// until the store has returned.
double copies(const std::string& text, bool tree, const std::shared_ptr<zendra::MessageQueue>& queue) {
  const auto store = zendra::mllp_store(queue);
  const std::string frame = zendra::server::mllp_frame(text);  // the socket's bytes, not counted
  g_peak.store(g_live.load());
  const long long start = g_live.load();
  {
    zendra::server::MllpFrameReader reader;
    reader.reserve(reader.capacity_for(frame.size()));
    (void)reader.feed(frame);
    auto message = reader.take_message();
    if (!message) std::abort();
    std::optional<zendra::Hl7Message> parsed_tree;
    if (tree) {
      auto parsed = zendra::Hl7Message::parse(*message);
      if (!parsed) std::abort();
      parsed_tree = std::move(parsed).value();
    }
    auto parsed = zendra::MessageText::parse(tree ? parsed_tree->encode() : std::move(*message));
    if (!parsed) std::abort();
    auto id = store_and_wait(store, std::move(parsed).value());
    if (!id) std::abort();
  }
  return static_cast<double>(g_peak.load() - start) / static_cast<double>(text.size());
}

// A queue in a folder of its own, holding `small` short records.
std::shared_ptr<zendra::MessageQueue> open_queue(const std::filesystem::path& dir, int small) {
  zendra::LumoConfig lumo;
  lumo.data_dir = dir;
  lumo.cache_size = 16 * 1024 * 1024;
  auto queue = zendra::MessageQueue::create(lumo, 10);
  if (!queue) {
    std::fprintf(stderr, "cannot open the queue: %s\n", queue.error().text().c_str());
    std::exit(1);
  }
  for (int i = 0; i < small; ++i) {
    auto message =
        zendra::MessageText::parse("MSH|^~\\&|A|B|||20240101||ADT^A01|S" + std::to_string(i) + "|P|2.5\rPID|1");
    if (!message ||
        !(*queue)->enqueue(std::move(*message), zendra::MessagePriority::Normal, {zendra::SourceType::Tcp, "x"}))
      std::abort();
  }
  return *queue;
}

// Builds a body of the message's size, as a webhook would, and holds it
// while "sending".
class BodySink final : public zendra::worker::MessageSink {
 public:
  std::string request_body(const zendra::MessageText& message) const override { return message.encode(); }
  boost::asio::awaitable<common::Result<void>> send(std::string body) override { return hold(std::move(body)); }

 private:
  static boost::asio::awaitable<common::Result<void>> hold(std::string body) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return body.empty() ? common::unexpected(common::Error{"empty"}) : common::ok();
  }
};

// Sends one frame to 127.0.0.1:port and reads the answer.
void send_frame(std::uint16_t port, const std::string& frame) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  for (std::size_t sent = 0; sent < frame.size();) {
    auto n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  char answer[4096];
  while (::recv(fd, answer, sizeof(answer), 0) > 0) {
  }
  ::close(fd);
}

// Four large messages at once through the intake, the queue and two
// workers; the heap's peak above the start, in MiB.
double pipeline_peak(const std::filesystem::path& dir, std::size_t size, bool shared) {
  using namespace std::chrono_literals;
  auto queue = open_queue(dir, 0);
  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(zendra::server::mllp_frame(large_field(size)));
  zendra::runtime::Runtime runtime(zendra::runtime::Runtime::Options{4, 16});
  auto memory = std::make_shared<zendra::MessageMemory>(zendra::kDefaultFrameMemoryBudget);
  zendra::server::MllpLimits limits;
  limits.memory = memory;
  auto server = std::make_shared<zendra::server::MllpServer>("127.0.0.1", 0, zendra::mllp_store(queue),
                                                             zendra::runtime::TaskTracker(), limits);
  auto bound = runtime.block_on(zendra::server::MllpServer::bind(server));
  if (!bound) std::abort();
  const auto port = bound->local_endpoint().port();
  zendra::runtime::StopSignal stop;
  auto serving = boost::asio::co_spawn(boost::asio::make_strand(runtime.context()),
                                       zendra::server::MllpServer::serve(server, std::move(bound).value(), stop),
                                       boost::asio::use_future);
  auto pool = std::make_shared<zendra::worker::WorkerPool>(
      std::vector<std::shared_ptr<zendra::worker::MessageSink>>{std::make_shared<BodySink>()}, std::nullopt, queue, 2,
      zendra::runtime::TaskTracker(), zendra::worker::WorkerTiming{5ms, 5ms}, shared ? memory : nullptr);
  auto working =
      boost::asio::co_spawn(runtime.context(), zendra::worker::WorkerPool::start(pool, stop), boost::asio::use_future);

  g_peak.store(g_live.load());
  const long long start = g_live.load();
  {
    std::vector<std::thread> senders;
    for (const auto& frame : frames) senders.emplace_back([port, &frame] { send_frame(port, frame); });
    for (auto& sender : senders) sender.join();
  }
  while (queue->storage()->count_by_state()->completed < 4) std::this_thread::sleep_for(10ms);
  const double peak = static_cast<double>(g_peak.load() - start) / (1024.0 * 1024.0);
  stop.fire();
  serving.get();
  working.get();
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::size_t size = megabytes * 1024 * 1024;
  auto dir = std::filesystem::temp_directory_path() / ("mllp-memory-bench-" + std::to_string(::getpid()));
  std::printf("heap peak from frame to stored record, in copies of a %zu MiB message\n", megabytes);
  std::printf("%-22s %20s %20s %20s\n", "message", "among small records", "beside large ones", "tree parse (peer)");
  struct Shape {
    const char* name;
    std::string text;
  } shapes[] = {{"one large field", large_field(size)}, {"many small fields", small_fields(size)}};
  int run = 0;
  for (const auto& shape : shapes) {
    // Among small records: the insert meets no other large value. Beside
    // large ones: the leaf the key goes to holds a large value, which the
    // engine reads (it keeps no page over 1 MiB cached).
    double alone = 0;
    {
      auto queue = open_queue(dir / std::to_string(run++), 200);
      alone = copies(shape.text, false, queue);
    }
    auto queue = open_queue(dir / std::to_string(run++), 200);
    (void)copies(shape.text, false, queue);
    double beside = copies(shape.text, false, queue);
    (void)copies(shape.text, true, queue);
    double tree = copies(shape.text, true, queue);
    std::printf("%-22s %20.2f %20.2f %20.2f\n", shape.name, alone, beside, tree);
  }
  std::printf("\nheap peak of four %zu MiB messages sent at once, stored and delivered by two workers, in MiB\n",
              megabytes);
  std::printf("%-22s %20s %20s\n", "run", "shared budget", "workers outside it");
  for (int round = 0; round < 3; ++round) {
    double shared = pipeline_peak(dir / std::to_string(run++), size, true);
    double outside = pipeline_peak(dir / std::to_string(run++), size, false);
    std::printf("%-22d %20.0f %20.0f\n", round + 1, shared, outside);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
