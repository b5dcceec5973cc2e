// The HTTP API over the real queue and storage engine, through a loopback
// socket: paging and counts over a seeded table, a damaged stored value,
// and the two actions as the stored records show them.
#include "zendra/api/queue_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "list_oracle_test.hpp"
#include "lumo/db.hpp"
#include "platform/dirs.hpp"
#include "raw_client_test.hpp"
#include "zendra/api/api.hpp"
#include "zendra/memory.hpp"
#include "zendra/testing/gated_disk.hpp"
#include "zendra/testing/http_client.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra::api {
namespace {

using testing::Client;
using testing::request;
using json = nlohmann::json;

class QueueApiTest : public zendra::testing::QueueFixture {
 protected:
  // Stores `records` with the engine alone, in one transaction, before any
  // queue opens the file: a fast seed, and the only way to store bytes that
  // are not a record.
  void seed(const std::vector<QueuedMessage>& records,
            const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& raw = {}) {
    ASSERT_TRUE(platform::create_private_dirs(*config_.data_dir));
    auto db = lumo::DatabaseHandle::open_file(*config_.data_dir / kQueueFileName);
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(lumo::TableSpec::text_to_bytes(kMessagesTable));
      ASSERT_TRUE(table);
      for (const auto& r : records) {
        auto bytes = r.to_stored_bytes();
        ASSERT_TRUE(table->insert(r.key(), lumo::ByteView(bytes)));
      }
      for (const auto& [key, bytes] : raw) ASSERT_TRUE(table->insert(key, lumo::ByteView(bytes)));
    }
    ASSERT_TRUE(txn->commit());
  }

  void start(std::uint32_t max_attempts = 10) {
    queue_ = open_queue(max_attempts);
    ASSERT_TRUE(queue_);
    serve();
  }

  // The queue over a simulated disk that is locked as the database file is,
  // opened again over it after a failure with a short pause.
  void start_on_disk() {
    MessageQueue::Options options{clock_, std::make_shared<common::SeededRandom>(7), {}};
    options.storage.open_database = zendra::testing::locked_gated_open(disk_, gate_);
    options.storage.min_reopen_delay = std::chrono::milliseconds(5);
    options.storage.max_reopen_delay = std::chrono::milliseconds(40);
    auto queue = MessageQueue::create(config_, 10, options);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    queue_ = std::move(queue).value();
    serve();
  }

  void serve() {
    ApiServerOptions options = options_;
    options.port = 0;
    options.memory = memory_;
    auto bound = ApiServer::bind(rt_.executor(), options, make_queue_service(queue_));
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    server_ = *bound;
    finished_ = boost::asio::co_spawn(rt_.context(), server_->run(stop_), boost::asio::use_future);
  }

