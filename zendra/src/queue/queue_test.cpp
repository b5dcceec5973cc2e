/*
 * Tests the queue against real queue files in the fixture's folder, with a clock that moves only
 * when a test moves it, so due times and update times can be checked exactly. Tests act through
 * MessageQueue, look at the result through its storage, and save records directly where they need
 * a chosen id, state or creation time. A file can be held by one queue at a time, so a test that
 * reopens it must first destroy the queue it has. The last test compares the storage's choices,
 * counts and lists with a plain model under random operations.
 */
#include "zendra/queue/queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "lumo/db.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra {
namespace {

using namespace std::chrono_literals;
using testing::get_ok;
using testing::hl7;
using testing::QueueFixture;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the special bits, so an expected 0700 also rules out setuid, setgid and
// sticky.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Builds a record for a direct save, bypassing enqueue, which would pick the id, state and
// creation time itself.
QueuedMessage record_with(common::Uuid id, MessageState state, MessagePriority priority, common::UtcTime created) {
  QueuedMessage r;
  r.id = id;
  r.content = testing::hl7_text(id.to_string().substr(0, 8));
  r.state = state;
  r.max_attempts = 10;
  r.priority = priority;
  r.source = MessageSource{SourceType::Tcp, "127.0.0.1:5000"};
  r.created_at = created;
  r.updated_at = created;
  return r;
}

// The text must be a valid UUID, since the parse result is dereferenced unchecked.
common::Uuid uuid_of(const char* text) { return *common::Uuid::parse(text); }

class QueueTest : public QueueFixture {};

// The inner block ends the first queue, which frees the file for the second open; what is read
// after it can only have come from disk.
TEST_F(QueueTest, NewFileIsEmptyPrivateAndKeepsRecordsAcrossOpens) {
  common::Uuid id;
  {
    auto queue = open_queue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(mode_of(*config_.data_dir), 0700u);
    EXPECT_EQ(mode_of(*config_.data_dir / "queue.lumo"), 0600u);
    // Looking up an unknown id succeeds with an empty optional; it is the changes that report
    // NotFound.
    EXPECT_FALSE(queue->storage()->get(common::Uuid::v4())->has_value());
    EXPECT_EQ(*queue->storage()->count_by_state(), QueueStats{});

    // A second open of a held file is refused with the engine's text.
    auto second = MessageQueue::create(config_, 10);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");

    id = *queue->enqueue(hl7("C1"), MessagePriority::High, MessageSource{SourceType::File, "file:/x.hl7"});
  }
  auto queue = open_queue();
  auto r = get_ok(*queue, id);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.priority, MessagePriority::High);
  EXPECT_EQ(r.content, testing::hl7_text("C1"));
  EXPECT_EQ(r.source.details, "file:/x.hl7");
  EXPECT_EQ(r.max_attempts, 10u);
  // The clock has not moved since the fixture started, so the creation time is exactly the epoch.
  EXPECT_EQ(r.created_at, testing::test_epoch());
  EXPECT_EQ(queue->storage()->count_by_state()->pending, 1u);
}

// With no data folder set, the queue goes into a zendra folder under TMPDIR, which here points
// into the fixture's own folder.
TEST_F(QueueTest, TemporaryFolderFallbackIsPrivateAndRefusesAPlantedLink) {
  platform::testing::ScopedEnv tmp("TMPDIR", dir_.path().string());
  config_.data_dir.reset();
  {
    auto queue = open_queue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->storage()->path(), dir_.path() / "zendra" / "queue.lumo");
    EXPECT_EQ(mode_of(dir_.path() / "zendra"), 0700u);
  }
  // The real folder is replaced by a link of the same name to another folder, so the next open
  // finds the expected path but not a true directory.
  std::filesystem::remove_all(dir_.path() / "zendra");
  std::filesystem::create_directory(dir_.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "zendra");
  auto refused = MessageQueue::create(config_, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, QueueErrorKind::Io);
  // The refusal has to come before anything is created through the link.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere" / "queue.lumo"));
}

