// The queue's storage under load and failure: shared commits, claims
// without a sync, recovery after a failed commit, and paging newest first
// over thousands of records.
#include "zendra/queue/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "lumo/db.hpp"
#include "lumo/testing/fault_injection.hpp"
#include "storage_internal.hpp"
#include "zendra/queue/queue.hpp"
#include "zendra/testing/gated_disk.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra {

// What the index of a storage describes, beside what its database holds.
class QueueStorageTestPeer {
 public:
  // The commit the index describes, and the last commit of the database.
  static std::uint64_t indexed_commit(QueueStorage& storage) {
    auto guard = storage.core_->index_.lock();
    return guard ? (*guard)->commit_id : 0;
  }
  static std::uint64_t last_commit(QueueStorage& storage) {
    auto db = storage.core_->database();
    if (!db) return 0;
    auto txn = db->begin_read();
    return txn ? txn->id() : 0;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::GatedBackend;
using testing::hl7;
using testing::QueueFixture;
using testing::SyncGate;

class StorageTest : public QueueFixture {
 protected:
  // A queue over the simulated disk, reopened over the same disk after a
  // failure, with a short back-off.
  std::shared_ptr<MessageQueue> open_on_disk(std::uint32_t max_attempts = 10) {
    MessageQueue::Options options{clock_, std::make_shared<common::SeededRandom>(seed_++), {}};
    options.storage.open_database = testing::gated_open(disk_, gate_);
    options.storage.min_reopen_delay = 5ms;
    options.storage.max_reopen_delay = 40ms;
    auto queue = MessageQueue::create(config_, max_attempts, options);
    EXPECT_TRUE(queue.has_value()) << (queue ? "" : queue.error().text());
    return queue ? std::move(queue).value() : nullptr;
  }

  // A message of 2 MiB at high priority, then a small one.
  static std::pair<common::Result<common::Uuid, QueueError>, common::Result<common::Uuid, QueueError>>
  enqueue_big_and_small(MessageQueue& queue) {
    auto large = MessageText::parse(testing::hl7_text("BIG") + "\rOBX|1|ED|PDF||" + std::string(2 << 20, 'Q'));
    EXPECT_TRUE(large);
    auto big = queue.enqueue(std::move(*large), MessagePriority::High, {});
    return {std::move(big), queue.enqueue(hl7("SMALL"), MessagePriority::Normal, {})};
  }

  static bool wait_available(QueueStorage& storage) {
    return testing::eventually([&] { return storage.available(); });
  }

  std::shared_ptr<lumo::SimulatedDisk> disk_ = std::make_shared<lumo::SimulatedDisk>();
  std::shared_ptr<SyncGate> gate_ = std::make_shared<SyncGate>();
  std::uint64_t seed_ = 11;
};

// Enqueues that arrive while a commit is running are gathered into the next
// commit, and none of them returns before that commit has.
TEST_F(StorageTest, ConcurrentChangesShareTheNextCommitAndReturnOnlyAfterIt) {
  auto queue = open_on_disk();
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  gate_->set_hold(true);
  std::thread first([&] {
    ASSERT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {}));
    *first_done = true;
  });
  ASSERT_TRUE(gate_->wait_for_waiters(1));  // the first commit is syncing

  const int kOthers = 15;
  std::atomic<int> returned{0};
  std::vector<std::thread> others;
  for (int i = 0; i < kOthers; ++i) {
    others.emplace_back([&, i] {
      ASSERT_TRUE(queue->enqueue(hl7("O" + std::to_string(i)), MessagePriority::Normal, {}));
      ++returned;
    });
  }
  std::this_thread::sleep_for(50ms);  // let them all queue up behind the sync
  EXPECT_EQ(returned.load(), 0);
  EXPECT_FALSE(*first_done);
  const int syncs_before = gate_->syncs.load();
  gate_->set_hold(false);
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(returned.load(), kOthers);
  // One commit for the first and one shared by the fifteen (a durable
  // commit syncs once or twice).
  EXPECT_LE(gate_->syncs.load() - syncs_before, 4);
  EXPECT_EQ(queue->storage()->count_by_state()->pending, static_cast<std::uint64_t>(kOthers + 1));
}

