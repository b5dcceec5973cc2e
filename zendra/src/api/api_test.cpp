// The API server over real loopback sockets: the route table as a client
// sees it, the request limits and the bounded shutdown.
#include "zendra/api/api.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "fake_queue_test.hpp"
#include "list_oracle_test.hpp"
#include "raw_client_test.hpp"
#include "zendra/testing/http_client.hpp"
#include "zendra/testing/queue_test_support.hpp"

namespace zendra::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::Client;
using testing::FakeQueue;
using testing::make_record;
using testing::request;
using testing::Response;

struct ApiServerFixture : ::testing::Test {
  runtime::Runtime rt{runtime::Runtime::Options{4, 4}};
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  ApiServerOptions options;
  std::shared_ptr<ApiServer> server;
  runtime::StopSignal stop;
  std::future<void> finished;

  ApiServerFixture() { options.port = 0; }

  void start() {
    auto bound = ApiServer::bind(rt.executor(), options, queue);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    server = *bound;
    finished = asio::co_spawn(rt.context(), server->run(stop), asio::use_future);
  }

  // Fires the stop and waits, at most `limit`, for the server to end.
  bool stop_within(std::chrono::milliseconds limit) {
    stop.fire();
    return finished.wait_for(limit) == std::future_status::ready;
  }

  void TearDown() override {
    queue->release();
    if (finished.valid()) {
      EXPECT_TRUE(stop_within(std::chrono::seconds(10)));
    }
  }

  std::uint16_t port() const { return server->local_port(); }
};

const common::Uuid kId = *common::Uuid::parse("4f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a2b");