// Eleven records cover all six states; only the Pending ones and the Retrying one whose time has
// come may be handed out.
TEST_F(QueueTest, DequeueTakesHighestPriorityThenOldestThenKeyOrder) {
  auto queue = open_queue();
  auto t0 = testing::test_epoch();
  auto& storage = *queue->storage();
  // Saved in an order unrelated to the expected one.
  std::vector<QueuedMessage> records = {
      record_with(uuid_of("00000000-0000-4000-8000-000000000005"), MessageState::Pending, MessagePriority::Normal,
                  t0 + 1s),
      record_with(uuid_of("00000000-0000-4000-8000-000000000004"), MessageState::Pending, MessagePriority::Low, t0),
      record_with(uuid_of("00000000-0000-4000-8000-000000000003"), MessageState::Pending, MessagePriority::Normal, t0),
      record_with(uuid_of("00000000-0000-4000-8000-000000000002"), MessageState::Pending, MessagePriority::Critical,
                  t0 + 9s),
      record_with(uuid_of("00000000-0000-4000-8000-000000000001"), MessageState::Pending, MessagePriority::Normal,
                  t0 + 1s),
      record_with(uuid_of("00000000-0000-4000-8000-000000000006"), MessageState::Completed, MessagePriority::Critical,
                  t0),
      record_with(uuid_of("00000000-0000-4000-8000-000000000007"), MessageState::Failed, MessagePriority::Critical, t0),
      record_with(uuid_of("00000000-0000-4000-8000-000000000008"), MessageState::Cancelled, MessagePriority::Critical,
                  t0),
      record_with(uuid_of("00000000-0000-4000-8000-000000000009"), MessageState::Processing, MessagePriority::Critical,
                  t0),
  };
  // The oldest record of all and of High priority, yet it must wait until its retry time, 30
  // seconds after the epoch.
  auto retrying = record_with(uuid_of("00000000-0000-4000-8000-00000000000a"), MessageState::Retrying,
                              MessagePriority::High, t0 - 1h);
  retrying.next_retry = t0 + 30s;
  records.push_back(retrying);
  auto no_time = record_with(uuid_of("00000000-0000-4000-8000-00000000000b"), MessageState::Retrying,
                             MessagePriority::Critical, t0);
  records.push_back(no_time);  // Retrying without a retry time is never due
  for (const auto& r : records) ASSERT_TRUE(storage.save(r));

  // Takes one record and names it by the last two characters of its 36-character id, or "none"
  // when nothing is due.
  auto next = [&] {
    auto r = queue->dequeue();
    EXPECT_TRUE(r.has_value());
    return r && *r ? (*r)->id.to_string().substr(34) : std::string("none");
  };
  EXPECT_EQ(next(), "02");  // Critical
  EXPECT_EQ(next(), "03");  // Normal, earliest
  EXPECT_EQ(next(), "01");  // Normal, same time as 05, first in key order
  // Moves the clock to exactly the retry time, so this also checks that a record is due at that
  // moment and not only after it.
  clock_->advance(30s);     // the retry time has come: High beats the rest
  EXPECT_EQ(next(), "0a");
  EXPECT_EQ(next(), "05");
  EXPECT_EQ(next(), "04");
  EXPECT_EQ(next(), "none");

  auto taken = get_ok(*queue, uuid_of("00000000-0000-4000-8000-00000000000a"));
  EXPECT_EQ(taken.state, MessageState::Processing);
  // Claiming stamps the update time with the clock's current reading.
  EXPECT_EQ(taken.updated_at, t0 + 30s);
  EXPECT_EQ(taken.next_retry, t0 + 30s);  // attempts, retry time and error stay
  auto stats = *storage.count_by_state();
  // Seven are Processing: the six just taken and the one saved in that state. The one still
  // Retrying is the record with no retry time.
  EXPECT_EQ(stats, (QueueStats{0, 7, 1, 1, 1, 1}));
}

