// What a message's header costs on the broker's path, in bytes allocated:
// this program replaces the global allocation functions with ones that
// count the bytes held while a step runs, and the most held at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "zendra/parser/message_text.hpp"

namespace {

// Every block carries its size in front of it, so that a release knows
// what it gives back.
constexpr std::size_t kPrefix = alignof(std::max_align_t);

std::atomic<bool> g_counting{false};
// Bytes allocated less bytes released since counting began (blocks made
// before and let go during a step count as released), and the most of it.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kPrefix);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  if (g_counting.load(std::memory_order_relaxed)) {
    const auto held =
        g_held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + static_cast<std::int64_t>(size);
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
  }
  return static_cast<char*>(block) + kPrefix;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kPrefix;
  if (g_counting.load(std::memory_order_relaxed))
    g_held.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

// The most bytes held at once above what was held when `step` began.
template <typename Step>
std::int64_t peak_of(Step&& step) {
  g_held = 0;
  g_peak = 0;
  g_counting = true;
  step();
  g_counting = false;
  return g_peak.load();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }

namespace zendra {
namespace {

// A header line made of one separator costs a small multiple of its size
// on every step of its way: the parse, the acknowledgement and the text the
// record stores. Read into a tree of fields it cost about a hundred bytes
// and more for every byte of the line.
TEST(HeaderMemory, AHeaderOfSeparatorsCostsAFewTimesItsSize) {
  constexpr std::size_t kSeparators = std::size_t{256} << 10;
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"fields", "MSH|^~\\&|" + std::string(kSeparators, '|')},
      {"repetitions of MSH-3", "MSH|^~\\&|A" + std::string(kSeparators, '~')},
      {"components of MSH-3", "MSH|^~\\&|A" + std::string(kSeparators, '^')},
      {"sub-components of MSH-3", "MSH|^~\\&|A" + std::string(kSeparators, '&')},
  };
  for (const Case& c : cases) {
    // The header alone, and the header with a line after it.
    for (const std::string& text : {c.line, c.line + "\rPID|1"}) {
      const std::string which = std::string(c.name) + (text.size() == c.line.size() ? "" : ", with a line after");
      const auto bound = static_cast<std::int64_t>(3 * text.size());
      std::optional<MessageText> message;
      EXPECT_LE(peak_of([&] {
                  if (auto parsed = MessageText::parse(text)) message = std::move(*parsed);
                }),
                bound)
          << which << ": parse";
      ASSERT_TRUE(message) << which;
      const std::string control_id = message->control_id();
      EXPECT_TRUE(common::Uuid::parse(control_id).has_value()) << which;

      std::string ack;
      EXPECT_LE(peak_of([&] { ack = message->create_ack().encode(); }), bound) << which << ": acknowledgement";
      EXPECT_NE(ack.find("\rMSA|AA|" + control_id + "|"), std::string::npos) << which;

      std::string stored;
      EXPECT_LE(peak_of([&] { stored = std::move(*message).encode(); }), bound) << which << ": stored text";
      EXPECT_NE(stored.find("|" + control_id), std::string::npos) << which;
      EXPECT_LE(stored.size(), text.size() + 64) << which;
    }
  }
}

}  // namespace
}  // namespace zendra
