/*
 * Checks the API router's answers, status, headers, body and logged text, against a fake queue and
 * with no socket. The fixture's handle() builds a new Router from the shared queue and options for
 * each request, so a test changes either one and the next request sees it. send() passes that
 * answer through made_whole(), which resumes deferred work and drains a streamed body into one
 * string. Tests about charges, deferral or streaming call handle() instead, because those parts
 * are gone once the answer is whole. Free functions such as the query parser and the host check
 * are tested directly from tables.
 */
#include "zendra/api/router.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fake_queue_test.hpp"
#include "list_oracle_test.hpp"
#include "zendra/memory.hpp"
#include "zendra/metrics.hpp"

namespace zendra::api {
namespace {

using testing::expect_same_text;
using testing::expected_page;
using testing::FakeQueue;
using testing::make_record;
using testing::whole_list_json;

// The parse result is dereferenced unchecked, so these literals must stay valid UUIDs. The first
// three sort in the order of their names, and kMissing is never put in a queue.
const common::Uuid kA = *common::Uuid::parse("0a000000-0000-4000-8000-000000000001");
const common::Uuid kB = *common::Uuid::parse("0b000000-0000-4000-8000-000000000002");
const common::Uuid kC = *common::Uuid::parse("0c000000-0000-4000-8000-000000000003");
const common::Uuid kMissing = *common::Uuid::parse("ffffffff-0000-4000-8000-000000000000");

// What the server does with an answer, without a socket: a deferred answer
// is made (its charge taken as held), a streamed body written out whole.
HttpResponse made_whole(HttpResponse response) {
  // A loop, not a single step, because a resumed answer may itself be deferred again, for instance
  // when the first charge proves too small.
  while (response.deferred) {
    // Moved out first, since the assignment below replaces the response that owns it while
    // resume() is still running.
    auto deferred = std::move(response.deferred);
    // An empty optional says that the charge was obtained; a text in its place would be the reason
    // why it was not.
    response = deferred->resume(std::nullopt);
  }
  // With omit_body set, as for HEAD, the stream is dropped without being read.
  if (response.stream && !response.omit_body) {
    for (bool last = false; !last;) {
      auto piece = response.stream->next();
      // ADD_FAILURE records the failure but does not return, so the break below is what ends the
      // loop. The caller then gets the part of the body collected so far.
      if (!piece) ADD_FAILURE() << "the body broke off: " << piece.error().message;
      if (!piece) break;
      for (const auto& part : piece->parts) response.body += part;
      last = piece->last;
    }
  }
  response.stream.reset();
  return response;
}

// GoogleTest builds a fresh fixture for each test, so records, injected failures and options do
// not carry over from one test to the next.
struct RouterFixture : ::testing::Test {
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  RouterOptions options;

