#include "zendra/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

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
  memory.trim_frame(c, 16 * MiB);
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
  memory.release(worker);
  EXPECT_TRUE(memory.try_charge_store(10 * MiB, frame));
  memory.release(frame);
  // A record larger than the whole budget proceeds when nothing else holds
  // any of it, and not beside another holder.
  EXPECT_TRUE(memory.try_charge_frame(2 * MiB, frame));
  EXPECT_FALSE(memory.try_charge_record(100 * MiB, worker));
  memory.release(frame);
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
  // A frame waiting for the gate has it when it is let go.
  MessageMemory::Charge frame;
  MessageMemory::Wait wait;
  ASSERT_FALSE(memory.ask({MessageMemory::Ask::Enter}, frame, wait));
  std::atomic<int> woken{0};
  memory.on_grant(wait, [&] { ++woken; });
  memory.leave_large();
  EXPECT_EQ(woken, 1) << "letting the gate go wakes its waiter";
  EXPECT_TRUE(memory.take(wait, frame));
  EXPECT_FALSE(memory.try_enter_large());
  memory.leave_large();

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

// One holder waiting in line, and the wake-ups its grant called.
struct Waiting {
  MessageMemory::Charge held;
  MessageMemory::Wait wait;
  int woken = 0;

  // Asks for `request`; true when it had to wait.
  bool ask(MessageMemory& memory, MessageMemory::Request request) {
    if (memory.ask(request, held, wait)) return false;
    memory.on_grant(wait, [this] { ++woken; });
    return true;
  }
};

using Ask = MessageMemory::Ask;

// Waiters are granted in the order they came, and each release wakes only
// those it admits; a newcomer whose charge would fit does not pass one that
// waits.
TEST_F(MemoryTest, WaitersAreServedInTurnAndAReleaseWakesOnlyThoseItAdmits) {
  MessageMemory::Charge first, second, newcomer;
  ASSERT_TRUE(memory.try_charge_record(30 * MiB, first));
  ASSERT_TRUE(memory.try_charge_record(20 * MiB, second));
  Waiting a, b, c;
  ASSERT_TRUE(a.ask(memory, {Ask::Record, 20 * MiB}));
  ASSERT_TRUE(b.ask(memory, {Ask::Record, 5 * MiB})) << "it would fit, but comes after one that waits";
  ASSERT_TRUE(c.ask(memory, {Ask::Record, 10 * MiB}));
  EXPECT_FALSE(memory.try_charge_record(MiB, newcomer));
  EXPECT_EQ(memory.waiters(), 3u);

  memory.release(second);
  EXPECT_EQ(a.woken, 1);
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(c.woken, 0) << "a release wakes only those it admits";
  EXPECT_EQ(memory.in_use(), 55 * MiB);
  EXPECT_FALSE(memory.try_charge_record(MiB, newcomer)) << "the third still waits";

  memory.release(first);
  EXPECT_EQ(c.woken, 1);
  EXPECT_EQ(a.woken + b.woken, 2) << "each is woken once";
  EXPECT_EQ(memory.waiters(), 0u);
  for (auto* w : {&a, &b, &c}) {
    ASSERT_TRUE(memory.take(w->wait, w->held));
    memory.release(w->held);
  }
  EXPECT_EQ(memory.in_use(), 0u);
}

// The store of the message at the gate waits only for the record charges
// held when it began to wait: one given back and charged again at once
// (a list's reader going to its next record) waits behind it.
TEST_F(MemoryTest, NoRecordChargePassesAStoreThatWaits) {
  MessageMemory::Charge frame, reader;
  ASSERT_TRUE(memory.try_charge_frame(40 * MiB, frame));
  ASSERT_TRUE(memory.try_enter_large());
  ASSERT_TRUE(memory.try_charge_record(15 * MiB, reader));
  Waiting store;
  store.held = std::exchange(frame, MessageMemory::Charge{});
  ASSERT_TRUE(store.ask(memory, {Ask::Store, 10 * MiB}));
  memory.release(reader);
  EXPECT_EQ(store.woken, 1);
  EXPECT_FALSE(memory.try_charge_record(15 * MiB, reader)) << "no room left beside the store";
  ASSERT_TRUE(memory.take(store.wait, store.held));
  EXPECT_EQ(store.held.total(), 50 * MiB);

  // Waiting again (the store came first): nothing passes it.
  memory.release(store.held);
  ASSERT_TRUE(memory.try_charge_frame(40 * MiB, store.held));
  ASSERT_TRUE(memory.try_charge_record(15 * MiB, reader));
  ASSERT_TRUE(store.ask(memory, {Ask::Store, 10 * MiB}));
  MessageMemory::Charge newcomer;
  EXPECT_FALSE(memory.try_charge_record(MiB, newcomer)) << "it would fit beside the store's wait";
  Waiting next;
  memory.release(reader);
  EXPECT_TRUE(next.ask(memory, {Ask::Record, 15 * MiB})) << "the reader's next record waits";
  EXPECT_EQ(store.woken, 2);
  ASSERT_TRUE(memory.take(store.wait, store.held));
  memory.release(store.held);
  memory.leave_large();
  EXPECT_EQ(next.woken, 1);
  ASSERT_TRUE(memory.take(next.wait, next.held));
  memory.release(next.held);
  EXPECT_EQ(memory.in_use(), 0u);
}