TEST_F(ApiServerFixture, RouteTableAsAClientSeesIt) {
  auto record = make_record(kId, MessageState::Failed, 1700000000);
  record.attempts = 3;
  record.last_error = "HTTP 500";
  queue->put(record);
  start();
  const std::string id = kId.to_string();
  const std::string json = "application/json";
  const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  const std::string stats_failed =
      "{\"queue\":{\"pending\":0,\"processing\":0,\"retrying\":0,\"completed\":0,\"failed\":1,\"cancelled\":0}}";
  const std::string stats_cancelled =
      "{\"queue\":{\"pending\":0,\"processing\":0,\"retrying\":0,\"completed\":0,\"failed\":0,\"cancelled\":1}}";

  struct Row {
    std::string method, target;
    HeaderList headers;
    unsigned status;
    std::map<std::string, std::optional<std::string>> expect;  // nullopt: the header must be absent
    std::optional<std::string> body;                           // nullopt: not compared
  };
  const std::optional<std::string> absent;
  const std::vector<Row> rows = {
      {"GET",
       "/livez",
       {},
       200,
       {{"Content-Type", json}, {"Vary", vary}, {"Access-Control-Allow-Origin", absent}},
       "{\"status\":\"healthy\",\"version\":\"0.1.0\",\"uptime_seconds\":0}"},
      {"GET",
       "/readyz",
       {},
       200,
       {{"Content-Type", json}},
       "{\"status\":\"ready\",\"checks\":{\"database\":\"ok\",\"workers\":\"ok\"}}"},
      {"GET",
       "/api/messages",
       {},
       200,
       {{"Content-Type", json}, {"Transfer-Encoding", "chunked"}, {"Content-Length", absent}, {"Vary", vary}},
       "{\"messages\":[" + record.to_json() + "],\"total\":1,\"limit\":100,\"offset\":0}"},
      {"GET", "/api/messages/" + id, {}, 200, {{"Content-Type", json}}, record.to_json()},
      {"GET", "/api/stats", {}, 200, {{"Content-Type", json}}, stats_failed},
      {"GET", "/metrics", {}, 200, {{"Content-Type", "text/plain; version=0.0.4"}}, std::nullopt},
      // The framework's own answers.
      {"GET", "/", {}, 404, {{"Content-Length", "0"}}, ""},
      {"GET", "/api/message", {}, 404, {}, ""},
      {"GET", "/api/messages/", {}, 404, {}, ""},
      {"GET", "/livez/", {}, 404, {}, ""},
      {"PUT", "/api/stats", {}, 405, {{"Allow", "GET,HEAD"}}, ""},
      {"POST", "/api/messages/" + id, {}, 405, {{"Allow", "GET,HEAD,DELETE"}}, ""},
      {"POST", "/api/messages/not-a-uuid", {}, 405, {{"Allow", "GET,HEAD,DELETE"}}, ""},
      {"GET", "/api/messages/" + id + "/retry", {}, 405, {{"Allow", "POST"}}, ""},
      {"GET", "/api/messages/not-a-uuid", {}, 400, {{"Content-Type", "text/plain; charset=utf-8"}}, std::nullopt},
      {"GET", "/api/messages?limit=abc", {}, 400, {}, std::nullopt},
      {"GET", "/api/messages?offset=-1", {}, 400, {}, std::nullopt},
      {"GET", "/api/messages?limit=18446744073709551616", {}, 400, {}, std::nullopt},
      {"GET", "/api/messages?state=failed&state=pending", {}, 400, {}, std::nullopt},
      {"GET", "/api/messages?state=%00", {}, 400, {}, std::nullopt},
      {"GET", "/api/messages/" + id + "%00", {}, 400, {}, std::nullopt},
      {"GET",
       "/api/messages?limit=18446744073709551615&offset=18446744073709551615",
       {},
       200,
       {},
       "{\"messages\":[],\"total\":1,\"limit\":18446744073709551615,\"offset\":18446744073709551615}"},
      // A preflight from the shell is answered by the cross-origin layer alone.
      {"OPTIONS",
       "/api/messages/" + id,
       {{"Origin", "zendra://localhost"}, {"Access-Control-Request-Method", "DELETE"}},
       200,
       {{"Access-Control-Allow-Origin", "zendra://localhost"},
        {"Access-Control-Allow-Methods", "*"},
        {"Access-Control-Allow-Headers", "*"},
        {"Vary", vary},
        {"Access-Control-Max-Age", absent},
        {"Access-Control-Allow-Credentials", absent}},
       ""},
      {"GET", "/api/stats", {}, 200, {}, stats_failed},  // the preflight changed nothing
      // Another origin is never allowed.
      {"OPTIONS",
       "/api/messages/" + id,
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "DELETE"}},
       200,
       {{"Access-Control-Allow-Origin", absent}, {"Access-Control-Allow-Methods", absent}},
       ""},
      {"GET",
       "/api/stats",
       {{"Origin", "http://evil.example"}},
       200,
       {{"Access-Control-Allow-Origin", absent}},
       stats_failed},
      {"DELETE", "/api/messages/" + id, {{"Origin", "http://evil.example"}}, 403, {}, ""},
      // The actions, from the development UI.
      {"POST",
       "/api/messages/" + id + "/retry",
       {{"Origin", "http://localhost:4001"}},
       200,
       {{"Content-Type", json},
        {"Access-Control-Allow-Origin", "http://localhost:4001"},
        {"Access-Control-Expose-Headers", "*"}},
       "{\"id\":\"" + id + "\",\"state\":\"pending\",\"message\":\"Message queued for retry\"}"},
      {"DELETE",
       "/api/messages/" + id,
       {},
       200,
       {{"Content-Type", json}},
       "{\"id\":\"" + id + "\",\"state\":\"cancelled\",\"message\":\"Message cancelled\"}"},
      {"GET", "/api/stats", {}, 200, {}, stats_cancelled},
  };

  Client client(port());  // one keep-alive connection for the whole table
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto res = client.exchange(request(row.method, row.target, row.headers));
    EXPECT_EQ(res.result_int(), row.status);
    for (const auto& [name, value] : row.expect) {
      auto it = res.find(name);
      if (value) {
        ASSERT_NE(it, res.end()) << name;
        EXPECT_EQ(std::string(it->value()), *value) << name;
      } else {
        EXPECT_EQ(it, res.end()) << name << " must be absent";
      }
    }
    if (row.body) {
      EXPECT_EQ(res.body(), *row.body);
    }
  }

  // HEAD answers GET's status and headers, without the body.
  for (const char* target : {"/api/stats", "/livez", "/api/messages"}) {
    SCOPED_TRACE(target);
    auto get = client.exchange(request("GET", target));
    auto head = client.exchange(request("HEAD", target), true);
    EXPECT_EQ(head.result_int(), get.result_int());
    EXPECT_EQ(head[http::field::content_type], get[http::field::content_type]);
    EXPECT_EQ(head[http::field::transfer_encoding], get[http::field::transfer_encoding]);
    if (get.chunked()) {
      EXPECT_EQ(head.find(http::field::content_length), head.end());
    } else {
      EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
    }
    EXPECT_TRUE(head.body().empty());
  }
  // The connection survived every answer above and is still in sync.
  EXPECT_EQ(client.exchange(request("GET", "/livez")).result_int(), 200u);
}

