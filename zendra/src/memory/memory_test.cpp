#include "zendra/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zendra {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// 64 MiB: a reserve of 4 MiB for small frames, 60 MiB shared, of which
// frames leave 15 MiB free for one store.
class MemoryTest : public ::testing::Test {
 protected:
  MessageMemory memory{64 * MiB};
  const std::size_t frames = 64 * MiB - memory.reserve() - memory.store_room();
};

TEST_F(MemoryTest, FramesLeaveRoomForOneStoreAndOneFrameMayGoBeyond) {
  ASSERT_EQ(memory.reserve(), 4 * MiB);
  ASSERT_EQ(memory.store_room(), 15 * MiB);
  MessageMemory::Charge a, b, c, small;
  ASSERT_TRUE(memory.try_charge_frame(frames, a));
  // The room kept for the store is not for frames; one frame at a time may
  // grow beyond the budget, and no second one.
  EXPECT_TRUE(memory.try_charge_frame(8 * MiB, b));
  EXPECT_TRUE(b.overcommit);
  EXPECT_FALSE(memory.try_charge_frame(8 * MiB, c));
  // The reserve still serves small frames.
  EXPECT_TRUE(memory.try_charge_frame(MessageMemory::kSmallFrame, small));
  // The store of the message at the gate fits in the room frames left.
  EXPECT_TRUE(memory.try_charge_store(15 * MiB, a));
  EXPECT_EQ(memory.in_use(), frames + 8 * MiB + MessageMemory::kSmallFrame + 15 * MiB);
  memory.release(b);
  // A frame growing from 8 to 16 MiB holds both buffers for a moment, then
  // lets go of the old one, what is beyond the budget first.
  EXPECT_TRUE(memory.try_charge_frame(8 * MiB + 16 * MiB, c));
  EXPECT_TRUE(c.overcommit);
  const auto before = memory.in_use();
  bool woken = false;
  memory.on_release(memory.generation(), [&] { woken = true; });
  memory.trim_frame(c, 16 * MiB);
  EXPECT_TRUE(woken);
  EXPECT_EQ(c.total(), 16 * MiB);
  EXPECT_EQ(memory.in_use(), before - 8 * MiB);
  for (auto* held : {&a, &c, &small}) memory.release(*held);
  EXPECT_EQ(memory.in_use(), 0u);
}

TEST_F(MemoryTest, WorkersShareTheBudgetAndALoneRecordAlwaysProceeds) {
  MessageMemory::Charge frame, worker, other, store;
  ASSERT_TRUE(memory.try_charge_frame(40 * MiB, frame));
  // A worker's record fits beside the frames; it may take the store's room.
  EXPECT_TRUE(memory.try_charge_record(20 * MiB, worker));
  EXPECT_FALSE(memory.try_charge_record(MiB, other));
  // Workers in the way: the store waits for them.
  EXPECT_FALSE(memory.try_charge_store(10 * MiB, store));
  EXPECT_FALSE(memory.record_would_fit(MiB));
  memory.release(worker);
  EXPECT_TRUE(memory.try_charge_store(10 * MiB, frame));
  memory.release(frame);
  // A record larger than the whole budget proceeds when nothing else holds
  // any of it, and not beside another holder.
  EXPECT_TRUE(memory.try_charge_frame(2 * MiB, frame));
  EXPECT_FALSE(memory.record_would_fit(100 * MiB));
  EXPECT_FALSE(memory.try_charge_record(100 * MiB, worker));
  memory.release(frame);
  EXPECT_TRUE(memory.record_would_fit(100 * MiB));
  EXPECT_TRUE(memory.try_charge_record(100 * MiB, worker));
  // Growing a charge adds only the difference.
  EXPECT_TRUE(memory.try_charge_record(100 * MiB, worker));
  EXPECT_EQ(memory.in_use(), 100 * MiB);
  memory.release(worker);
  EXPECT_EQ(memory.in_use(), 0u);
  // With no worker holding anything, a store never waits, however full.
  ASSERT_TRUE(memory.try_charge_frame(frames, frame));
  EXPECT_TRUE(memory.try_charge_store(60 * MiB, frame));
  memory.release(frame);
}

TEST_F(MemoryTest, TheGateLetsOneLargeMessageThroughAndAFileEntersWithAllItsChargesOrNone) {
  MessageMemory::Charge frames, worker, file, other;
  ASSERT_TRUE(memory.try_charge_frame(40 * MiB, frames));
  // A frame holds the gate: a file waits, holding nothing.
  ASSERT_TRUE(memory.try_enter_large());
  EXPECT_FALSE(memory.try_enter_large());
  EXPECT_FALSE(memory.try_enter_large(8 * MiB, 16 * MiB, file));
  EXPECT_EQ(file.total(), 0u);
  EXPECT_EQ(memory.in_use(), 40 * MiB);
  std::atomic<int> woken{0};
  memory.on_release(memory.generation(), [&] { ++woken; });
  memory.leave_large();
  EXPECT_EQ(woken, 1) << "letting the gate go wakes its waiters";

  // A worker holds the room its store needs: the text would fit (beyond the
  // budget, as the one frame over it) but the page not, so nothing is taken,
  // the one frame over included.
  ASSERT_TRUE(memory.try_charge_record(15 * MiB, worker));
  EXPECT_FALSE(memory.try_enter_large(8 * MiB, 16 * MiB, file));
  EXPECT_EQ(file.total(), 0u);
  EXPECT_FALSE(file.overcommit);
  EXPECT_EQ(memory.in_use(), 55 * MiB);
  EXPECT_TRUE(memory.try_charge_frame(8 * MiB, other));
  EXPECT_TRUE(other.overcommit);
  memory.release(other);
  EXPECT_TRUE(memory.try_enter_large()) << "the gate was not taken";
  memory.leave_large();

  // Without the worker it enters, holding the text and the page; then the
  // gate is its own until it leaves.
  memory.release(worker);
  ASSERT_TRUE(memory.try_enter_large(8 * MiB, 16 * MiB, file));
  EXPECT_EQ(file.total(), 24 * MiB);
  EXPECT_EQ(memory.in_use(), 64 * MiB);
  EXPECT_FALSE(memory.try_enter_large());
  memory.release(file);
  memory.leave_large();
  EXPECT_EQ(memory.in_use(), 40 * MiB);
  memory.release(frames);

  // Larger than the whole budget: it enters when nothing else holds any.
  ASSERT_TRUE(memory.try_charge_record(MiB, worker));
  EXPECT_FALSE(memory.try_enter_large(80 * MiB, 128 * MiB, file));
  memory.release(worker);
  ASSERT_TRUE(memory.try_enter_large(80 * MiB, 128 * MiB, file));
  EXPECT_EQ(memory.in_use(), 208 * MiB);
  memory.release(file);
  memory.leave_large();
  EXPECT_EQ(memory.in_use(), 0u);
}

TEST_F(MemoryTest, AWaiterIsWokenOnceByTheNextReleaseEvenOneBeforeItAsked) {
  std::atomic<int> woken{0};
  auto seen = memory.generation();
  memory.on_release(seen, [&] { ++woken; });
  EXPECT_EQ(woken, 0);
  MessageMemory::Charge held;
  ASSERT_TRUE(memory.try_charge_record(MiB, held));
  memory.release(held);
  EXPECT_EQ(woken, 1);
  MessageMemory::Charge nothing;
  memory.release(nothing);
  EXPECT_EQ(woken, 1);
  // A release between reading the generation and asking is not missed.
  memory.on_release(seen, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace zendra