// Fails one record ten times under a limit of ten: nine failures schedule a retry, and the tenth
// is final.
TEST_F(QueueTest, FailuresBackOffWithinTheTableThenFailForGood) {
  common::log::CaptureSink sink;
  auto queue = open_queue(10);
  auto id = *queue->enqueue(hl7("R1"), MessagePriority::Normal, MessageSource{SourceType::Tcp, "10.0.0.1:1"});
  // Lowest and highest allowed delay in seconds, both inclusive, for attempts 1 to 9. The bounds
  // roughly double up to the seventh attempt, then stay at 810 to 990.
  const std::pair<int, int> range[] = {{13, 16},   {27, 33},   {54, 66},   {108, 132}, {216, 264},
                                       {432, 528}, {810, 990}, {810, 990}, {810, 990}};
  for (std::uint32_t attempt = 1; attempt <= 9; ++attempt) {
    auto taken = queue->dequeue();
    ASSERT_TRUE(taken && *taken) << attempt;
    ASSERT_TRUE(queue->fail(id, "Sink 0 failed: HTTP 500 Internal Server Error from webhook: oops"));
    auto r = get_ok(*queue, id);
    EXPECT_EQ(r.state, MessageState::Retrying);
    EXPECT_EQ(r.attempts, attempt);
    EXPECT_EQ(r.last_error, "Sink 0 failed: HTTP 500 Internal Server Error from webhook: oops");
    ASSERT_TRUE(r.next_retry);
    // The clock has not moved since the failure, so this difference is the whole delay that was
    // chosen.
    auto delay = std::chrono::duration_cast<std::chrono::seconds>(*r.next_retry - clock_->now_utc()).count();
    EXPECT_GE(delay, range[attempt - 1].first) << attempt;
    EXPECT_LE(delay, range[attempt - 1].second) << attempt;
    // Not due a second early, due on time.
    clock_->set(*r.next_retry - 1s);
    EXPECT_FALSE(queue->dequeue()->has_value());
    // Leaves the clock at the retry time, so that the dequeue at the top of the next round finds
    // the record due.
    clock_->set(*r.next_retry);
  }
  // One line for each of the nine retries; the final failure is logged with a different message.
  auto scheduled = sink.find("Message scheduled for retry", "zendra::queue");
  ASSERT_EQ(scheduled.size(), 9u);
  EXPECT_EQ(*scheduled[0].field("attempt"), "1");
  EXPECT_EQ(*scheduled[0].field("max_attempts"), "10");
  EXPECT_EQ(*scheduled[0].field("message_id"), id.to_string());

  // The tenth claim and failure bring attempts up to the limit, so the record turns Failed and
  // loses its retry time.
  ASSERT_TRUE(queue->dequeue()->has_value());
  ASSERT_TRUE(queue->fail(id, "last"));
  auto r = get_ok(*queue, id);
  EXPECT_EQ(r.state, MessageState::Failed);
  EXPECT_EQ(r.attempts, 10u);
  EXPECT_FALSE(r.next_retry);
  EXPECT_EQ(r.last_error, "last");
  EXPECT_TRUE(sink.contains("Message permanently failed", "zendra::queue"));
  EXPECT_FALSE(queue->dequeue()->has_value());

  // A manual retry makes it deliverable again from scratch.
  ASSERT_TRUE(queue->retry(id));
  r = get_ok(*queue, id);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.attempts, 0u);
  EXPECT_FALSE(r.last_error);
  EXPECT_FALSE(r.next_retry);
  EXPECT_TRUE(queue->dequeue()->has_value());
}

TEST_F(QueueTest, AttemptLimitOfOneOrZeroFailsAtTheFirstFailure) {
  // The queue is destroyed at the end of each round, which lets the next round open the same file
  // with another limit.
  for (std::uint32_t limit : {1u, 0u}) {
    auto queue = open_queue(limit);
    auto id = *queue->enqueue(hl7("L"), MessagePriority::Normal, {});
    // No dequeue came first: a failure is recorded whether or not the record was claimed.
    ASSERT_TRUE(queue->fail(id, "boom"));
    EXPECT_EQ(get_ok(*queue, id).state, MessageState::Failed) << limit;
  }
}