TEST_F(ApiServerFixture, MetricsScrapesCountThemselvesAndPromtoolAcceptsThem) {
  start();
  Client client(port());
  auto count_of = [](const std::string& text) -> long {
    const std::string series = "zendra_http_requests_total{endpoint=\"/metrics\",method=\"GET\",status=\"200\"} ";
    auto at = text.find(series);
    return at == std::string::npos ? 0 : std::stol(text.substr(at + series.size()));
  };
  auto first = client.exchange(request("GET", "/metrics")).body();
  auto second = client.exchange(request("GET", "/metrics")).body();
  EXPECT_EQ(count_of(second), count_of(first) + 1);
  EXPECT_NE(second.find("zendra_http_request_duration_seconds_count{endpoint=\"/metrics\",method=\"GET\"} "),
            std::string::npos);
  ASSERT_EQ(second.back(), '\n');

#if defined(ZENDRA_PROMTOOL) && defined(ZENDRA_CURL)
  std::string cmd = std::string(ZENDRA_CURL) + " -s http://127.0.0.1:" + std::to_string(port()) + "/metrics | " +
                    ZENDRA_PROMTOOL + " check metrics";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " gave " << status;
#endif
}

// Every refusal, the server's own and the router's before its cross-origin
// layer, carries the same Vary as any other answer; the server keeps
// answering after each.
TEST_F(ApiServerFixture, RefusalsCarryTheSameVaryAndTheServerKeepsAnswering) {
  queue->put(make_record(kId, MessageState::Failed, 100));
  start();
  const std::string path = "/api/messages/" + kId.to_string() + "/retry";
  const std::string big(2 * 1024 * 1024, 'x');
  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    bool closes;  // refused by the server itself, which then closes
  };
  std::string chunked = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 65536) chunked += "10000\r\n" + big.substr(at, 65536) + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"2 MB body with a length", request("POST", path, {}, big), 413, true},
      {"2 MB chunked body", chunked, 413, true},
      {"2 MB body behind Expect", request("POST", path, {{"Expect", "100-continue"}}, big), 413, true},
      {"64 KB header", request("GET", "/livez", {{"X-Filler", std::string(64 * 1024, 'h')}}), 431, true},
      {"not HTTP", "HELLO\r\n\r\n", 400, true},
      {"a foreign Host", "GET /livez HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, false},
      {"two Origins", request("POST", path, {{"Origin", "zendra://localhost"}, {"Origin", "http://a.example"}}), 403,
       false},
      {"two Hosts", "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", 400, false},
      {"an unknown path", request("GET", "/nowhere"), 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port());
    auto res = client.exchange(c.raw);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::vary], kVary);
    if (c.closes) {
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_EQ(Client(port()).exchange(request("GET", "/livez")).result_int(), 200u);
  }
  EXPECT_EQ(queue->stored(kId)->state, MessageState::Failed) << "no refused request reached the handler";
  // A small body is within the limit and ignored by the handler.
  EXPECT_EQ(Client(port()).exchange(request("POST", path, {}, "{\"ignored\":true}")).result_int(), 200u);
}