// Those that wait for what others hold never hold them back: a small frame
// passes a larger one that waits, a frame passes the files and record
// charges that wait, the gate passes a file that waits for memory, and a
// lone charge larger than the budget holds back nobody.
TEST_F(MemoryTest, NoWaiterHoldsBackWhatItWaitsFor) {
  MessageMemory::Charge filled, over, worker, small, later, other;
  ASSERT_TRUE(memory.try_charge_frame(frames, filled));
  ASSERT_TRUE(memory.try_charge_frame(8 * MiB, over));
  ASSERT_TRUE(over.overcommit);
  Waiting large;
  ASSERT_TRUE(large.ask(memory, {Ask::Frame, 2 * MiB}));
  EXPECT_TRUE(memory.try_charge_frame(MessageMemory::kSmallFrame, small)) << "the reserve serves small frames";
  EXPECT_FALSE(memory.try_charge_frame(2 * MiB, later)) << "no larger one passes";
  memory.release(over);
  EXPECT_EQ(large.woken, 1) << "the frame that waited takes the one place beyond the budget";
  ASSERT_TRUE(memory.take(large.wait, large.held));
  EXPECT_TRUE(large.held.overcommit);
  for (auto* held : {&large.held, &small}) memory.release(*held);

  // A file waiting for memory holds back the record charges after it, and
  // neither the gate nor the frames.
  ASSERT_TRUE(memory.try_charge_record(15 * MiB, worker));
  Waiting file, record;
  ASSERT_TRUE(file.ask(memory, {Ask::File, 8 * MiB, 16 * MiB}));
  EXPECT_EQ(file.held.total(), 0u);
  ASSERT_TRUE(record.ask(memory, {Ask::Record, MiB}));
  ASSERT_TRUE(memory.try_enter_large());
  memory.leave_large();
  EXPECT_TRUE(memory.try_charge_frame(8 * MiB, other));
  memory.release(other);
  memory.release(worker);
  EXPECT_EQ(file.woken, 1);
  ASSERT_TRUE(memory.take(file.wait, file.held));
  EXPECT_FALSE(memory.try_enter_large()) << "the file holds the gate";
  EXPECT_EQ(record.woken, 0) << "the file's page went beyond the budget (no record held)";
  memory.release(file.held);
  memory.leave_large();
  EXPECT_EQ(record.woken, 1);
  ASSERT_TRUE(memory.take(record.wait, record.held));
  for (auto* held : {&record.held, &filled}) memory.release(*held);

  // Larger than the budget, it waits until nothing else is held.
  ASSERT_TRUE(memory.try_charge_frame(2 * MiB, other));
  Waiting lone;
  ASSERT_TRUE(lone.ask(memory, {Ask::Record, 100 * MiB}));
  EXPECT_TRUE(memory.try_charge_record(MiB, worker));
  memory.release(worker);
  EXPECT_EQ(lone.woken, 0);
  memory.release(other);
  EXPECT_EQ(lone.woken, 1);
  ASSERT_TRUE(memory.take(lone.wait, lone.held));
  memory.release(lone.held);
  EXPECT_EQ(memory.in_use(), 0u);
}

// A wait that ends leaves the line and gives back what it held, or what it
// was granted (the gate included), also when its holder just drops it.
TEST_F(MemoryTest, AWaitThatEndsGivesBackWhatItHeldOrWasGranted) {
  MessageMemory::Charge worker, over;
  ASSERT_TRUE(memory.try_charge_record(40 * MiB, worker));
  ASSERT_TRUE(memory.try_charge_frame(8 * MiB, over));
  {
    Waiting dropped;
    ASSERT_TRUE(memory.try_charge_frame(MiB, dropped.held));
    ASSERT_TRUE(dropped.ask(memory, {Ask::Frame, 20 * MiB}));
    EXPECT_EQ(memory.waiters(), 1u);
  }
  EXPECT_EQ(memory.waiters(), 0u);
  EXPECT_EQ(memory.in_use(), 48 * MiB);
  Waiting withdrawn, file;
  ASSERT_TRUE(withdrawn.ask(memory, {Ask::Record, 25 * MiB}));
  ASSERT_TRUE(file.ask(memory, {Ask::File, 2 * MiB, 4 * MiB}));
  EXPECT_FALSE(memory.withdraw(withdrawn.wait, withdrawn.held));
  EXPECT_EQ(file.woken, 1) << "the one behind it goes on";
  { auto granted = std::move(file); }
  EXPECT_TRUE(memory.try_enter_large()) << "a grant dropped lets the gate go";
  memory.leave_large();
  for (auto* held : {&worker, &over}) memory.release(*held);
  EXPECT_EQ(memory.in_use(), 0u);
}

}  // namespace
}  // namespace zendra