  // The router's answer as the handler left it.
  HttpResponse handle(std::string method, std::string target, HeaderList headers = {}) {
    // The router and the request are gone when this returns, yet the stream or deferred work in
    // the answer runs later. Both must therefore keep alive whatever they use.
    Router router(queue, options);
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    return router.handle(request);
  }
  HttpResponse send(std::string method, std::string target, HeaderList headers = {}) {
    return made_whole(handle(std::move(method), std::move(target), std::move(headers)));
  }
};

// Expected results for accepted queries: limit defaults to 100 and offset to 0, an unknown state
// value or a bare "state" means no filter, and unknown keys are ignored.
TEST(ListQuery, ParsesDefaultsFiltersAndNumbers) {
  struct Case {
    const char* query;
    std::optional<MessageState> state;
    std::uint64_t limit, offset;
  };
  // Leading zeros stay decimal, so 007 is 7. Keys and values are both percent-decoded: %61 is "a",
  // which makes the encoded row state=failed. 18446744073709551615 is 2^64 - 1, the largest value
  // that fits.
  const Case cases[] = {
      {"", std::nullopt, 100, 0},
      {"state=cancelled&limit=5&offset=10", MessageState::Cancelled, 5, 10},
      {"state=Pending", std::nullopt, 100, 0},  // case-sensitive: no filter
      {"state=all", std::nullopt, 100, 0},
      {"state=", std::nullopt, 100, 0},
      {"state", std::nullopt, 100, 0},
      {"limit=0", std::nullopt, 0, 0},
      {"limit=007", std::nullopt, 7, 0},
      {"other=1&other2", std::nullopt, 100, 0},
      {"st%61te=f%61iled", MessageState::Failed, 100, 0},
      {"limit=18446744073709551615&offset=18446744073709551615", std::nullopt, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto q = parse_list_query(c.query);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(q.has_value()) << c.query;
    EXPECT_EQ(q->state, c.state) << c.query;
    EXPECT_EQ(q->limit, c.limit) << c.query;
    EXPECT_EQ(q->offset, c.offset) << c.query;
  }
}

// Numbers must be plain decimal digits that fit 64 bits: 18446744073709551616 is one too many, and
// a sign, space, exponent, hex prefix or empty value is refused rather than replaced by the
// default. A repeated key is refused even when the key is unknown, though a single unknown key is
// accepted. Encoded NUL bytes and broken escapes such as %zz fail too.
TEST(ListQuery, RefusesHostileQueries) {
  for (const char* query :
       {"limit=abc", "offset=-1", "limit=18446744073709551616", "offset=99999999999999999999999",
        "state=pending&state=failed", "limit=1&limit=1", "other=1&other=2", "limit=", "limit", "limit=+5", "limit=%2B5",
        "limit=5%00", "%00=1", "state=%00", "limit=%zz", "limit=1e3", "limit=0x10", "limit= 5"}) {
    EXPECT_FALSE(parse_list_query(query).has_value()) << query;
  }
}

TEST(LoopbackHost, AcceptsOnlyNamesOfThisMachine) {
  for (const char* host : {"localhost", "LOCALHOST:7888", "localhost.", "app.localhost:4001", "127.0.0.1",
                           "127.0.0.1:7888", "127.255.0.9", "[::1]", "[::1]:7888", "[::ffff:127.0.0.1]:80"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // The match is on whole labels and whole addresses: "notlocalhost" and "127.0.0.1.evil.example"
  // contain a local name but do not count. An IPv6 address needs both brackets, and a port must be
  // numeric.
  for (const char* host :
       {"", "evil.example", "evil.example:7888", "localhost.evil.example", "notlocalhost", "10.0.0.1", "128.0.0.1",
        "0.0.0.0:7888", "[::2]", "[::1", "[::1]x", "localhost:x", "127.0.0.1.evil.example", "::1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST_F(RouterFixture, ListPagesAreTheNewestMatchesFirst) {
  // Keys sort a < b < c; creation times run b, c, a from the newest.
  queue->put(make_record(kA, MessageState::Pending, 100));
  // Times are 100 for a, 300 for b and 200 for c, so the full order is b, c, a. A limit of 2 gives
  // b and c, and offset 2 then leaves a. Neither key order nor insertion order would pass.
  queue->put(make_record(kB, MessageState::Failed, 300));
  queue->put(make_record(kC, MessageState::Pending, 200));
  auto first = send("GET", "/api/messages?limit=2");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(*first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, "{\"messages\":[" + queue->stored(kB)->to_json() + "," + queue->stored(kC)->to_json() +
                            "],\"total\":3,\"limit\":2,\"offset\":0}");
  auto second = send("GET", "/api/messages?limit=2&offset=2");
  EXPECT_EQ(second.body, "{\"messages\":[" + queue->stored(kA)->to_json() + "],\"total\":3,\"limit\":2,\"offset\":2}");
  // total counts the matches of the filter, not the records on the page, so limit=0 gives an empty
  // page and still reports 2.
  auto pending = send("GET", "/api/messages?state=pending&limit=0");
  EXPECT_EQ(pending.body, "{\"messages\":[],\"total\":2,\"limit\":0,\"offset\":0}");
  // Adding offset and limit here would wrap around in 64 bits. The page must come out empty, with
  // both numbers echoed exactly.
  auto huge = send("GET", "/api/messages?limit=18446744073709551615&offset=18446744073709551615");
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(huge.body, "{\"messages\":[],\"total\":3,\"limit\":18446744073709551615,\"offset\":18446744073709551615}");
}

// All six states are listed even when their count is zero, so a client need not handle absent
// keys.
TEST_F(RouterFixture, EmptyQueueListsAndCountsNothing) {
  EXPECT_EQ(send("GET", "/api/messages").body, "{\"messages\":[],\"total\":0,\"limit\":100,\"offset\":0}");
  EXPECT_EQ(send("GET", "/api/stats").body,
            "{\"queue\":{\"pending\":0,\"processing\":0,\"retrying\":0,\"completed\":0,\"failed\":0,\"cancelled\":0}}");
}

TEST_F(RouterFixture, GetFindsTheRecordUnderAnyFormOfItsId) {
  auto m = make_record(kA, MessageState::Retrying, 1700000000);
  m.attempts = 2;
  // 1700000000 seconds is 22:13:20Z, so adding 1500 ms gives the 22:13:21.500Z expected below.
  // Times on a whole second are written without a fraction.
  m.next_retry = m.created_at + std::chrono::milliseconds(1500);
  m.last_error = "HTTP 503";
  queue->put(m);
  const std::string expected =
      "{\"id\":\"0a000000-0000-4000-8000-000000000001\",\"content\":\"MSH|^~\\\\&|A|B|C|D|20240101120000||ADT^A01|1|P|"
      "2.5\\rPID|1\",\"state\":\"Retrying\",\"attempts\":2,\"max_attempts\":3,\"next_retry\":\"2023-11-14T22:13:21."
      "500Z\","
      "\"priority\":\"Normal\",\"source\":{\"source_type\":\"Tcp\",\"details\":\"127.0.0.1:50000\"},"
      "\"created_at\":\"2023-11-14T22:13:20Z\",\"updated_at\":\"2023-11-14T22:13:20Z\",\"last_error\":\"HTTP 503\"}";
  // Upper case, no dashes, and braces sent as %7B and %7D all name the same record, and the answer
  // shows the id in lower case with dashes.
  for (const char* id : {"0a000000-0000-4000-8000-000000000001", "0A000000-0000-4000-8000-000000000001",
                         "0a000000000040008000000000000001", "%7B0a000000-0000-4000-8000-000000000001%7D"}) {
    auto r = send("GET", std::string("/api/messages/") + id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, expected) << id;
  }
  // A well-formed id with no record is 404 with an empty body, while an id that cannot be parsed
  // is 400 with a plain text body.
  auto missing = send("GET", "/api/messages/" + kMissing.to_string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // The second id is one digit short, and the third is a valid id followed by an encoded NUL,
  // which must not be cut off and accepted.
  for (const char* bad :
       {"not-a-uuid", "0a000000-0000-4000-8000-00000000000", "0a000000-0000-4000-8000-000000000001%00", "%00"}) {
    auto r = send("GET", std::string("/api/messages/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8") << bad;
  }
}

TEST_F(RouterFixture, RetryAndCancelChangeTheRecordAndAnswerTheAction) {
  // Every field that a retry resets is given a value first, so that the checks afterwards can see
  // the reset.
  auto m = make_record(kA, MessageState::Failed, 100);
  m.attempts = 5;
  m.last_error = "boom";
  m.next_retry = m.created_at;
  queue->put(m);
  auto retried = send("POST", "/api/messages/" + kA.to_string() + "/retry");
  EXPECT_EQ(retried.status, 200);
  // Action answers write the state in lower case, unlike the record's own JSON, which writes it as
  // "Retrying" or "Pending".
  EXPECT_EQ(retried.body,
            "{\"id\":\"0a000000-0000-4000-8000-000000000001\",\"state\":\"pending\",\"message\":\"Message queued for "
            "retry\"}");
  auto after = queue->stored(kA);
  EXPECT_EQ(after->state, MessageState::Pending);
  EXPECT_EQ(after->attempts, 0u);
  EXPECT_FALSE(after->last_error || after->next_retry);

  // The id is sent without dashes, but the answer carries it in the usual dashed form.
  auto cancelled = send("DELETE", "/api/messages/0A000000000040008000000000000001");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body,
            "{\"id\":\"0a000000-0000-4000-8000-000000000001\",\"state\":\"cancelled\",\"message\":\"Message "
            "cancelled\"}");
  EXPECT_EQ(queue->stored(kA)->state, MessageState::Cancelled);
  // Cancelling is repeatable: a message already cancelled answers 200 again, not an error.
  EXPECT_EQ(send("DELETE", "/api/messages/" + kA.to_string()).status, 200) << "cancelling twice";
}

TEST_F(RouterFixture, FailuresAnswer500WithAnEmptyBodyAndLogTheCause) {
  queue->put(make_record(kA, MessageState::Pending, 100));
  queue->put(make_record(kB, MessageState::Pending, 100));
  // Makes reading this one record fail with the given text, while the record of kA stays readable.
  queue->corrupt(kB, "variant index 0 <= i < 6");
  common::log::CaptureSink sink;
  struct Case {
    std::string method, target, log;
  };
  // Retry and cancel of an unknown id answer 500, unlike GET, which answers 404 for the same id.
  const std::vector<Case> cases = {
      {"GET", "/api/stats", "Failed to get stats: variant index 0 <= i < 6"},
      {"GET", "/api/messages/" + kB.to_string(),
       "Failed to get message " + kB.to_string() + ": variant index 0 <= i < 6"},
      {"POST", "/api/messages/" + kMissing.to_string() + "/retry",
       "Failed to retry message " + kMissing.to_string() + ": Message " + kMissing.to_string() + " not found"},
      {"DELETE", "/api/messages/" + kMissing.to_string(),
       "Failed to cancel message " + kMissing.to_string() + ": Message " + kMissing.to_string() + " not found"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_TRUE(sink.contains(c.log, "zendra::api::handlers")) << c.log;
  }
  // Besides the handler's own line, each failed request logs "Request failed" once under the API's
  // target. This count must be taken before the failing list request further down adds another.
  EXPECT_EQ(sink.find("Request failed", "zendra::api").size(), cases.size());
  // The other routes keep working, and the list leaves the damaged record
  // out.
  EXPECT_EQ(send("GET", "/api/messages/" + kA.to_string()).status, 200);
  EXPECT_EQ(send("GET", "/livez").status, 200);
  // The total is 2 although one record is listed, because the damaged one is still counted.
  EXPECT_EQ(send("GET", "/api/messages").body,
            "{\"messages\":[" + queue->stored(kA)->to_json() + "],\"total\":2,\"limit\":100,\"offset\":0}");

  // A list whose page cannot be chosen fails before its first byte.
  queue->fail_reads("disk I/O error");
  // Uses handle() so that the stream itself can be checked. It must be null: once a streamed body
  // has begun, the status can no longer become 500.
  auto list = handle("GET", "/api/messages");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, "");
  EXPECT_EQ(list.stream, nullptr);
  EXPECT_TRUE(sink.contains("Failed to list messages: disk I/O error", "zendra::api::handlers"));
}

TEST_F(RouterFixture, ReadinessReportsTheStorageCheck) {
  auto ready = send("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"checks\":{\"database\":\"ok\",\"workers\":\"ok\"}}");
  // From here on storage reads fail, which turns the database check to "error" and the status to
  // 503 but leaves the workers check alone.
  queue->fail_reads("table \"messages\" cannot be opened");
  common::log::CaptureSink sink;
  auto broken = send("GET", "/readyz");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "{\"status\":\"not_ready\",\"checks\":{\"database\":\"error\",\"workers\":\"ok\"}}");
  EXPECT_TRUE(sink.contains("Readiness check failed: table \"messages\" cannot be opened", "zendra::api::handlers"));
  auto live = send("GET", "/livez");
  EXPECT_EQ(live.status, 200) << "liveness does not depend on the storage";
  EXPECT_EQ(live.body, "{\"status\":\"healthy\",\"version\":\"0.1.0\",\"uptime_seconds\":0}");
}

// Liveness answers the broker's uptime as the uptime gauge has it.
TEST_F(RouterFixture, LivenessAnswersTheUptimeGauge) {
  zendra::set_service_uptime(3725);
  auto live = send("GET", "/livez");
  // The gauge is shared by the whole process, and the readiness test expects an uptime of 0, so it
  // is put back whatever order the tests run in.
  zendra::set_service_uptime(0);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"healthy\",\"version\":\"0.1.0\",\"uptime_seconds\":3725}");
}

TEST_F(RouterFixture, CrossOriginAccessOnlyForTheShellAndTheDevelopmentUi) {
  queue->put(make_record(kA, MessageState::Pending, 100));
  // Allowed origins are echoed back exactly, not answered with a wildcard, and credentials are not
  // allowed.
  for (const char* origin : {"zendra://localhost", "http://localhost:4001", "http://127.0.0.1:4001"}) {
    auto r = send("GET", "/api/stats", {{"Origin", origin}});
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(*r.header("Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(*r.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), nullptr);
  }
  auto plain = send("GET", "/api/stats");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), nullptr);
  // Vary is sent even without an Origin, so that a cache does not reuse this answer for a request
  // that has one.
  EXPECT_NE(plain.header("Vary"), nullptr);

  // Origins are compared exactly: another port, another case of the scheme or "null" is foreign.
  // Reads still answer 200, but without the allow header a browser keeps the body from the page.
  for (const char* origin : {"http://evil.example", "null", "http://localhost:4002", "ZENDRA://localhost"}) {
    auto read = send("GET", "/api/stats", {{"Origin", origin}});
    EXPECT_EQ(read.status, 200) << origin;
    EXPECT_EQ(read.header("Access-Control-Allow-Origin"), nullptr) << origin;
    // A refused preflight is also 200; the missing allow headers are what make the browser hold
    // back the DELETE.
    auto preflight = send("OPTIONS", "/api/messages/" + kA.to_string(),
                          {{"Origin", origin}, {"Access-Control-Request-Method", "DELETE"}});
    EXPECT_EQ(preflight.status, 200) << origin;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), nullptr) << origin;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), nullptr) << origin;
    // A form post needs no preflight; it must not change the queue.
    auto post = send("POST", "/api/messages/" + kA.to_string() + "/retry", {{"Origin", origin}});
    EXPECT_EQ(post.status, 403) << origin;
    auto del = send("DELETE", "/api/messages/" + kA.to_string(), {{"Origin", origin}});
    EXPECT_EQ(del.status, 403) << origin;
  }
  EXPECT_EQ(queue->stored(kA)->state, MessageState::Pending);
}

TEST_F(RouterFixture, LoopbackListenerRefusesForeignHostNames) {
  // Takes effect at the next send(), since the router is built anew from these options for each
  // request.
  options.loopback_only = true;
  EXPECT_EQ(send("GET", "/livez", {{"Host", "evil.example:7888"}}).status, 403);
  EXPECT_EQ(send("GET", "/livez", {{"Host", "192.168.1.20:7888"}}).status, 403);
  EXPECT_EQ(send("GET", "/livez", {{"Host", "localhost:7888"}}).status, 200);
  EXPECT_EQ(send("GET", "/livez", {{"Host", "127.0.0.1:7888"}}).status, 200);
  EXPECT_EQ(send("GET", "/livez").status, 200) << "HTTP/1.0 without Host";
  options.loopback_only = false;
  EXPECT_EQ(send("GET", "/livez", {{"Host", "broker.hospital.example:7888"}}).status, 200);
}

TEST_F(RouterFixture, RepeatedHostOrOriginHeadersAreRefusedBeforeAnyHandler) {
  queue->put(make_record(kA, MessageState::Pending, 100));
  options.loopback_only = true;
  struct Case {
    const char* method;
    std::string target;
    HeaderList headers;
    std::uint16_t status;
  };
  const std::string one = "/api/messages/" + kA.to_string();
  // Header names match in any case, so "host" and "HOST" count as a repeat. A repeated Host gives
  // 400 and a repeated Origin 403, even when both values are the same allowed one. The accepted
  // DELETE must stay last, because it cancels the record that the earlier rows expect to be
  // pending.
  const std::vector<Case> cases = {
      {"GET", "/livez", {{"Host", "127.0.0.1:7888"}, {"Host", "evil.example"}}, 400},
      {"GET", "/livez", {{"host", "evil.example"}, {"HOST", "127.0.0.1:7888"}}, 400},
      {"DELETE", one, {{"Origin", "zendra://localhost"}, {"Origin", "http://evil.example"}}, 403},
      {"POST", one + "/retry", {{"origin", "zendra://localhost"}, {"ORIGIN", "zendra://localhost"}}, 403},
      {"GET", "/api/stats", {{"Origin", "zendra://localhost"}, {"Origin", "http://evil.example"}}, 403},
      {"DELETE", one, {{"Host", "127.0.0.1:7888"}, {"Origin", "zendra://localhost"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), nullptr);
      EXPECT_EQ(queue->stored(kA)->state, MessageState::Pending) << "changed before the check";
    }
  }
  EXPECT_EQ(queue->stored(kA)->state, MessageState::Cancelled) << "the last, well-formed DELETE";
}

// Records whose JSON escapes every kind of byte, small and large: the large
// ones about 1.2 MiB of segments, and one whose text is almost all control
// bytes, so its JSON is six times its size.
std::vector<QueuedMessage> escaping_records() {
  // Mixes quote, backslash, control bytes with and without a short JSON escape, DEL, and two- and
  // three-byte UTF-8 characters.
  const std::string odd = "q\"b\\s/\x01\x1f\x7f\b\f\n\t\xc3\xa9\xe2\x82\xac\r";
  std::vector<QueuedMessage> records;
  const MessageState states[] = {MessageState::Pending, MessageState::Failed, MessageState::Completed};
  for (int n = 0; n < 8; ++n) {
    auto id = common::Uuid::parse("0" + std::to_string(n) + "000000-0000-4000-8000-00000000000" + std::to_string(n));
    // Times repeat every four records, so 0 and 4 share 1000, 1 and 5 share 990, and so on. Newest
    // first with ties in key order gives 0, 4, 1, 5, 2, 6, 3, 7.
    auto m = make_record(*id, states[n % 3], 1000 - (n % 4) * 10);  // equal times, kept in key order
    m.content += odd;
    if (n == 7) {
      m.content += std::string(kLargeMessage + 1000, '\x01');
    } else if (n % 2 == 1) {
      // The step of 60 only approximates a segment's length, which is 54 characters plus the
      // digits of the counter. The extra fifth keeps the total above the threshold.
      for (std::size_t size = 0; size < kLargeMessage + kLargeMessage / 5; size += 60)
        m.content += "\rOBX|" + std::to_string(size) + "|ED|PDF||" + std::string(40, 'A');
    }
    m.source.details = "file:/in/\"" + std::to_string(n) + "\".hl7";
    if (n % 3 == 1) m.last_error = "HTTP 500: \x02" + odd;
    records.push_back(std::move(m));
  }
  return records;
}

TEST_F(RouterFixture, ListBodiesAreTheWholeBodiesByteForByte) {
  auto check = [&](const std::vector<QueuedMessage>& records) {
    for (const auto& c : testing::list_cases()) {
      SCOPED_TRACE(c.query);
      auto answer = handle("GET", "/api/messages" + c.query);
      // Inside the lambda a failed ASSERT leaves only this call of check, so later calls still
      // run.
      ASSERT_NE(answer.stream, nullptr);
      EXPECT_EQ(answer.status, 200);
      // Compares the full header list, so any additional header on a streamed answer fails here.
      EXPECT_EQ(answer.headers, (HeaderList{{"Content-Type", "application/json"}, {"Vary", std::string(kVary)}}));
      auto whole = made_whole(answer);
      expect_same_text(whole.body,
                       whole_list_json(expected_page(records, c.filter, c.limit, c.offset), c.limit, c.offset));
    }
  };
  check({});  // an empty queue
  auto records = escaping_records();
  for (const auto& m : records) queue->put(m);
  check(records);
  // Sizes the queue does not know change nothing of the body.
  queue->hide_sizes();
  check(records);
}

TEST_F(RouterFixture, EachLargeRecordIsChargedBeforeItIsReadAndAPieceHoldsOneAtMost) {
  auto records = escaping_records();
  for (const auto& m : records) queue->put(m);
  // The expected page in list order; the index reported for each read is looked up in it below.
  const auto page = expected_page(records, std::nullopt, 100, 0).messages;
  // Known sizes go first because hide_sizes() is not undone within the test.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "sizes known" : "sizes unknown");
    if (!known) queue->hide_sizes();
    // The charge named for the next piece, as the server holds it, and what
    // was held at each read.
    std::size_t held = 0;
    std::vector<std::pair<std::size_t, std::size_t>> reads;
    // Set again in each pass, because it refers to that pass's own held and reads.
    queue->on_list_read([&](std::size_t i) { reads.emplace_back(i, held); });
    auto answer = handle("GET", "/api/messages");
    ASSERT_NE(answer.stream, nullptr);
    std::string body;
    std::vector<std::size_t> large_charges;
    for (bool last = false; !last;) {
      // The order matters: the charge for a piece is asked for and held before next() reads
      // anything for it.
      held = answer.stream->next_charge();
      auto piece = answer.stream->next();
      ASSERT_TRUE(piece.has_value());
      std::size_t large_parts = 0;
      for (const auto& part : piece->parts) {
        if (part.size() >= kLargeMessage) ++large_parts;
        body += part;
      }
      EXPECT_LE(large_parts, 1u);
      if (large_parts != 0) {
        large_charges.push_back(held);
      } else if (held != 0) {
        // Its large record needs more than was charged: it names that now.
        EXPECT_GT(answer.stream->next_charge(), held);
      }
      last = piece->last;
    }
    expect_same_text(body, whole_list_json(expected_page(records, std::nullopt, 100, 0), 100, 0));
    // Each large record was written under its own charge: the estimate when
    // its size was known and that was enough, else what its first read
    // found it needs.
    std::vector<std::size_t> expected;
    for (const auto& m : page) {
      const std::size_t need = record_charge(m.stored_size(), m.json_size());
      // A need of zero marks a record that is written without a charge, so it adds nothing to the
      // expected list.
      if (need == 0) continue;
      const std::size_t estimate = estimated_record_charge(m.stored_size());
      // With an estimate of 300 and a need of 200 the charge stays 300; with a need of 600 it
      // becomes 600. With sizes unknown there is no estimate, so it is the need itself.
      expected.push_back(known && estimate >= need ? estimate : need);
    }
    EXPECT_EQ(large_charges, expected);
    // With the sizes known, no large record is read without a charge.
    if (known) {
      for (const auto& [i, charge] : reads) {
        if (page[i].stored_size() >= kLargeMessage) {
          EXPECT_NE(charge, 0u) << "record " << i;
        }
      }
    }
  }
}

TEST_F(RouterFixture, GetOfALargeRecordIsDeferredUntilItsChargeIsHeld) {
  auto records = escaping_records();
  const auto& large = records[1];
  // Guards the test's premise: a smaller record would be answered at once and leave no deferred
  // work to look at.
  ASSERT_GE(large.stored_size(), kLargeMessage);
  queue->put(large);
  queue->put(records[0]);
  const std::string path = "/api/messages/" + large.key();
  const HeaderList origin = {{"Origin", "zendra://localhost"}};

  auto answer = handle("GET", path, origin);
  ASSERT_NE(answer.deferred, nullptr);
  // Nothing but the stored size is known at this point, so the charge is the estimate.
  EXPECT_EQ(answer.deferred->charge, estimated_record_charge(large.stored_size()));
  // Made once the charge is held, and the layers apply to it then.
  auto made = answer.deferred->resume(std::nullopt);
  EXPECT_EQ(made.deferred, nullptr);
  EXPECT_EQ(made.status, 200);
  expect_same_text(made.body, large.to_json());
  EXPECT_EQ(*made.header("Access-Control-Allow-Origin"), "zendra://localhost");
  EXPECT_EQ(*made.header("Vary"), std::string(kVary));
  // HEAD builds the body in full so that its length can be given, and omit_body tells the server
  // not to send it.
  auto head = made_whole(handle("HEAD", path));
  EXPECT_EQ(head.body.size(), large.json_size()) << "its length is the header's";
  EXPECT_TRUE(head.omit_body);

  // A stop before the charge was had fails the answer, as a failed read.
  common::log::CaptureSink sink;
  auto stopped = handle("GET", path).deferred->resume(std::string_view("the API is shutting down"));
  EXPECT_EQ(stopped.status, 500);
  EXPECT_EQ(stopped.body, "");
  EXPECT_TRUE(
      sink.contains("Failed to get message " + large.key() + ": the API is shutting down", "zendra::api::handlers"));
  EXPECT_TRUE(sink.contains("Request failed", "zendra::api"));

  // A small record is answered at once; a large one the queue did not know
  // as large is read, let go and deferred with what it needs.
  EXPECT_EQ(handle("GET", "/api/messages/" + records[0].key()).deferred, nullptr);
  queue->hide_sizes();
  auto unknown = handle("GET", path);
  ASSERT_NE(unknown.deferred, nullptr);
  // The record has been read by now, so the charge is the exact need from its stored and JSON
  // sizes, not the estimate.
  EXPECT_EQ(unknown.deferred->charge, record_charge(large.stored_size(), large.json_size()));
  expect_same_text(made_whole(std::move(unknown)).body, large.to_json());
}

}  // namespace
}  // namespace zendra::api