// A large record is charged before it is read; while the budget is used up
// its reader waits on its own connection, holding no thread, so the other
// requests are still answered; a release lets every reader go on.
TEST_F(ApiServerFixture, ReadersWaitForMemoryWithoutHoldingAThreadAndGoOnAfterARelease) {
  options.memory = std::make_shared<MessageMemory>(16u << 20);
  auto large = make_record(kId, MessageState::Completed, 200);
  large.content += std::string(kLargeMessage, 'A');
  const auto small =
      make_record(*common::Uuid::parse("5f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a2b"), MessageState::Pending, 100);
  queue->put(large);
  queue->put(small);
  std::atomic<bool> held{true};
  std::atomic<int> read_while_held{0};
  queue->on_list_read([&](std::size_t i) {
    if (i == 0 && held) ++read_while_held;
  });
  start();
  // Nothing else may be charged beside this.
  MessageMemory::Charge everything;
  ASSERT_TRUE(options.memory->try_charge_record(64u << 20, everything));

  // More waiting readers than the runtime and the blocking pool have threads.
  std::vector<std::unique_ptr<testing::RawClient>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<testing::RawClient>(port()));
    readers.back()->send(request("GET", "/api/messages"));
    ASSERT_TRUE(readers.back()->read_head()) << "the head goes out before the first record's charge";
  }
  EXPECT_EQ(Client(port()).exchange(request("GET", "/api/stats")).result_int(), 200u);

  held = false;
  options.memory->release(everything);
  const auto expected = testing::whole_list_json(testing::expected_page({large, small}, std::nullopt, 100, 0), 100, 0);
  for (auto& reader : readers) {
    auto answer = reader->read_answer();
    EXPECT_TRUE(answer.complete);
    testing::expect_same_text(answer.body, expected);
  }
  EXPECT_EQ(read_while_held, 0) << "a large record read while the budget was used up";
  EXPECT_EQ(options.memory->in_use(), 0u);
}

// A retry or a cancel of a large record reads its whole value and writes a
// new page, and a record whose JSON text is large (its content escapes to
// six times its size) holds that text while it is written: each waits for
// its charge as the reads of large records do.
TEST_F(ApiServerFixture, LargeChangesAndLargeJsonTextsWaitForTheirCharge) {
  options.memory = std::make_shared<MessageMemory>(16u << 20);
  auto large = make_record(kId, MessageState::Failed, 200);
  large.content += std::string(2u << 20, 'A');
  const common::Uuid escaping_id = *common::Uuid::parse("5f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a2b");
  auto escaping = make_record(escaping_id, MessageState::Completed, 100);
  escaping.content += std::string(200u << 10, '\x01');
  ASSERT_LT(escaping.content.size(), kLargeMessage);
  ASSERT_GE(escaping.json_size(), kLargeMessage);
  queue->put(large);
  queue->put(escaping);
  start();
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<MessageState> after;
  };
  const std::string path = "/api/messages/" + kId.to_string();
  const std::vector<Case> cases = {
      {"a retry of a large record", "POST", path + "/retry", MessageState::Pending},
      {"a cancel of a large record", "DELETE", path, MessageState::Cancelled},
      {"a small record whose JSON is large", "GET", "/api/messages/" + escaping_id.to_string(), std::nullopt},
      {"a list of it", "GET", "/api/messages?state=completed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = queue->stored(kId)->state;
    MessageMemory::Charge everything;
    ASSERT_TRUE(options.memory->try_charge_record(std::size_t{1} << 30, everything));
    testing::RawClient client(port());
    client.send(request(c.method, c.path));
    ASSERT_TRUE(zendra::testing::eventually([&] { return options.memory->waiters() == 1; }));
    EXPECT_EQ(queue->stored(kId)->state, before) << "nothing changed before the charge";
    options.memory->release(everything);
    auto answer = client.read_answer();
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
    if (c.after) {
      EXPECT_EQ(queue->stored(kId)->state, *c.after);
    } else {
      EXPECT_NE(answer.body.find(escaping_id.to_string()), std::string::npos);
    }
    EXPECT_TRUE(zendra::testing::eventually([&] { return options.memory->in_use() == 0; }));
  }
}

