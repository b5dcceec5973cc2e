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
#include "lumo/db.hpp"
#include "platform/dirs.hpp"
#include "zendra/api/api.hpp"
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
    ApiServerOptions options;
    options.port = 0;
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

  common::SeededRandom random_{1234};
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