// Each change must report the missing id in its error text, and none may create a record for it.
TEST_F(QueueTest, UnknownIdsAreNotFoundForEveryChange) {
  auto queue = open_queue();
  auto id = uuid_of("0c7a3f1e-2b4d-4e5f-8a9b-0c1d2e3f4a5b");
  const std::string expected = "Message 0c7a3f1e-2b4d-4e5f-8a9b-0c1d2e3f4a5b not found";
  EXPECT_EQ(queue->complete(id).error().text(), expected);
  EXPECT_EQ(queue->fail(id, "x").error().text(), expected);
  EXPECT_EQ(queue->retry(id).error().text(), expected);
  EXPECT_EQ(queue->cancel(id).error().text(), expected);
  EXPECT_EQ(queue->storage()->update_state(id, MessageState::Failed).error().kind, QueueErrorKind::NotFound);
  // All counts are still zero, so the refused changes left nothing behind.
  EXPECT_EQ(*queue->storage()->count_by_state(), QueueStats{});
}

// The cancel is accepted while the record is Processing, and the later complete replaces it,
// because the message really was delivered.
TEST_F(QueueTest, AWorkersOutcomeLandsOverACancelMadeDuringDelivery) {
  auto queue = open_queue();
  auto a = *queue->enqueue(hl7("A"), MessagePriority::Normal, {});
  ASSERT_TRUE(queue->dequeue()->has_value());
  ASSERT_TRUE(queue->cancel(a));
  EXPECT_EQ(get_ok(*queue, a).state, MessageState::Cancelled);
  ASSERT_TRUE(queue->complete(a));
  EXPECT_EQ(get_ok(*queue, a).state, MessageState::Completed);
}

// Ending the block with the record still Processing stands for a run that stopped before reporting
// an outcome.
TEST_F(QueueTest, ProcessingRecordsAreDeliverableAgainAfterARestart) {
  common::Uuid id;
  {
    auto queue = open_queue();
    id = *queue->enqueue(hl7("P"), MessagePriority::Normal, {});
    ASSERT_TRUE(queue->dequeue()->has_value());
    EXPECT_EQ(get_ok(*queue, id).state, MessageState::Processing);
  }
  // Time must pass between the runs, or the update time could not show that the open rewrote the
  // record.
  clock_->advance(1min);
  // In place before the open, because the line it looks for is logged while the queue is being
  // created.
  common::log::CaptureSink sink;
  auto queue = open_queue();
  auto r = get_ok(*queue, id);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.updated_at, testing::test_epoch() + 1min);
  EXPECT_EQ(queue->storage()->count_by_state()->processing, 0u);
  EXPECT_EQ(*sink.find("Returned interrupted deliveries to Pending")[0].field("count"), "1");
  auto again = queue->dequeue();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, id);
}