// Changes that report through a callback (the intake's and the workers')
// share commits the same way: each is reported only after the commit that
// holds it has returned, and a failed shared commit reports every one failed.
TEST_F(StorageTest, ReportedChangesShareACommitAndAreReportedOnlyAfterIt) {
  auto queue = open_on_disk();
  ASSERT_TRUE(queue->enqueue(hl7("DUE"), MessagePriority::Normal, {}));
  std::atomic<int> reported{0}, stored{0};
  auto count = [&](bool ok) {
    stored += ok ? 1 : 0;
    ++reported;
  };
  auto enqueue_reported = [&](const std::string& control_id) {
    queue->enqueue_async(hl7(control_id), MessagePriority::Normal, {},
                         [&](common::Result<common::Uuid, QueueError> id) { count(id.has_value()); });
  };

  gate_->set_hold(true);
  std::thread first([&] { ASSERT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  for (int i = 0; i < 8; ++i) enqueue_reported("R" + std::to_string(i));
  std::optional<common::Uuid> claimed;
  queue->dequeue_async([&](common::Result<std::optional<QueuedMessage>, QueueError> taken) {
    if (taken && *taken) claimed = (*taken)->id;
    count(taken && *taken);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reported.load(), 0);
  const int syncs_before = gate_->syncs.load();
  gate_->set_hold(false);
  first.join();
  ASSERT_TRUE(testing::eventually([&] { return reported.load() == 9; }));
  EXPECT_EQ(stored.load(), 9);
  ASSERT_TRUE(claimed);
  EXPECT_LE(gate_->syncs.load() - syncs_before, 4);
  reported = stored = 0;
  queue->complete_async(*claimed, [&](common::Result<void, QueueError> done) { count(done.has_value()); });
  ASSERT_TRUE(testing::eventually([&] { return reported.load() == 1; }));
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ((*queue->storage()->get(*claimed))->state, MessageState::Completed);

  // A shared commit that fails: every change in it is reported failed.
  reported = stored = 0;
  gate_->set_hold(true);
  common::Result<common::Uuid, QueueError> second_id = common::unexpected(QueueError{});
  std::thread second([&] { second_id = queue->enqueue(hl7("SECOND"), MessagePriority::Normal, {}); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  for (int i = 0; i < 5; ++i) enqueue_reported("X" + std::to_string(i));
  std::this_thread::sleep_for(50ms);
  {
    std::unique_lock lock(gate_->mutex);
    gate_->fail = true;
    gate_->passes_below = gate_->started;
    gate_->hold = false;
    gate_->cv.notify_all();
  }
  second.join();
  ASSERT_TRUE(testing::eventually([&] { return reported.load() == 5; }));
  EXPECT_EQ(stored.load(), 0);
  {
    std::unique_lock lock(gate_->mutex);
    gate_->fail = false;
    gate_->passes_below.reset();
  }
  ASSERT_TRUE(second_id);
  ASSERT_TRUE(wait_available(*queue->storage()));
  EXPECT_TRUE(*queue->storage()->get(*second_id));
}

// A batch that has written a large record commits at once and the changes
// after it go into the next commit, so no commit holds two large values.
TEST_F(StorageTest, ALargeRecordHasACommitOfItsOwn) {
  auto queue = open_on_disk();
  ASSERT_TRUE(queue->enqueue(hl7("ALONE"), MessagePriority::Normal, {}));
  auto large = [](const std::string& control_id) {
    auto message = MessageText::parse(testing::hl7_text(control_id) + "\rOBX|1|ED|PDF||" + std::string(2 << 20, 'Q'));
    EXPECT_TRUE(message);
    return std::move(message).value();
  };
  std::atomic<int> stored{0};
  std::atomic<std::uint64_t> pending_when_big1_stored{0};
  auto done = [&](common::Result<common::Uuid, QueueError> id) { stored += id ? 1 : 0; };

  gate_->set_hold(true);
  std::thread first([&] { ASSERT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  queue->enqueue_async(large("BIG1"), MessagePriority::Normal, {}, [&](common::Result<common::Uuid, QueueError> id) {
    // Reported once its commit has returned, before the next one runs.
    pending_when_big1_stored = queue->storage()->count_by_state()->pending;
    done(std::move(id));
  });
  queue->enqueue_async(hl7("SMALL"), MessagePriority::Normal, {}, done);
  queue->enqueue_async(large("BIG2"), MessagePriority::Normal, {}, done);
  std::this_thread::sleep_for(50ms);
  gate_->set_hold(false);
  first.join();
  ASSERT_TRUE(testing::eventually([&] { return stored.load() == 3; }));
  // ALONE, FIRST and BIG1; SMALL and BIG2 came in the commit after.
  EXPECT_EQ(pending_when_big1_stored.load(), 3u);
  EXPECT_EQ(queue->storage()->count_by_state()->pending, 5u);
}

// A large record is written straight into its page when it is stored,
// claimed and completed; each time the stored value is the record's one
// encoding, content included.
TEST_F(StorageTest, ALargeRecordKeepsItsStoredFormThroughEveryChange) {
  auto queue = open_on_disk();
  std::string body;
  for (std::size_t i = 0; body.size() < (3u << 20); ++i) body += "OBX|" + std::to_string(i) + "|ED|\u00e9|";
  const std::string text = testing::hl7_text("LARGE") + "\r" + body;
  auto message = MessageText::parse(text);
  ASSERT_TRUE(message);
  const std::string content = message->encode();
  std::promise<common::Result<common::Uuid, QueueError>> saved;
  queue->enqueue_async(std::move(message).value(), MessagePriority::High, {SourceType::Tcp, "10.0.0.1:7"},
                       [&](common::Result<common::Uuid, QueueError> id) { saved.set_value(std::move(id)); });
  auto id = saved.get_future().get();
  ASSERT_TRUE(id) << id.error().text();

  // The record as the queue reads it, and the value in the file once the
  // queue is closed, which must be its encoding.
  auto expect_stored = [&](MessageState state) {
    auto record = queue->storage()->get(*id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->state, state);
    EXPECT_EQ((*record)->content, content);
    queue.reset();
    auto db = lumo::DatabaseHandle::open(std::make_unique<GatedBackend>(disk_, gate_), true);
    ASSERT_TRUE(db);
    auto txn = db->begin_read();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(lumo::TableSpec::text_to_bytes(kMessagesTable));
    ASSERT_TRUE(table);
    auto bytes = table->get(id->to_string());
    ASSERT_TRUE(bytes && *bytes);
    EXPECT_EQ(**bytes, (*record)->to_stored_bytes());
  };
  expect_stored(MessageState::Pending);
  for (auto outcome : {MessageState::Processing, MessageState::Completed}) {
    // A reopen hands an interrupted claim back, so each round claims anew.
    queue = open_on_disk();
    auto taken = queue->dequeue();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->content, content);
    EXPECT_EQ(**queue->storage()->get(*id), **taken);
    if (outcome == MessageState::Completed) {
      ASSERT_TRUE(queue->complete(*id));
    }
    expect_stored(outcome);
  }
}

// A claim asks before it takes a large record, with the size of its stored
// value, and passes over it when refused; a reopen still knows it as large,
// and once it is completed nobody is asked about it again.
TEST_F(StorageTest, AClaimAsksBeforeTakingALargeRecordAndPassesOverItWhenRefused) {
  auto queue = open_on_disk();
  auto [big, small] = enqueue_big_and_small(*queue);
  ASSERT_TRUE(big && small);
  std::vector<std::size_t> asked;
  auto claim = [&](bool admit) {
    std::promise<common::Result<std::optional<QueuedMessage>, QueueError>> taken;
    queue->dequeue_async([&](auto result) { taken.set_value(std::move(result)); },
                         [&, admit](std::size_t stored) {
                           asked.push_back(stored);
                           return admit;
                         });
    auto result = taken.get_future().get();
    EXPECT_TRUE(result) << result.error().text();
    return result && *result ? std::optional<common::Uuid>((*result)->id) : std::nullopt;
  };

  EXPECT_EQ(claim(false), *small);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(asked[0], std::size_t{2} << 20);
  EXPECT_LT(asked[0], (std::size_t{2} << 20) + 4096);
  EXPECT_EQ(claim(false), std::nullopt);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ((**queue->storage()->get(*big)).state, MessageState::Pending);

  queue.reset();
  queue = open_on_disk();
  asked.clear();
  EXPECT_EQ(claim(false), *small);  // handed back by the reopen
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(claim(true), *big);
  EXPECT_EQ(asked.size(), 2u);
  ASSERT_TRUE(queue->complete(*big));
  ASSERT_TRUE(queue->retry(*small));
  asked.clear();
  EXPECT_EQ(claim(true), *small);
  EXPECT_TRUE(asked.empty());
}

// A page read one record at a time knows each large record's stored size
// before it is read, whatever its state (and after a reopen), and reads
// every record as the commit it was chosen in, whatever changes meanwhile.
TEST_F(StorageTest, APageReadOneRecordAtATimeKnowsLargeSizesAndKeepsItsSnapshot) {
  auto queue = open_on_disk();
  auto [big, small] = enqueue_big_and_small(*queue);
  ASSERT_TRUE(big && small);
  auto taken = queue->dequeue();
  ASSERT_TRUE(taken && *taken && (*taken)->id == *big);
  ASSERT_TRUE(queue->complete(*big));
  const std::size_t stored = (**queue->storage()->get(*big)).stored_size();
  EXPECT_GE(stored, kLargeMessage);
  EXPECT_EQ(queue->storage()->large_size(*big), stored) << "a delivered record is still known as large";
  EXPECT_EQ(queue->storage()->large_size(*small), 0u);
  {
    auto page = queue->storage()->read_page(std::nullopt, 10, 0);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ(page->total(), 2u);
    ASSERT_TRUE(queue->cancel(*small));
    for (std::size_t i = 0; i < page->size(); ++i) {
      auto record = page->read(i);
      ASSERT_TRUE(record && *record);
      const bool is_big = (*record)->id == *big;
      EXPECT_EQ(page->large_size(i), is_big ? stored : 0u);
      EXPECT_EQ((*record)->state, is_big ? MessageState::Completed : MessageState::Pending) << "read as chosen";
    }
  }
  queue.reset();
  queue = open_on_disk();
  EXPECT_EQ(queue->storage()->large_size(*big), stored);
}

// A lone change commits at once, claims commit without a sync of their own,
// and a worker's outcome is durable again.
TEST_F(StorageTest, AClaimNeedsNoSyncOfItsOwn) {
  auto queue = open_on_disk();
  int syncs = gate_->syncs.load();
  auto id = queue->enqueue(hl7("ONE"), MessagePriority::Normal, {});
  ASSERT_TRUE(id);
  EXPECT_GT(gate_->syncs.load(), syncs);
  syncs = gate_->syncs.load();
  auto taken = queue->dequeue();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(gate_->syncs.load(), syncs);
  EXPECT_EQ((*queue->storage()->get(*id))->state, MessageState::Processing);
  ASSERT_TRUE(queue->complete(*id));
  EXPECT_GT(gate_->syncs.load(), syncs);
  // The claim is not lost after a reopen: the completion carried it.
  queue.reset();
  queue = open_on_disk();
  EXPECT_EQ((*queue->storage()->get(*id))->state, MessageState::Completed);
}

// A claim that meets durable changes in one batch commits before them on its
// own, so its worker does not wait for their sync; a claim never rides on
// a commit that has not returned, and the durable commit carries it.
TEST_F(StorageTest, AClaimBesideDurableChangesIsReportedBeforeTheirSync) {
  auto queue = open_on_disk();
  const int syncs_before = gate_->syncs.load();
  auto due = queue->enqueue(hl7("DUE"), MessagePriority::Normal, {});
  ASSERT_TRUE(due);
  const int syncs_per_commit = gate_->syncs.load() - syncs_before;
  gate_->set_hold(true);
  std::thread first([&] { EXPECT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  // Both wait behind the held commit, so they make up the next batch.
  std::atomic<int> enqueued{0};
  queue->enqueue_async(hl7("LATER"), MessagePriority::Normal, {},
                       [&](common::Result<common::Uuid, QueueError> id) { enqueued = id ? 1 : -1; });
  std::atomic<bool> claim_reported{false};
  std::optional<common::Uuid> claimed;
  queue->dequeue_async([&](common::Result<std::optional<QueuedMessage>, QueueError> taken) {
    if (taken && *taken) claimed = (*taken)->id;
    claim_reported = true;
  });
  // Only the held commit's syncs pass.
  for (int i = 0; i < syncs_per_commit; ++i) gate_->let_one_pass();
  first.join();
  ASSERT_TRUE(testing::eventually([&] { return claim_reported.load(); }));
  ASSERT_TRUE(claimed);  // DUE or FIRST: both are committed and due
  EXPECT_EQ((*queue->storage()->get(*claimed))->state, MessageState::Processing);
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  EXPECT_EQ(enqueued.load(), 0);  // its sync is still held
  gate_->set_hold(false);
  ASSERT_TRUE(testing::eventually([&] { return enqueued.load() != 0; }));
  EXPECT_EQ(enqueued.load(), 1);
}

// Under load a shared commit goes without a sync, and a thread of its own
// makes it durable while the next batch runs: its changes are reported only
// after that sync, and no claim takes their records before it, while claims
// meanwhile go through at once.
TEST_F(StorageTest, ACommitSyncedBesideTheNextBatchIsReportedOnlyAfterItsSync) {
  auto queue = open_on_disk();
  auto& storage = *queue->storage();
  const int syncs_before = gate_->syncs.load();
  auto due = queue->enqueue(hl7("DUE"), MessagePriority::Normal, {});
  ASSERT_TRUE(due);
  const int syncs_per_commit = gate_->syncs.load() - syncs_before;
  gate_->set_hold(true);
  common::Uuid first_id;
  std::thread first([&] {
    auto id = queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {});
    ASSERT_TRUE(id);
    first_id = *id;
  });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};
  for (const char* name : {"A", "B"}) {
    queue->enqueue_async(hl7(name), MessagePriority::Normal, {},
                         [&](common::Result<common::Uuid, QueueError> id) { ++(id ? stored : failed); });
  }
  for (int i = 0; i < 5000 && storage.waiting_changes() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(storage.waiting_changes(), 2u);
  for (int i = 0; i < syncs_per_commit; ++i) gate_->let_one_pass();
  first.join();
  // The shared commit of A and B has returned; its sync is held.
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored.load() + failed.load(), 0) << "a change was reported before its sync";
  std::set<common::Uuid> claimed;
  for (int i = 0; i < 3; ++i) {
    auto taken = queue->dequeue();
    ASSERT_TRUE(taken);
    if (*taken) claimed.insert((*taken)->id);
  }
  EXPECT_EQ(claimed, (std::set<common::Uuid>{*due, first_id})) << "a claim took a record not yet durable";
  EXPECT_EQ(stored.load() + failed.load(), 0);
  gate_->set_hold(false);
  ASSERT_TRUE(testing::eventually([&] { return stored.load() + failed.load() == 2; }));
  EXPECT_EQ(stored.load(), 2);
  int later = 0;
  while (auto taken = *queue->dequeue()) {
    EXPECT_FALSE(claimed.count(taken->id));
    ++later;
  }
  EXPECT_EQ(later, 2);
}

// A commit synced beside the next batch brings the index to that commit
// once it is finished, so that a list reads its page from the snapshot the
// index describes instead of choosing the page again and again.
TEST_F(StorageTest, ACommitSyncedBesideTheNextBatchLeavesTheIndexAtItsCommit) {
  auto queue = open_on_disk();
  auto& storage = *queue->storage();
  gate_->set_hold(true);
  std::thread first([&] { ASSERT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  std::atomic<int> stored{0};
  for (const char* name : {"A", "B"}) {
    queue->enqueue_async(hl7(name), MessagePriority::Normal, {},
                         [&](common::Result<common::Uuid, QueueError> id) { stored += id ? 1 : 0; });
  }
  for (int i = 0; i < 5000 && storage.waiting_changes() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(storage.waiting_changes(), 2u);
  gate_->set_hold(false);
  first.join();
  ASSERT_TRUE(testing::eventually([&] { return stored.load() == 2; }));
  EXPECT_EQ(QueueStorageTestPeer::indexed_commit(storage), QueueStorageTestPeer::last_commit(storage));
  EXPECT_EQ(storage.list(std::nullopt, 10, 0)->messages.size(), 3u);
}

// A change that fails on its own fails alone; the rest of its batch commits.
TEST_F(StorageTest, AChangeThatFailsAloneLeavesTheRestOfItsBatchCommitted) {
  auto queue = open_on_disk();
  gate_->set_hold(true);
  std::thread first([&] { ASSERT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  std::vector<std::thread> batch;
  std::atomic<int> stored{0};
  for (int i = 0; i < 4; ++i) {
    batch.emplace_back([&, i] {
      if (queue->enqueue(hl7("B" + std::to_string(i)), MessagePriority::Normal, {})) ++stored;
    });
  }
  common::Result<void, QueueError> missing;
  batch.emplace_back([&] { missing = queue->complete(common::Uuid::v4()); });
  std::this_thread::sleep_for(50ms);
  gate_->set_hold(false);
  first.join();
  for (auto& t : batch) t.join();
  EXPECT_EQ(stored.load(), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, QueueErrorKind::NotFound);
  EXPECT_EQ(queue->storage()->count_by_state()->pending, 5u);
}

// The last holder of the queue may let go of it inside a completion, which
// runs on the committer: the storage then ends once that thread is done
// with it, and what was reported stored is there. Once for a change
// committed alone and once for two that share a commit synced apart.
TEST_F(StorageTest, TheLastHolderMayLetGoInsideACompletion) {
  std::size_t expected = 0;
  for (int held_changes : {1, 2}) {
    auto queue = open_on_disk();
    std::weak_ptr<QueueStorage> storage = queue->storage();
    std::atomic<int> stored{0};
    gate_->set_hold(true);
    if (held_changes > 1) {
      queue->enqueue_async(hl7("FIRST"), MessagePriority::Normal, {},
                           [&](common::Result<common::Uuid, QueueError> id) { stored += id ? 1 : 0; });
      ASSERT_TRUE(gate_->wait_for_waiters(1));
    }
    for (int i = 0; i < held_changes; ++i) {
      queue->enqueue_async(
          hl7("HELD" + std::to_string(i)), MessagePriority::Normal, {},
          [held = queue, &stored](common::Result<common::Uuid, QueueError> id) { stored += id ? 1 : 0; });
    }
    queue.reset();
    ASSERT_TRUE(gate_->wait_for_waiters(1));
    gate_->set_hold(false);
    const int changes = held_changes > 1 ? held_changes + 1 : held_changes;
    // The handle goes at once, the storage (and its hold of the disk) once
    // the committer has deleted it.
    EXPECT_TRUE(testing::eventually([&] {
      return stored.load() == changes && storage.expired() && disk_.use_count() == 1;
    })) << held_changes
        << " held";
    expected += static_cast<std::size_t>(changes);
  }
  auto reopened = open_on_disk();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->storage()->count_by_state()->pending, expected);
}

// A failed shared commit fails every change in it. The storage then reopens
// the database by itself: meanwhile changes fail at once, nothing is due and
// readiness fails; afterwards everything acknowledged before is still there
// and intake and delivery go on.
TEST_F(StorageTest, AFailedSharedCommitFailsAllItsChangesAndTheDatabaseReopens) {
  common::log::CaptureSink log;
  auto queue = open_on_disk();
  auto& storage = *queue->storage();
  std::vector<common::Uuid> acked;
  int syncs_per_commit = 0;
  for (int i = 0; i < 3; ++i) {
    const int before = gate_->syncs.load();
    acked.push_back(*queue->enqueue(hl7("A" + std::to_string(i)), MessagePriority::Normal, {}));
    syncs_per_commit = gate_->syncs.load() - before;
  }

  gate_->set_hold(true);
  std::thread first([&] { EXPECT_TRUE(queue->enqueue(hl7("FIRST"), MessagePriority::Normal, {})); });
  ASSERT_TRUE(gate_->wait_for_waiters(1));
  int first_sync = 0;
  {
    std::lock_guard lock(gate_->mutex);
    first_sync = gate_->started - 1;
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> batch;
  for (int i = 0; i < 6; ++i) {
    batch.emplace_back([&, i] {
      if (!queue->enqueue(hl7("F" + std::to_string(i)), MessagePriority::Normal, {})) ++failed;
    });
  }
  // All six wait behind the held commit, so they share the next one.
  for (int i = 0; i < 5000 && storage.waiting_changes() < 6; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(storage.waiting_changes(), 6u);
  {
    // The first commit goes through; the shared one behind it fails.
    std::unique_lock lock(gate_->mutex);
    gate_->fail = true;
    gate_->passes_below = first_sync + syncs_per_commit;
    gate_->hold = false;
    gate_->cv.notify_all();
  }
  first.join();
  for (auto& t : batch) t.join();
  EXPECT_EQ(failed.load(), 6);
  {
    std::unique_lock lock(gate_->mutex);
    gate_->fail = false;
    gate_->passes_below.reset();
  }
  ASSERT_TRUE(wait_available(storage));
  EXPECT_TRUE(log.contains("Queue database failed; reopening it", "zendra::queue::storage"));
  auto failure = log.find("Queue database failed; reopening it");
  ASSERT_FALSE(failure.empty());
  EXPECT_EQ(failure[0].level, common::log::Level::Error);
  EXPECT_NE(failure[0].field("next_attempt"), nullptr);
  EXPECT_TRUE(log.contains("Queue database reopened"));

  EXPECT_TRUE(storage.check_readable());
  for (const auto& id : acked) EXPECT_TRUE(*storage.get(id)) << id.to_string();
  auto later = queue->enqueue(hl7("LATER"), MessagePriority::Normal, {});
  ASSERT_TRUE(later);
  std::set<common::Uuid> delivered;
  while (auto taken = *queue->dequeue()) {
    delivered.insert(taken->id);
    ASSERT_TRUE(queue->complete(taken->id));
  }
  for (const auto& id : acked) EXPECT_TRUE(delivered.count(id)) << id.to_string();
  EXPECT_TRUE(delivered.count(*later));
}

// While the database is down: changes fail at once with "unavailable",
// workers find nothing due, readiness fails. A record a worker holds across
// the reopen is not handed out again; one whose outcome could not be stored
// goes back to Pending and is delivered again.
TEST_F(StorageTest, WhileReopeningNothingIsDueAndHeldRecordsStayWithTheirWorker) {
  auto queue = open_on_disk();
  auto& storage = *queue->storage();
  ASSERT_TRUE(queue->enqueue(hl7("ONE"), MessagePriority::Normal, {}));
  ASSERT_TRUE(queue->enqueue(hl7("TWO"), MessagePriority::Normal, {}));
  const auto held = (**queue->dequeue()).id;
  const auto lost = (**queue->dequeue()).id;

  // Reopen slowly enough to look at the storage while it is down.
  {
    std::unique_lock lock(gate_->mutex);
    gate_->fail = true;
  }
  // Its worker's outcome is not stored: the commit fails at its first write.
  disk_->fail_next(lumo::DiskOp::Write);
  auto outcome = queue->complete(lost);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(storage.available());
  auto refused = queue->enqueue(hl7("NO"), MessagePriority::Normal, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, QueueErrorKind::Unavailable);
  EXPECT_FALSE(*queue->dequeue());
  EXPECT_FALSE(storage.check_readable());
  {
    std::unique_lock lock(gate_->mutex);
    gate_->fail = false;
  }
  ASSERT_TRUE(wait_available(storage));
  // `lost` is delivered again; `held` stays with its worker.
  auto again = queue->dequeue();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, lost);
  EXPECT_FALSE(*queue->dequeue());
  ASSERT_TRUE(queue->complete(held));
  ASSERT_TRUE(queue->complete(lost));
  EXPECT_EQ(storage.count_by_state()->completed, 2u);
}

// A failure at every single operation of one commit (each write and each
// sync in turn): the change is either stored or refused, the database comes
// back by itself, and everything stored before is kept and delivered.
TEST_F(StorageTest, AFailureAtEveryStepOfACommitIsRecoveredFrom) {
  // How many backend operations one enqueue costs.
  std::uint64_t ops = 0;
  {
    auto queue = open_on_disk();
    ASSERT_TRUE(queue->enqueue(hl7("WARM"), MessagePriority::Normal, {}));
    disk_->clear_log();
    ASSERT_TRUE(queue->enqueue(hl7("COUNT"), MessagePriority::Normal, {}));
    ops = disk_->log().size();
  }
  ASSERT_GT(ops, 0u);
  for (std::uint64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    disk_ = std::make_shared<lumo::SimulatedDisk>();
    auto queue = open_on_disk();
    std::vector<common::Uuid> acked;
    for (int i = 0; i < 3; ++i)
      acked.push_back(*queue->enqueue(hl7("K" + std::to_string(i)), MessagePriority::Normal, {}));
    disk_->fail_operation(n);
    auto tried = queue->enqueue(hl7("TRIED"), MessagePriority::Normal, {});
    if (tried) acked.push_back(*tried);
    ASSERT_TRUE(wait_available(*queue->storage()));
    auto after = queue->enqueue(hl7("AFTER"), MessagePriority::Normal, {});
    ASSERT_TRUE(after) << after.error().text();
    acked.push_back(*after);
    std::set<common::Uuid> delivered;
    while (auto taken = *queue->dequeue()) {
      delivered.insert(taken->id);
      ASSERT_TRUE(queue->complete(taken->id));
    }
    for (const auto& id : acked) EXPECT_TRUE(delivered.count(id)) << id.to_string();
  }
}

// Thousands of records with random ids and known times: every page is
// newest first, and the pages together are the whole set once; the same
// while another thread changes records.
TEST_F(StorageTest, PagesAreNewestFirstAndCoverEveryRecordOnce) {
  auto queue = open_queue();
  auto& storage = *queue->storage();
  const int kRecords = std::getenv("ZENDRA_FULL") ? 20000 : 3000;
  common::SeededRandom random(5);
  std::map<common::Uuid, common::UtcTime> created;
  {
    std::vector<std::thread> writers;
    std::mutex mutex;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        common::SeededRandom mine(100 + w);
        for (int i = w; i < kRecords; i += 4) {
          QueuedMessage r;
          r.id = common::Uuid::v4(mine);
          r.content = testing::hl7_text(std::to_string(i));
          r.state = i % 3 ? MessageState::Pending : MessageState::Completed;
          // Times repeat, so the key order among equal times shows.
          r.created_at = testing::test_epoch() + std::chrono::seconds(i / 3);
          r.updated_at = r.created_at;
          ASSERT_TRUE(storage.save(r));
          std::lock_guard lock(mutex);
          created[r.id] = r.created_at;
        }
      });
    }
    for (auto& t : writers) t.join();
  }
  std::vector<std::pair<common::UtcTime, common::Uuid>> expected;
  for (const auto& [id, at] : created) expected.emplace_back(at, id);
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  auto walk = [&](std::uint64_t limit) {
    std::vector<std::pair<common::UtcTime, common::Uuid>> seen;
    for (std::uint64_t offset = 0;; offset += limit) {
      auto page = storage.list(std::nullopt, limit, offset);
      EXPECT_TRUE(page);
      if (!page) break;
      EXPECT_EQ(page->total, static_cast<std::uint64_t>(kRecords));
      for (const auto& r : page->messages) seen.emplace_back(r.created_at, r.id);
      if (page->messages.size() < limit) break;
    }
    return seen;
  };
  EXPECT_EQ(walk(50), expected);
  EXPECT_EQ(walk(7), expected);

  // A writer changing states while pages are read: the order and the set
  // stay, since creation times never change.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    common::SeededRandom mine(9);
    while (!stop) {
      auto it = created.begin();
      std::advance(it, static_cast<long>(mine.below(created.size())));
      (void)storage.update_state(it->first, mine.below(2) ? MessageState::Cancelled : MessageState::Pending);
    }
  });
  auto seen = walk(100);
  stop = true;
  changer.join();
  EXPECT_EQ(seen, expected);

  // A filtered walk has every match of that state once, newest first.
  auto pending = storage.count_by_state()->pending;
  std::uint64_t counted = 0;
  common::UtcTime last = common::UtcTime::max();
  for (std::uint64_t offset = 0;; offset += 64) {
    auto page = storage.list(MessageState::Pending, 64, offset);
    ASSERT_TRUE(page);
    for (const auto& r : page->messages) {
      EXPECT_EQ(r.state, MessageState::Pending);
      EXPECT_LE(r.created_at, last);
      last = r.created_at;
    }
    counted += page->messages.size();
    if (page->messages.size() < 64) break;
  }
  EXPECT_EQ(counted, pending);
}

// An existing empty file is made a new database, with a warning naming it.
TEST_F(StorageTest, AnEmptyFileIsCreatedAnewWithAWarning) {
  std::filesystem::create_directories(*config_.data_dir);
  const auto path = *config_.data_dir / kQueueFileName;
  std::ofstream(path).close();
  common::log::CaptureSink log;
  auto queue = open_queue();
  ASSERT_TRUE(queue);
  auto warned = log.find("Queue database file is empty; creating a new database", "zendra::queue::storage");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, common::log::Level::Warn);
  EXPECT_EQ(*warned[0].field("path"), path.string());
  EXPECT_TRUE(queue->enqueue(hl7("NEW"), MessagePriority::Normal, {}));
  queue.reset();
  log.clear();
  queue = open_queue();
  EXPECT_FALSE(log.contains("Queue database file is empty; creating a new database"));
  EXPECT_EQ(queue->storage()->count_by_state()->pending, 1u);
}

}  // namespace
}  // namespace zendra

namespace zendra {
namespace {

// A cleanly closed file with one flipped bit in the text of a stored record:
// the page holding it fails its checksum, its records are never read or
// delivered and the damage is reported; every other record is served.
class FlippedBitTest : public StorageTest, public ::testing::WithParamInterface<double> {};

TEST_P(FlippedBitTest, HidesOnlyTheDamagedPageAndDeliversNothingCorrupt) {
  const int kRecords = 2000;
  std::map<common::Uuid, std::string> contents;
  std::filesystem::create_directories(*config_.data_dir);
  const auto path = *config_.data_dir / kQueueFileName;
  {
    auto db = lumo::DatabaseHandle::open_file(path);
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(lumo::TableSpec::text_to_bytes(kMessagesTable));
      ASSERT_TRUE(table);
      common::SeededRandom random(3);
      for (int i = 0; i < kRecords; ++i) {
        QueuedMessage r;
        r.id = common::Uuid::v4(random);
        r.content = testing::hl7_text("FLIP" + std::to_string(10000 + i));
        r.max_attempts = 10;
        r.created_at = r.updated_at = testing::test_epoch() + std::chrono::seconds(i);
        auto bytes = r.to_stored_bytes();
        ASSERT_TRUE(table->insert(r.key(), lumo::ByteView(bytes)));
        contents[r.id] = r.content;
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  // Flip one bit of one record's text wherever the file holds it: the
  // record at the given share of the key order (first, middle, last leaf).
  auto victim = contents.begin();
  std::advance(victim, static_cast<long>(GetParam() * (kRecords - 1)));
  const std::string marker = victim->second.substr(victim->second.find("FLIP"), 9);
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string needle = marker + "|";
  std::size_t flipped = 0;
  for (auto at = file.find(needle); at != std::string::npos; at = file.find(needle, at + 1)) {
    file[at + 4] ^= 0x01;
    ++flipped;
  }
  ASSERT_GT(flipped, 0u);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  common::log::CaptureSink log;
  auto queue = open_queue();
  ASSERT_TRUE(queue);
  auto reported = log.find("Stored message does not decode", "zendra::queue::storage");
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0].level, common::log::Level::Error);
  auto pending = queue->storage()->count_by_state()->pending;
  EXPECT_LT(pending, static_cast<std::uint64_t>(kRecords));
  EXPECT_GT(pending, static_cast<std::uint64_t>(kRecords) * 9 / 10);

  std::size_t delivered = 0;
  while (auto taken = *queue->dequeue()) {
    EXPECT_EQ(taken->content, contents.at(taken->id));
    EXPECT_NE(taken->id, victim->first);
    ASSERT_TRUE(queue->complete(taken->id));
    ++delivered;
  }
  EXPECT_EQ(delivered, pending);
  auto page = queue->storage()->list(std::nullopt, ~0ull, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages.size(), pending);
  // The damaged record's own look-up fails rather than serving its bytes.
  EXPECT_FALSE(queue->storage()->get(victim->first));
  // Still damaged after a restart, and still only that page.
  queue.reset();
  queue = open_queue();
  EXPECT_EQ(queue->storage()->count_by_state()->completed, pending);
}

INSTANTIATE_TEST_SUITE_P(Leaves, FlippedBitTest, ::testing::Values(0.0, 0.5, 1.0));

}  // namespace
}  // namespace zendra