// The store of a message that passed the intake's gate waits only for the
// record charges held when it began to wait: a list's reader, which gives
// back one record's charge and charges the next at once, waits behind it
// for its next record, however long the list.
TEST_F(ApiServerFixture, AStoreAtTheGateEntersAfterTheChargeHeldWhenItBeganToWaitHoweverLongTheList) {
  options.memory = std::make_shared<MessageMemory>(64u << 20);
  std::vector<QueuedMessage> records;
  for (int n = 0; n < 6; ++n) {
    char id[37];
    std::snprintf(id, sizeof id, "4f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a%02d", n);
    auto m = make_record(*common::Uuid::parse(id), MessageState::Completed, 100 + n);
    m.content += std::string(12u << 20, 'A');
    queue->put(m);
    records.push_back(std::move(m));
  }
  std::atomic<std::size_t> read{0};
  queue->on_list_read([&](std::size_t i) { read = i + 1; });
  start();
  testing::RawClient client(port(), 64 * 1024);
  client.send(request("GET", "/api/messages"));
  ASSERT_TRUE(client.read_head());
  // The reader holds its first record's charge while the client reads
  // nothing; the store's page does not fit beside it.
  ASSERT_TRUE(zendra::testing::eventually([&] { return read == 1; }));
  MessageMemory::Charge store;
  MessageMemory::Wait wait;
  ASSERT_FALSE(options.memory->ask({MessageMemory::Ask::Store, 40u << 20}, store, wait));
  std::atomic<bool> granted{false};
  std::atomic<std::size_t> read_when_granted{0};
  options.memory->on_grant(wait, [&] {
    read_when_granted = read.load();
    granted = true;
  });
  // The client reads on, slowly.
  for (std::size_t got = client.received().size(); !granted && client.read_to(got + (256u << 10)); got += 256u << 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(granted) << "the store waited for the whole list";
  EXPECT_EQ(read_when_granted, 1u) << "no later record was read before the store";
  ASSERT_TRUE(options.memory->take(wait, store));
  options.memory->release(store);
  auto answer = client.read_answer();
  EXPECT_TRUE(answer.complete);
  testing::expect_same_text(answer.body,
                            testing::whole_list_json(testing::expected_page(records, std::nullopt, 100, 0), 100, 0));
  EXPECT_TRUE(zendra::testing::eventually([&] { return options.memory->in_use() == 0; }));
}

// Once the head is out, a failure leaves the answer incomplete, never
// complete and wrong: the connection ends without the final chunk.
TEST_F(ApiServerFixture, AListThatBreaksAfterItsFirstByteEndsWithoutTheFinalChunk) {
  const common::Uuid second = *common::Uuid::parse("5f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a2b");
  // The first record is large, so its piece is written before the second
  // is read.
  auto first = make_record(kId, MessageState::Completed, 300);
  first.content += std::string(kLargeMessage, 'A');
  queue->put(first);
  queue->put(make_record(second, MessageState::Completed, 200));
  start();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged, target;
  };
  const std::vector<Case> cases = {
      {"a failed read", [&] { queue->fail_list_read(second, "disk I/O error"); },
       "Failed to list messages: disk I/O error", "zendra::api::handlers"},
      {"a broken invariant",
       [&] {
         queue->fail_list_read(second, "");
         queue->break_list_read(second);
       },
       "API connection failed", "zendra::api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    common::log::CaptureSink sink;
    testing::RawClient client(port());
    client.send(request("GET", "/api/messages"));
    auto answer = client.read_answer();
    EXPECT_TRUE(client.read_to_close());
    EXPECT_FALSE(answer.complete);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
    testing::expect_same_text(answer.body, "{\"messages\":[" + first.to_json());
    // A broken invariant is logged by the connection's task as it ends,
    // which may be just after the client saw the close.
    EXPECT_TRUE(zendra::testing::eventually([&] { return sink.contains(c.logged, c.target); }));
  }
}

// The whole of the list's answer has a time limit, however it is held up
// (a client that stops reading, a wait for memory), since its records come
// from one snapshot that it holds until it ends: past the limit the
// connection ends without the final chunk and what it held is given back.
TEST_F(ApiServerFixture, AListsWholeAnswerEndsAtItsTimeLimit) {
  options.answer_timeout = std::chrono::milliseconds(300);
  options.memory = std::make_shared<MessageMemory>(64u << 20);
  // More text than the sockets between the server and the test can hold.
  for (int n = 0; n < 8; ++n) {
    char id[37];
    std::snprintf(id, sizeof id, "4f2c8a70-1b2d-4e3f-9a8b-7c6d5e4f3a%02d", n);
    auto m = make_record(*common::Uuid::parse(id), MessageState::Completed, 100 + n);
    m.content += std::string(kLargeMessage + (kLargeMessage / 2), 'A');
    queue->put(std::move(m));
  }
  start();
  struct Case {
    const char* what;
    bool memory_used_up;
  };
  for (const auto& c : {Case{"a client that stops reading", false}, Case{"a wait for memory", true}}) {
    SCOPED_TRACE(c.what);
    MessageMemory::Charge everything;
    if (c.memory_used_up) {
      ASSERT_TRUE(options.memory->try_charge_record(std::size_t{1} << 30, everything));
    }
    common::log::CaptureSink sink;
    testing::RawClient client(port(), 64 * 1024);
    client.send(request("GET", "/api/messages"));
    ASSERT_TRUE(client.read_head());
    // Nothing more is read until the server has given up on the answer.
    ASSERT_TRUE(zendra::testing::eventually([&] { return !sink.find("Request failed", "zendra::api").empty(); }));
    auto cut = sink.find("Request failed", "zendra::api");
    EXPECT_EQ(*cut[0].field("error"), "answer not finished within its time limit of 300 ms");
    EXPECT_TRUE(client.read_to_close());
    auto answer = client.read_answer();
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
    EXPECT_FALSE(answer.complete);
    if (c.memory_used_up) options.memory->release(everything);
    EXPECT_TRUE(zendra::testing::eventually([&] { return options.memory->in_use() == 0; }));
  }
  EXPECT_EQ(Client(port()).exchange(request("GET", "/api/stats")).result_int(), 200u);
}

TEST_F(ApiServerFixture, SilentAndStalledClientsAreDisconnected) {
  options.read_timeout = std::chrono::milliseconds(200);
  start();
  Client silent(port());
  Client stalled(port());
  stalled.send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(stalled.closed_by_server());
}

TEST_F(ApiServerFixture, StopClosesIdleConnectionsLetsTheRequestInFlightFinishAndFreesThePort) {
  options.drain_timeout = std::chrono::seconds(3);
  queue->put(make_record(kId, MessageState::Pending, 100));
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_EQ(idle.back()->exchange(request("GET", "/livez")).result_int(), 200u);
  }
  queue->hold_lists();
  Client busy(port());
  busy.send(request("GET", "/api/messages"));
  queue->wait_list_started();

  auto t0 = std::chrono::steady_clock::now();
  stop.fire();
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server());
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the server ended while a request was in flight";
  queue->release();
  auto res = busy.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(),
            "{\"messages\":[" + queue->stored(kId)->to_json() + "],\"total\":1,\"limit\":100,\"offset\":0}");
  EXPECT_FALSE(res.keep_alive());
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, options.drain_timeout);
  finished.get();

  options.port = port();
  auto again = ApiServer::bind(rt.executor(), options, queue);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message);
}