// The records of deliveries a stop abandoned go back to Pending as the
// open returns them: attempts, last error and retry time kept, the claim
// ended, and a change made during the delivery (a cancel) left alone.
TEST_F(QueueTest, AbandonedDeliveriesReturnToPendingInOneWrite) {
  // Three different priorities fix the order of the claims below: High, then Normal, with the Low
  // record left unclaimed.
  auto queue = open_queue();
  auto retried = *queue->enqueue(hl7("R"), MessagePriority::High, {});
  auto cancelled = *queue->enqueue(hl7("C"), MessagePriority::Normal, {});
  auto left = *queue->enqueue(hl7("L"), MessagePriority::Low, {});
  // One failed attempt before, then claimed again once due.
  ASSERT_EQ((*queue->dequeue())->id, retried);
  ASSERT_TRUE(queue->fail(retried, "Sink 0 failed: earlier"));
  // An hour is far beyond the first retry delay, which is at most 16 seconds by the bounds tested
  // above.
  clock_->advance(1h);
  ASSERT_EQ((*queue->dequeue())->id, retried);
  // Read after the second claim, so it holds the state, attempts, error and retry time that the
  // return starts from.
  const auto before = get_ok(*queue, retried);
  ASSERT_EQ((*queue->dequeue())->id, cancelled);
  ASSERT_TRUE(queue->cancel(cancelled));
  // One second sets the time of the return apart from that of the claim; the updated_at check
  // below relies on it.
  clock_->advance(1s);

  common::log::CaptureSink sink;
  // The completion may run on another thread, so the test waits on a future for its result.
  std::promise<common::Result<std::size_t, QueueError>> done;
  // One id is still Processing, one was cancelled and one does not exist. Only the first is
  // counted, and the unknown id is not an error.
  queue->return_abandoned_async({retried, cancelled, common::Uuid::v4()},
                                [&done](common::Result<std::size_t, QueueError> r) { done.set_value(std::move(r)); });
  auto returned = done.get_future().get();
  ASSERT_TRUE(returned) << returned.error().text();
  EXPECT_EQ(*returned, 1u);
  EXPECT_EQ(*sink.find("Returned interrupted deliveries to Pending")[0].field("count"), "1");

  auto r = get_ok(*queue, retried);
  EXPECT_EQ(r.state, MessageState::Pending);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.last_error, before.last_error);
  EXPECT_EQ(r.next_retry, before.next_retry);
  EXPECT_EQ(r.updated_at, before.updated_at + 1s);
  EXPECT_EQ(r.content, before.content);
  EXPECT_EQ(get_ok(*queue, cancelled).state, MessageState::Cancelled);
  // Never claimed and not among the ids, so it must be untouched.
  EXPECT_EQ(get_ok(*queue, left).state, MessageState::Pending);
  EXPECT_EQ(queue->storage()->count_by_state()->processing, 0u);
  // The claim has ended: the record is handed out again, before the older
  // record of lower priority.
  ASSERT_EQ((*queue->dequeue())->id, retried);
  (void)queue->complete(retried);
  // Frees the file for the open below. The complete before it matters too, as a record left
  // Processing would be returned and logged.
  queue.reset();

  // Nothing was left for the next open to return.
  common::log::CaptureSink reopened;
  queue = open_queue();
  EXPECT_TRUE(reopened.find("Returned interrupted deliveries to Pending").empty());
}

// Concurrent changes of one record read and write it in one transaction, so
// none of them is lost: every failure is counted.
TEST_F(QueueTest, ConcurrentChangesOfOneRecordAreNeverLost) {
  // The limit is far above the number of failures made here, so the record stays Retrying
  // throughout.
  auto queue = open_queue(1000000);
  auto id = *queue->enqueue(hl7("X"), MessagePriority::Normal, {});
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The threads fail the record without claiming it, so nothing but the storage keeps their
      // changes apart.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue->fail(id, "e"));
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with 15 failures each must give 90; a lost update would leave fewer.
  EXPECT_EQ(get_ok(*queue, id).attempts, static_cast<std::uint32_t>(kThreads * kEach));
}

// Four threads drain 60 records together; each record must turn up exactly once.
TEST_F(QueueTest, ConcurrentDequeuesHandEachRecordToOneCaller) {
  auto queue = open_queue();
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(queue->enqueue(hl7(std::to_string(i)), MessagePriority::Normal, {}));
  std::mutex mutex;
  std::vector<std::string> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto r = queue->dequeue();
        ASSERT_TRUE(r.has_value());
        // Nothing is added once the threads run, so an empty result means the queue is drained and
        // the thread can stop.
        if (!*r) return;
        // Guards only the shared list. The dequeue is outside the lock, so that claims really do
        // overlap.
        std::lock_guard lock(mutex);
        taken.push_back((*r)->key());
      }
    });
  }
  for (auto& t : threads) t.join();
  // std::unique finds only equal neighbours, so the keys must be sorted first.
  std::sort(taken.begin(), taken.end());
  // Returning the end means no key came twice. std::unique does not shrink the vector, so the size
  // check below still sees every key taken.
  EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kRecords));
}

