/*
 * Logs through the ordinary calls while a CaptureSink is alive, then queries the sink by message,
 * and optionally by target, to check what was recorded.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace common::log {
namespace {

TEST(Log, CaptureSeesTargetMessageAndFields) {
  CaptureSink sink;
  info("zendra::queue", "Message enqueued", {{"queue_id", "abc"}, {"attempts", 3}, {"ok", true}});
  debug("zendra::server::mllp", "below the level is still captured");
  auto found = sink.find("Message enqueued", "zendra::queue");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Level::Info);
  ASSERT_NE(found[0].field("queue_id"), nullptr);
  EXPECT_EQ(*found[0].field("queue_id"), "abc");
  // Fields are compared as text whatever type was logged: the integer 3 is found as "3" and true
  // as "true".
  EXPECT_EQ(*found[0].field("attempts"), "3");
  EXPECT_EQ(*found[0].field("ok"), "true");
  EXPECT_EQ(found[0].field("missing"), nullptr);
  EXPECT_TRUE(sink.contains("below the level is still captured"));
  EXPECT_FALSE(sink.contains("Message enqueued", "other::target"));
}

TEST(Log, CaptureFromManyThreads) {
  CaptureSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) trace("test", "tick", {{"i", i}});
    });
  for (auto& t : threads) t.join();
  // 8 threads times 200 ticks; the joins above ensure that each call has returned before the
  // count.
  EXPECT_EQ(sink.find("tick").size(), 1600u);
}

}  // namespace
}  // namespace common::log