TEST_F(ApiServerFixture, StopIsBoundedWhenARequestNeverFinishes) {
  options.drain_timeout = std::chrono::milliseconds(300);
  start();
  queue->hold_lists();
  Client busy(port());
  busy.send(request("GET", "/api/messages"));
  queue->wait_list_started();
  common::log::CaptureSink sink;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_within(std::chrono::seconds(5)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, options.drain_timeout);
  EXPECT_LT(took, options.drain_timeout + std::chrono::seconds(2));
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(sink.contains("Closing API connections still busy at shutdown", "zendra::api"));
  // The stuck handler ends once the storage answers; the runtime may only be
  // torn down after that.
  queue->release();
  EXPECT_TRUE(server->wait_connections_closed(std::chrono::seconds(5)));
}

TEST(ApiServerBind, TakenPortFailsAtOnceAndLogsNothing) {
  runtime::Runtime rt(runtime::Runtime::Options{4, 4});
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  common::log::CaptureSink sink;
  ApiServerOptions options;
  options.port = taken.local_endpoint().port();
  auto bound = ApiServer::bind(rt.executor(), options, std::make_shared<FakeQueue>());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message, "Address already in use");
  EXPECT_TRUE(sink.events().empty());

  // A host name is logged as configured, whatever address it bound.
  options.host = "localhost";
  options.port = 0;
  auto named = ApiServer::bind(rt.executor(), options, std::make_shared<FakeQueue>());
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_TRUE((*named)->loopback());
  EXPECT_TRUE(sink.contains("REST API listening on localhost:0", "zendra::api"));
}

TEST(ServeApi, ReturnsTheBindErrorOrSuccessAfterTheStop) {
  runtime::Runtime rt(runtime::Runtime::Options{4, 4});
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto queue = std::make_shared<FakeQueue>();
  runtime::StopSignal never;
  auto failed = rt.block_on(serve_api("127.0.0.1", taken.local_endpoint().port(), queue, never));
  EXPECT_FALSE(failed.has_value());

  runtime::StopSignal stop;
  stop.fire();  // already fired: the server binds, then shuts down at once
  auto served = rt.block_on(serve_api("127.0.0.1", 0, queue, stop));
  EXPECT_TRUE(served.has_value());
}

}  // namespace
}  // namespace zendra::api