TEST_F(QueueTest, ListPagesAreNewestFirstAcrossTheWholeTable) {
  auto queue = open_queue();
  auto& storage = *queue->storage();
  auto t0 = testing::test_epoch();
  // Key order 1..6; creation times: 4 newest, then 1, then 2 and 6 at the
  // same moment (key order among them), then 3, then 5.
  const int seconds_of[] = {0, 50, 40, 30, 60, 20, 40};
  // Index 0 of the seconds is unused, so that the index matches the id's last digit. Odd ids are
  // Pending, even ones Completed.
  for (int i = 1; i <= 6; ++i) {
    auto id = uuid_of(("00000000-0000-4000-8000-00000000000" + std::to_string(i)).c_str());
    auto state = i % 2 ? MessageState::Pending : MessageState::Completed;
    ASSERT_TRUE(
        storage.save(record_with(id, state, MessagePriority::Normal, t0 + std::chrono::seconds(seconds_of[i]))));
  }
  // Writes a page as the last digits of its keys, so an expected order fits in a short string.
  auto tail = [](const std::vector<QueuedMessage>& page) {
    std::string out;
    for (const auto& r : page) out += r.key().back();
    return out;
  };
  // The full order is 412635. A limit of 2 at offset 2 therefore gives 26, and the Pending filter
  // keeps 1, 3 and 5 in that order. The total counts the records that match the filter, whatever
  // the limit and offset.
  struct Case {
    std::optional<MessageState> filter;
    std::uint64_t limit, offset;
    std::string expected;
    std::uint64_t total;
  } cases[] = {
      {std::nullopt, 100, 0, "412635", 6},
      {std::nullopt, 2, 0, "41", 6},
      {std::nullopt, 2, 2, "26", 6},
      {std::nullopt, 3, 4, "35", 6},
      {MessageState::Pending, 100, 0, "135", 3},
      {MessageState::Pending, 1, 1, "3", 3},
      {MessageState::Completed, 2, 1, "26", 3},
      {MessageState::Failed, 100, 0, "", 0},
      {std::nullopt, 0, 0, "", 6},
      {std::nullopt, 10, 6, "", 6},
      {std::nullopt, ~0ull, ~0ull, "", 6},
  };
  // The last case uses the largest limit and offset, whose sum does not fit in 64 bits; the page
  // must still come out empty with the right total.
  for (const auto& c : cases) {
    auto page = storage.list(c.filter, c.limit, c.offset);
    ASSERT_TRUE(page);
    EXPECT_EQ(tail(page->messages), c.expected) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->total, c.total) << c.limit << "/" << c.offset;
  }
}

