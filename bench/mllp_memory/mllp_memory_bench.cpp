// How many copies of a message the path from an MLLP frame to its stored
// record holds at once: the heap's peak above what was live before, divided
// by the message's size, for the intake's path (frame reader, the parse over
// the frame's own bytes, the intake's store step into a real database) and, as
// the peer in the same run, the same path with the tree-building parse that
// every message took before. Two shapes: one large field (an embedded
// document) and many small fields (a long result list).
//
// Usage: mllp_memory_bench [megabytes]  (default 16)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "zendra/intake/mllp_store.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/server/mllp.hpp"
#include "zendra/server/server.hpp"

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

// Frame, parse and store one message through the intake's store step; the
// heap's peak above the start.
double copies(const std::string& text, bool packed, const std::shared_ptr<zendra::MessageQueue>& queue) {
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
    auto parsed = packed ? zendra::server::parse_for_store(std::move(*message)) : zendra::Hl7Message::parse(*message);
    if (!parsed) std::abort();
    auto id = store(*parsed, "127.0.0.1:1");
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
        zendra::Hl7Message::parse("MSH|^~\\&|A|B|||20240101||ADT^A01|S" + std::to_string(i) + "|P|2.5\rPID|1");
    if (!message || !(*queue)->enqueue(*message, zendra::MessagePriority::Normal, {zendra::SourceType::Tcp, "x"}))
      std::abort();
  }
  return *queue;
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
      alone = copies(shape.text, true, queue);
    }
    auto queue = open_queue(dir / std::to_string(run++), 200);
    (void)copies(shape.text, true, queue);
    double beside = copies(shape.text, true, queue);
    (void)copies(shape.text, false, queue);
    double tree = copies(shape.text, false, queue);
    std::printf("%-22s %20.2f %20.2f %20.2f\n", shape.name, alone, beside, tree);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