  void TearDown() override {
    if (finished_.valid()) {
      stop_.fire();
      EXPECT_EQ(finished_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }

  QueuedMessage record(std::uint32_t n, MessageState state) {
    QueuedMessage m;
    m.id = common::Uuid::v4(random_);
    m.content = zendra::testing::hl7_text("C" + std::to_string(n));
    m.state = state;
    m.max_attempts = 10;
    m.source = {SourceType::Tcp, "127.0.0.1:40000"};
    // Creation times follow the seed order, which bears no relation to the
    // key order of the random ids.
    m.created_at = zendra::testing::test_epoch() + std::chrono::seconds(n);
    m.updated_at = m.created_at;
    return m;
  }

  QueuedMessage stored(const common::Uuid& id) {
    auto found = queue_->storage()->get(id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : QueuedMessage{};
  }

  std::uint16_t port() const { return server_->local_port(); }

  // A record of about `size` bytes of HL7 text: segments of base64-like
  // text, as an embedded document is sent.
  QueuedMessage large_record(std::uint32_t n, MessageState state, std::size_t size) {
    auto m = record(n, state);
    m.content.reserve(size + 64);
    for (std::size_t at = 0; m.content.size() < size; ++at)
      m.content += "\rOBX|" + std::to_string(at) + "|ED|PDF^Base64||" + std::string(200, 'Q');
    return m;
  }

  ApiServerOptions options_;
  std::shared_ptr<lumo::SimulatedDisk> disk_ = std::make_shared<lumo::SimulatedDisk>();
  std::shared_ptr<zendra::testing::SyncGate> gate_ = std::make_shared<zendra::testing::SyncGate>();
  common::SeededRandom random_{1234};
  std::shared_ptr<MessageMemory> memory_ = std::make_shared<MessageMemory>(std::size_t{64} << 20);
  runtime::Runtime rt_{runtime::Runtime::Options{4, 4}};
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<ApiServer> server_;
  runtime::StopSignal stop_;
  std::future<void> finished_;
};

TEST_F(QueueApiTest, PagesOverAFilterAreDisjointCoverEveryMatchAndCountsAgree) {
  constexpr MessageState kCycle[] = {MessageState::Cancelled, MessageState::Pending, MessageState::Completed,
                                     MessageState::Failed};
  std::vector<QueuedMessage> records;
  std::vector<std::string> cancelled;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    records.push_back(record(n, kCycle[n % 4]));
    if (records.back().state == MessageState::Cancelled) cancelled.push_back(records.back().key());
  }
  seed(records);
  start();
  // The matches newest first: the reverse of the seed order.
  std::reverse(cancelled.begin(), cancelled.end());
  ASSERT_EQ(cancelled.size(), 250u);

  Client client(port());
  std::vector<std::string> seen;
  for (std::uint64_t offset = 0; offset <= 300; offset += 100) {
    SCOPED_TRACE(offset);
    auto res =
        client.exchange(request("GET", "/api/messages?state=cancelled&limit=100&offset=" + std::to_string(offset)));
    ASSERT_EQ(res.result_int(), 200u);
    auto body = json::parse(res.body());
    EXPECT_EQ(body["total"], 250);
    EXPECT_EQ(body["limit"], 100);
    EXPECT_EQ(body["offset"], offset);
    std::vector<std::string> page, times;
    for (const auto& m : body["messages"]) {
      EXPECT_EQ(m["state"], "Cancelled");
      page.push_back(m["id"]);
      times.push_back(m["created_at"]);
    }
    // Newest first (the times share one length, so text order is time order).
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
    // The page is the next stretch of matches, newest first.
    auto from = std::min<std::size_t>(offset, cancelled.size());
    auto to = std::min<std::size_t>(offset + 100, cancelled.size());
    EXPECT_EQ(page, std::vector<std::string>(cancelled.begin() + from, cancelled.begin() + to));
    seen.insert(seen.end(), page.begin(), page.end());
  }
  EXPECT_EQ(seen, cancelled);  // no overlap, nothing missing

  // The total counts the whole table whatever the page holds.
  auto none = json::parse(client.exchange(request("GET", "/api/messages?state=cancelled&limit=0")).body());
  EXPECT_EQ(none["messages"].size(), 0u);
  EXPECT_EQ(none["total"], 250);
  auto all = json::parse(client.exchange(request("GET", "/api/messages?offset=990")).body());
  EXPECT_EQ(all["messages"].size(), 10u);
  EXPECT_EQ(all["total"], 1000);

  EXPECT_EQ(client.exchange(request("GET", "/api/stats")).body(),
            "{\"queue\":{\"pending\":250,\"processing\":0,\"retrying\":0,\"completed\":250,\"failed\":250,"
            "\"cancelled\":250}}");
  EXPECT_EQ(client.exchange(request("GET", "/readyz")).result_int(), 200u);
}

// The list's body, written record by record, is the body the API built
// whole, byte for byte, for pages of small and large records alike.
TEST_F(QueueApiTest, ListBodiesAreTheWholeBodiesByteForByte) {
  std::vector<QueuedMessage> records;
  const MessageState states[] = {MessageState::Completed, MessageState::Failed, MessageState::Pending};
  for (std::uint32_t n = 0; n < 9; ++n) {
    auto m = n % 3 == 0 ? large_record(n, states[n % 3], kLargeMessage + 1000 * n) : record(n, states[n % 3]);
    m.content += "\x01\"\\\t\xc3\xa9";
    m.source.details = "file:/in/\"" + std::to_string(n) + "\".hl7";
    if (n % 2 == 0) m.last_error = "HTTP 502: \x7f\n";
    if (n == 4) m.created_at = records[3].created_at;  // equal times, in key order
    records.push_back(std::move(m));
  }
  seed(records);
  start();
  Client client(port());
  for (const auto& c : testing::list_cases()) {
    SCOPED_TRACE(c.query);
    auto res = client.exchange(request("GET", "/api/messages" + c.query, {{"Origin", "zendra://localhost"}}));
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res[boost::beast::http::field::access_control_allow_origin], "zendra://localhost");
    EXPECT_EQ(res[boost::beast::http::field::vary], kVary);
    EXPECT_EQ(res[boost::beast::http::field::transfer_encoding], "chunked");
    EXPECT_EQ(res.find(boost::beast::http::field::content_length), res.end());
    testing::expect_same_text(
        res.body(),
        testing::whole_list_json(testing::expected_page(records, c.filter, c.limit, c.offset), c.limit, c.offset));
  }
}

// A reader that takes its answer slowly holds one large record at a time:
// each is charged from before it is read until its text has been written.
TEST_F(QueueApiTest, ASlowReaderHoldsOneLargeRecordAtATime) {
  // Each record's text is larger than the sockets can hold between the
  // server and the test (4 MiB and 64 KiB at most), so while the test has
  // read less than 4 MiB of one, the server is still writing it.
  constexpr std::size_t kSize = 12u << 20;
  std::vector<QueuedMessage> records;
  for (std::uint32_t n = 0; n < 3; ++n) records.push_back(large_record(n, MessageState::Completed, kSize));
  records.push_back(record(3, MessageState::Pending));
  seed(records);
  start();
  const auto page = testing::expected_page(records, std::nullopt, 100, 0);
  const std::string body = testing::whole_list_json(page, 100, 0);

  testing::RawClient client(port(), 64 * 1024);
  client.send(request("GET", "/api/messages"));
  ASSERT_TRUE(client.read_head());
  const std::size_t head = client.received().find("\r\n\r\n") + 4;
  std::size_t checked = 0;
  for (const auto& m : page.messages) {
    if (m.stored_size() < kLargeMessage) continue;
    SCOPED_TRACE(m.key());
    // A little way into the record's text (the chunk framing adds a few
    // bytes per record): only its own charge is held.
    const std::size_t at = head + body.find(m.to_json()) + (1u << 20);
    ASSERT_TRUE(client.read_to(at));
    EXPECT_EQ(memory_->in_use(), estimated_record_charge(m.stored_size()));
    ++checked;
  }
  EXPECT_EQ(checked, 3u);
  auto rest = client.read_answer();
  EXPECT_TRUE(rest.complete);
  testing::expect_same_text(rest.body, body);
  // The next answer on the connection comes once the last charge is back.
  client.send(request("GET", "/livez"));
  EXPECT_TRUE(client.read_answer().complete);
  EXPECT_EQ(memory_->in_use(), 0u);
}

TEST_F(QueueApiTest, OneLargeRecordIsChargedUntilItsAnswerIsWritten) {
  auto large = large_record(1, MessageState::Completed, 12u << 20);
  seed({large});
  start();
  EXPECT_EQ(queue_->storage()->large_size(large.id), large.stored_size()) << "a delivered record's size is known";
  testing::RawClient client(port(), 64 * 1024);
  client.send(request("GET", "/api/messages/" + large.key()));
  ASSERT_TRUE(client.read_to(2u << 20));
  EXPECT_EQ(memory_->in_use(), estimated_record_charge(large.stored_size()));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(testing::RawClient::header_value(answer.head, "Content-Length"), std::to_string(large.json_size()));
  testing::expect_same_text(answer.body, large.to_json());
  client.send(request("GET", "/livez"));
  EXPECT_TRUE(client.read_answer().complete);
  EXPECT_EQ(memory_->in_use(), 0u);
}

// A stop ends a reader's wait for memory: its answer, begun, is cut short
// without the final chunk, and the server stops at once.
TEST_F(QueueApiTest, AStopEndsAWaitForMemoryAndCutsTheAnswerShort) {
  seed({large_record(1, MessageState::Completed, 2u << 20), record(2, MessageState::Pending)});
  start();
  MessageMemory::Charge everything;
  ASSERT_TRUE(memory_->try_charge_record(std::size_t{1} << 30, everything));
  common::log::CaptureSink logs;
  testing::RawClient client(port());
  client.send(request("GET", "/api/messages"));
  ASSERT_TRUE(client.read_head());
  auto t0 = std::chrono::steady_clock::now();
  stop_.fire();
  EXPECT_TRUE(client.read_to_close());
  auto answer = client.read_answer();
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
  EXPECT_FALSE(answer.complete);
  EXPECT_EQ(finished_.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "the drain waited for memory";
  auto cut = logs.find("Request failed", "zendra::api");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(*cut[0].field("error"), "the API is shutting down");
  memory_->release(everything);
  EXPECT_EQ(memory_->in_use(), 0u);
}

// A reopen of the database after a failure never waits for a list being
// written from a snapshot of the old one (which keeps the file locked): a
// client that reads the first bytes of the list and then stops would hold it
// for as long as it likes. The reopen ends the list instead, whose
// connection closes without the final chunk, and goes on; later requests are
// served from the reopened database.
TEST_F(QueueApiTest, AReopenEndsAListBeingReadInsteadOfWaitingForIt) {
  options_.read_timeout = std::chrono::seconds(120);  // no time-out ends the answer here
  start_on_disk();
  // Each record's text is larger than the sockets between the server and
  // the test can hold (as in the slow reader's test above), so once the
  // client has read a little of the first, the server is writing it and
  // stays there, its snapshot held, until the client reads on.
  constexpr int kStored = 3;
  for (std::uint32_t n = 0; n < kStored; ++n)
    ASSERT_TRUE(queue_->storage()->save(large_record(n, MessageState::Completed, 12u << 20)));
  common::log::CaptureSink logs;
  testing::RawClient stalled(port(), 64 * 1024);
  stalled.send(request("GET", "/api/messages"));
  ASSERT_TRUE(stalled.read_head());
  ASSERT_TRUE(stalled.read_to(stalled.received().find("\r\n\r\n") + (1u << 20)));  // and no further for now

  disk_->fail_next(lumo::DiskOp::Write);
  EXPECT_FALSE(queue_->enqueue(zendra::testing::hl7("LOST"), MessagePriority::Normal, {}));
  // Bounded: a reopen that waits for the reader fails here rather than hang
  // (the reader lets go once the test lets go of its client).
  const bool reopened = zendra::testing::eventually([&] { return queue_->storage()->available(); });
  ASSERT_TRUE(reopened) << "the reopen waited for the list's reader";
  EXPECT_TRUE(logs.contains("Queue database reopened", "zendra::queue::storage"));

  EXPECT_TRUE(stalled.read_to_close());
  auto cut = stalled.read_answer();
  EXPECT_EQ(cut.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cut.head;
  EXPECT_FALSE(cut.complete);
  auto failed = logs.find("Request failed", "zendra::api");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error")->rfind("Queue database unavailable: ", 0), 0u) << *failed[0].field("error");

  // Served from the reopened database: intake, the list and readiness.
  ASSERT_TRUE(queue_->enqueue(zendra::testing::hl7("AFTER"), MessagePriority::Normal, {}));
  Client client(port());
  auto listed = client.exchange(request("GET", "/api/messages?limit=1"));
  ASSERT_EQ(listed.result_int(), 200u);
  EXPECT_EQ(json::parse(listed.body())["total"], kStored + 1);
  EXPECT_EQ(client.exchange(request("GET", "/readyz")).result_int(), 200u);
  EXPECT_TRUE(zendra::testing::eventually([&] { return memory_->in_use() == 0; }));
}

// A damaged value is left out of the list and the counts (and logged);
// only its own look-up fails.
TEST_F(QueueApiTest, ADamagedStoredValueFailsOnlyItsOwnLookUp) {
  auto good = record(1, MessageState::Failed);
  const std::string bad = "00000000-0000-4000-8000-000000000000";
  const std::vector<std::uint8_t> junk = {16, 0, 0};
  seed({good}, {{bad, junk}});
  const std::string cause = QueuedMessage::from_stored_bytes(junk).error().text();
  common::log::CaptureSink logs;
  start();
  auto reported = logs.find("Stored message does not decode", "zendra::queue::storage");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].level, common::log::Level::Error);
  EXPECT_EQ(*reported[0].field("key"), bad);
  Client client(port());

  struct Row {
    std::string method, target;
    unsigned status;
    std::string logged;  // the error line, or empty for none
  } rows[] = {
      {"GET", "/api/messages", 200, ""},
      {"GET", "/api/messages?state=pending&limit=0", 200, ""},
      {"GET", "/api/stats", 200, ""},
      {"GET", "/api/messages/" + bad, 500, "Failed to get message " + bad + ": " + cause},
      {"GET", "/api/messages/" + good.key(), 200, ""},
      {"POST", "/api/messages/" + good.key() + "/retry", 200, ""},
      {"GET", "/livez", 200, ""},
      {"GET", "/readyz", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    logs.clear();
    auto res = client.exchange(request(row.method, row.target));
    EXPECT_EQ(res.result_int(), row.status);
    if (row.status == 500) {
      EXPECT_EQ(res.body(), "");
      auto lines = logs.find(row.logged, "zendra::api::handlers");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, common::log::Level::Error);
    }
  }
  EXPECT_EQ(stored(good.id).state, MessageState::Pending);
  auto listed = json::parse(client.exchange(request("GET", "/api/messages")).body());
  EXPECT_EQ(listed["total"], 1);
  ASSERT_EQ(listed["messages"].size(), 1u);
  EXPECT_EQ(listed["messages"][0]["id"], good.key());
}

TEST_F(QueueApiTest, ActionsChangeTheStoredRecordAsTheyAnswer) {
  auto failed = record(1, MessageState::Failed);
  failed.attempts = 5;
  failed.next_retry = failed.created_at + std::chrono::seconds(60);
  failed.last_error = "HTTP 502";
  auto pending = record(2, MessageState::Retrying);
  pending.attempts = 2;
  pending.next_retry = pending.created_at + std::chrono::seconds(30);
  pending.last_error = "timeout";
  seed({failed, pending});
  start();
  clock_->advance(std::chrono::hours(1));
  Client client(port());
  const std::string retry_path = "/api/messages/" + failed.key() + "/retry";

  auto res = client.exchange(request("POST", retry_path));
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(),
            "{\"id\":\"" + failed.key() + "\",\"state\":\"pending\",\"message\":\"Message queued for retry\"}");
  auto retried = stored(failed.id);
  auto expected = failed;
  expected.state = MessageState::Pending;
  expected.attempts = 0;
  expected.next_retry.reset();
  expected.last_error.reset();
  expected.updated_at = clock_->now_utc();
  EXPECT_EQ(retried, expected);
  // A worker takes it again.
  auto taken = queue_->dequeue();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->id, failed.id);

  // Cancel keeps everything but the state and the time of change, twice over.
  for (int round = 0; round < 2; ++round) {
    clock_->advance(std::chrono::seconds(1));
    res = client.exchange(request("DELETE", "/api/messages/" + pending.key()));
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(),
              "{\"id\":\"" + pending.key() + "\",\"state\":\"cancelled\",\"message\":\"Message cancelled\"}");
    auto want = pending;
    want.state = MessageState::Cancelled;
    want.updated_at = clock_->now_utc();
    EXPECT_EQ(stored(pending.id), want);
  }
  auto listed = json::parse(client.exchange(request("GET", "/api/messages?state=cancelled")).body());
  ASSERT_EQ(listed["messages"].size(), 1u);
  EXPECT_EQ(listed["messages"][0]["id"], pending.key());

  // An id that no record has is the operation's error, answered 500.
  common::log::CaptureSink logs;
  const std::string missing = "11111111-2222-4333-8444-555555555555";
  for (const auto& [method, target, verb] : {std::tuple{"POST", "/api/messages/" + missing + "/retry", "retry"},
                                             std::tuple{"DELETE", "/api/messages/" + missing, "cancel"}}) {
    res = client.exchange(request(method, target));
    EXPECT_EQ(res.result_int(), 500u) << verb;
    EXPECT_EQ(res.body(), "");
    EXPECT_TRUE(
        logs.contains(std::string("Failed to ") + verb + " message " + missing + ": Message " + missing + " not found",
                      "zendra::api::handlers"))
        << verb;
  }
}

// Each action reads and writes the record inside one write transaction, so a
// worker's change made at the same moment is never written over with a stale
// copy: every failure a worker records while cancels arrive still counts.
TEST_F(QueueApiTest, CancelsBesideAWorkerLoseNoAttempt) {
  auto r = record(1, MessageState::Pending);
  r.max_attempts = 1000;
  seed({r});
  start(1000);
  constexpr int kRounds = 40;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(queue_->fail(r.id, "HTTP 500"));
  });
  Client client(port());
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(client.exchange(request("DELETE", "/api/messages/" + r.key())).result_int(), 200u);
  }
  worker.join();
  EXPECT_EQ(stored(r.id).attempts, static_cast<std::uint32_t>(kRounds));
}

}  // namespace
}  // namespace zendra::api