// A value that does not decode stays in place, is never handed out, counts
// in no state and is left out of the list (each reported, not failed); its
// own look-up fails; every other record is still delivered.
TEST_F(QueueTest, ADamagedRecordDoesNotStopDelivery) {
  common::Uuid good;
  // This key sorts ahead of practically any random id, so a walk in key order meets the damaged
  // value before the good record.
  const std::string bad = "00000000-0000-4000-8000-000000000000";
  {
    auto queue = open_queue();
    good = *queue->enqueue(hl7("G"), MessagePriority::Normal, {});
  }
  {
    // Writes through the database directly, as the queue would only store records that decode. The
    // block above has ended, so the file is free to open.
    auto db = lumo::DatabaseHandle::open_file(*config_.data_dir / "queue.lumo");
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      // The inner block ends the table's life before the transaction is committed.
      auto table = txn->open_table(lumo::TableSpec::text_to_bytes("messages"));
      ASSERT_TRUE(table);
      const std::uint8_t junk[] = {16, 0, 0};
      ASSERT_TRUE(table->insert(bad, lumo::ByteView(junk)));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto queue = open_queue();
  auto taken = queue->dequeue();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->id, good);
  EXPECT_FALSE(queue->dequeue()->has_value());
  // Only the good record is counted, as Processing after its dequeue.
  EXPECT_EQ(*queue->storage()->count_by_state(), (QueueStats{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(queue->storage()->get(uuid_of(bad.c_str())).error().kind, QueueErrorKind::Decode);
  auto page = queue->storage()->list(std::nullopt, 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->messages[0].id, good);
  EXPECT_EQ(page->total, 1u);
}

// Random operations: the index's choices, counts and pages must match what
// the table itself says (every record read by its id), across reopens.
TEST_F(QueueTest, IndexAgreesWithTheTableUnderRandomOperations) {
  // Setting ZENDRA_FULL to any value selects the long run.
  const int steps = std::getenv("ZENDRA_FULL") ? 20000 : 600;
  // The fixed seed makes every run choose the same operations, so a failing step can be repeated.
  common::SeededRandom random(42);
  // With a limit of 3, random failures soon bring some records to Failed as well as Retrying.
  auto queue = open_queue(3);
  std::vector<common::Uuid> ids;
  auto read_all = [&] {
    std::vector<QueuedMessage> all;
    for (const auto& id : ids) all.push_back(get_ok(*queue, id));
    return all;
  };
  for (int step = 0; step < steps; ++step) {
    // Needs at least one id, which the switch below ensures by forcing an enqueue while the list
    // is empty.
    auto pick = [&] { return ids[random.below(ids.size())]; };
    switch (ids.empty() ? 0 : random.below(8)) {
      case 0:
      case 1: {
        auto priority = static_cast<MessagePriority>(random.below(4));
        auto id = queue->enqueue(hl7("S" + std::to_string(step)), priority, {});
        ASSERT_TRUE(id) << id.error().text();
        ids.push_back(*id);
        break;
      }
      case 2: {
        // Expected: the best due record of the whole table.
        auto all = read_all();
        // Sorted by key, so that the strict comparisons below keep the first key when two records
        // tie on priority and creation time.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        auto now = clock_->now_utc();
        const QueuedMessage* best = nullptr;
        for (const auto& r : all) {
          bool due = r.state == MessageState::Pending ||
                     (r.state == MessageState::Retrying && r.next_retry && *r.next_retry <= now);
          // A candidate replaces the best only if it has higher priority, or the same priority and
          // an earlier creation time. On a full tie the earlier one in key order stays.
          if (due && (!best || r.priority > best->priority ||
                      (r.priority == best->priority && r.created_at < best->created_at)))
            best = &r;
        }
        auto got = queue->dequeue();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->has_value(), best != nullptr) << step;
        if (best) {
          ASSERT_EQ((*got)->id, best->id) << step;
        }
        break;
      }
      // These four changes pick any record in any state, claimed or not, and must succeed on all
      // of them.
      case 3: ASSERT_TRUE(queue->complete(pick())); break;
      case 4: ASSERT_TRUE(queue->fail(pick(), "f")); break;
      case 5: ASSERT_TRUE(queue->retry(pick())); break;
      case 6: ASSERT_TRUE(queue->cancel(pick())); break;
      case 7:
        // Up to 199 seconds, so some retries fall due and others keep waiting.
        clock_->advance(std::chrono::seconds(random.below(200)));
        if (random.below(40) == 0) {
          // Must come before the new open: the assignment alone would open the file while the old
          // queue still held it.
          queue.reset();
          // A fresh seed, or the new ids would repeat the first run's.
          queue = open_queue(3, static_cast<std::uint64_t>(step));
        }
        break;
    }
    if (step % 25 == 0) {
      // Counts from the records themselves; a state that does not occur reads as zero below.
      std::map<MessageState, std::uint64_t> walked;
      auto all = read_all();
      for (const auto& r : all) ++walked[r.state];
      // The list is every record, newest first, then in key order.
      std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      // Being stable, this second sort keeps the key order of the first among records created at
      // the same moment.
      std::stable_sort(all.begin(), all.end(),
                       [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
      auto listed = queue->storage()->list(std::nullopt, ~0ull, 0);
      ASSERT_TRUE(listed);
      // Compares whole records, so a listed record with any outdated field fails too.
      ASSERT_EQ(listed->messages, all) << step;
      auto stats = *queue->storage()->count_by_state();
      ASSERT_EQ(stats, (QueueStats{walked[MessageState::Pending], walked[MessageState::Processing],
                                   walked[MessageState::Retrying], walked[MessageState::Completed],
                                   walked[MessageState::Failed], walked[MessageState::Cancelled]}))
          << step;
    }
  }
}

}  // namespace
}  // namespace zendra
