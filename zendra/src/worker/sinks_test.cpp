#include "zendra/worker/sinks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.hpp"
#include "zendra/memory.hpp"
#include "zendra/parser/text.hpp"
#include "zendra/runtime.hpp"

namespace zendra::worker {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A local HTTP receiver on 127.0.0.1, port 0: each target answers as its
// route says, and every request and connection is counted.
class Receiver {
 public:
  struct Route {
    Route(int s = 204, std::string b = {}, std::string l = {})
        : status(s), body(std::move(b)), location(std::move(l)) {}
    static Route hanging() {
      Route route;
      route.hang = true;
      return route;
    }
    int status;
    std::string body;
    std::string location;
    bool hang = false;  // read the request, never answer
  };
  struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t count(std::string_view name) const {
      return std::count_if(headers.begin(), headers.end(), [&](auto& h) { return h.first == name; });
    }
    std::string header(std::string_view name) const {
      for (auto& h : headers)
        if (h.first == name) return h.second;
      return "";
    }
  };

  Receiver() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    io_.stop();
    thread_.join();
  }

  void route(const std::string& target, Route route) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(route);
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_.load(); }
  // Hanging connections that the client has closed.
  int hangs_ended() const { return hangs_ended_.load(); }

 private:
  static asio::awaitable<void> accept_loop(Receiver* self) {
    for (;;) {
      auto [error, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++self->connections_;
      asio::co_spawn(self->io_, session(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> session(Receiver* self, tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [error, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      Route route;
      {
        std::lock_guard lock(self->mutex_);
        Seen seen{std::string(request.method_string()), std::string(request.target()), request.body(), {}};
        for (auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
        self->seen_.push_back(std::move(seen));
        route = self->routes_[std::string(request.target())];
      }
      if (route.hang) {
        // Never answers; only notes when the client closes the connection.
        char byte = 0;
        for (;;) {
          auto [rerror, r] =
              co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          if (rerror) break;
        }
        ++self->hangs_ended_;
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(route.status), 11};
      response.body() = route.body;
      if (!route.location.empty()) response.set(http::field::location, route.location);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [werror, w] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (werror) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  std::atomic<int> connections_{0};
  std::atomic<int> hangs_ended_{0};
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

MessageText sample() {
  auto parsed = MessageText::parse("MSH|^~\\&|LAB|NORTH|||20240101||ADT^A01|C1|P|2.5\rPID|1||say \"hi\"\tnow");
  return std::move(parsed).value();
}

class WebhookSinkTest : public ::testing::Test {
 protected:
  common::Result<void> send(const std::shared_ptr<MessageSink>& sink) {
    return runtime_.block_on(sink->send(sink->request_body(message_)));
  }
  std::string error_of(const std::shared_ptr<MessageSink>& sink) {
    auto result = send(sink);
    return result ? std::string("(delivered)") : result.error().text();
  }

  Receiver receiver_;
  runtime::Runtime runtime_;
  MessageText message_ = sample();
};

TEST_F(WebhookSinkTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // "(delivered)" or the error text
  };
  const std::vector<Case> cases = {
      {200, "", "(delivered)"},
      {201, "ignored", "(delivered)"},
      {204, "", "(delivered)"},
      {299, "", "(delivered)"},
      {404, "nope", "HTTP 404 Not Found from webhook: nope"},
      {500, "", "HTTP 500 Internal Server Error from webhook: "},
      {500, "boom", "HTTP 500 Internal Server Error from webhook: boom"},
      {503, "busy", "HTTP 503 Service Unavailable from webhook: busy"},
      {599, "odd", "HTTP 599 <unknown status code> from webhook: odd"},
  };
  // One sink for every case: its client keeps the connection open.
  auto sink = WebhookSink::create(receiver_.url("/hook"), "s3cret", 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    receiver_.route("/hook", {c.status, c.body});
    EXPECT_EQ(error_of(sink), c.expected);
  }
  EXPECT_EQ(receiver_.connections(), 1);

  auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), cases.size());
  const auto& first = seen.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/hook");
  EXPECT_EQ(first.count("Content-Type"), 1u);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(first.body,
            "{\"direction\":\"inbound\",\"message\":\"MSH|^~\\\\&|LAB|NORTH|||20240101||ADT^A01|C1|P|2.5\\r"
            "PID|1||say \\\"hi\\\"\\tnow\"}");
}

// Deliveries that run side by side need a connection each, and keep them:
// a later burst reuses what the earlier ones opened, however few transfers
// were left running when the connections went idle.
TEST_F(WebhookSinkTest, ConcurrentDeliveriesKeepTheirConnections) {
  receiver_.route("/hook", {204});
  auto sink = WebhookSink::create(receiver_.url("/hook"), std::nullopt, 30);
  constexpr int kSends = 16;
  for (int burst = 0; burst < 20; ++burst) {
    std::vector<std::future<common::Result<void>>> sends;
    for (int i = 0; i < kSends; ++i)
      sends.push_back(asio::co_spawn(runtime_.context(), sink->send(sink->request_body(message_)), asio::use_future));
    for (auto& sent : sends) EXPECT_TRUE(sent.get());
  }
  EXPECT_EQ(receiver_.seen().size(), 20u * kSends);
  EXPECT_LE(receiver_.connections(), kSends);
}

TEST_F(WebhookSinkTest, SecretHeaderPresentOnlyWhenConfigured) {
  receiver_.route("/hook", {204});
  ASSERT_TRUE(send(WebhookSink::create(receiver_.url("/hook"), std::nullopt, 30)));
  ASSERT_TRUE(send(WebhookSink::create(receiver_.url("/hook"), "", 30)));
  auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].count("Authorization"), 0u);
  EXPECT_EQ(seen[1].count("Authorization"), 1u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer");  // "Bearer " with the trailing blank trimmed by the parser
}

TEST_F(WebhookSinkTest, RefusedBeforeAnyRequestIsMade) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {receiver_.url("/hook"), "abc\r\nX-Injected: 1"},
      {receiver_.url("/hook"), "abc\ndef"},
      {receiver_.url("/hook"), std::string("abc\0def", 7)},
      {"ftp://127.0.0.1:" + std::to_string(receiver_.port()) + "/hook", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, secret] : cases) {
    SCOPED_TRACE(url);
    auto text = error_of(WebhookSink::create(url, secret, 30));
    EXPECT_EQ(text.rfind("builder error", 0), 0u) << text;
  }
  EXPECT_TRUE(receiver_.seen().empty());
  EXPECT_EQ(receiver_.connections(), 0);
}

TEST_F(WebhookSinkTest, OnlyRedirectsThatKeepThePostAreFollowed) {
  receiver_.route("/final", {204});
  receiver_.route("/found", {302, "moved", receiver_.url("/final")});
  receiver_.route("/see-other", {303, "", receiver_.url("/final")});
  receiver_.route("/temporary", {307, "", receiver_.url("/final")});
  receiver_.route("/loop", {308, "", receiver_.url("/loop")});

  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/found"), "s", 30)), "HTTP 302 Found from webhook: moved");
  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/see-other"), "s", 30)), "HTTP 303 See Other from webhook: ");
  EXPECT_TRUE(receiver_.seen().size() == 2u) << "a 302 or 303 must not be followed";

  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/temporary"), "s", 30)), "(delivered)");
  auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].target, "/final");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, seen[2].body);
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer s");  // same origin

  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/loop"), std::nullopt, 30)),
            "error following redirect for url (" + receiver_.url("/loop") + "): too many redirects");
}

TEST_F(WebhookSinkTest, TimeOutsAreDeadlinesAndZeroIsNotUnlimited) {
  receiver_.route("/slow", Receiver::Route::hanging());
  auto text = error_of(WebhookSink::create(receiver_.url("/slow"), std::nullopt, 1));
  EXPECT_EQ(text, "error sending request for url (" + receiver_.url("/slow") + "): operation timed out");
  auto before = receiver_.seen().size();
  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/slow"), std::nullopt, 0)),
            "error sending request for url (" + receiver_.url("/slow") + "): operation timed out");
  EXPECT_EQ(receiver_.seen().size(), before);
}

// A send that its task cancels (the worker pool abandoning a delivery at
// the stop) ends at once, whatever the time-out: its request is taken off
// the client and its connection closed. Only that request ends, and the
// client goes on serving.
TEST_F(WebhookSinkTest, ACancelledSendEndsAtOnceAndOnlyThatRequest) {
  receiver_.route("/slow", Receiver::Route::hanging());
  receiver_.route("/hook", {204});
  auto client = WebhookSink::make_client();
  auto slow = WebhookSink::create(receiver_.url("/slow"), std::nullopt, 120, client);
  auto strand = asio::make_strand(runtime_.context());
  asio::cancellation_signal first_cancel, second_cancel;
  auto first = asio::co_spawn(strand, slow->send(slow->request_body(message_)),
                              asio::bind_cancellation_slot(first_cancel.slot(), asio::use_future));
  auto second = asio::co_spawn(strand, slow->send(slow->request_body(message_)),
                               asio::bind_cancellation_slot(second_cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return receiver_.seen().size() == 2; }));

  asio::post(strand, [&] { first_cancel.emit(asio::cancellation_type::terminal); });
  // A guard, far below the time-out: the cancelled send ends at once.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "error sending request for url (" + receiver_.url("/slow") + "): the request was cancelled");
  EXPECT_TRUE(eventually([&] { return receiver_.hangs_ended() == 1; })) << "the cancelled request's connection stays";
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the other request was ended too";

  auto fast = WebhookSink::create(receiver_.url("/hook"), std::nullopt, 120, client);
  EXPECT_EQ(error_of(fast), "(delivered)");

  asio::post(strand, [&] { second_cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(eventually([&] { return receiver_.hangs_ended() == 2; }));
}

TEST_F(WebhookSinkTest, ErrorBodyIsCappedWithAMarker) {
  receiver_.route("/big", {500, std::string(100 * 1024, 'x')});
  auto text = error_of(WebhookSink::create(receiver_.url("/big"), std::nullopt, 30));
  const std::string prefix = "HTTP 500 Internal Server Error from webhook: ";
  const std::string marker = " [body truncated at 65536 bytes]";
  EXPECT_EQ(text, prefix + std::string(kMaxErrorBody, 'x') + marker);

  // The cut never ends inside a character, and keeps one that fits whole.
  struct Cut {
    std::string body, kept;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", clef = "\xf0\x9d\x84\x9e";
  const Cut cuts[] = {
      {std::string(kMaxErrorBody - 2, 'x') + e_acute + "tail", std::string(kMaxErrorBody - 2, 'x') + e_acute},
      {std::string(kMaxErrorBody - 1, 'x') + e_acute + "tail", std::string(kMaxErrorBody - 1, 'x')},
      {std::string(kMaxErrorBody - 3, 'x') + euro + "tail", std::string(kMaxErrorBody - 3, 'x') + euro},
      {std::string(kMaxErrorBody - 2, 'x') + euro + "tail", std::string(kMaxErrorBody - 2, 'x')},
      {std::string(kMaxErrorBody - 4, 'x') + clef + "tail", std::string(kMaxErrorBody - 4, 'x') + clef},
      {std::string(kMaxErrorBody - 1, 'x') + clef + "tail", std::string(kMaxErrorBody - 1, 'x')},
  };
  for (const Cut& cut : cuts) {
    receiver_.route("/cut", {500, cut.body});
    auto got = error_of(WebhookSink::create(receiver_.url("/cut"), std::nullopt, 30));
    EXPECT_EQ(got, prefix + cut.kept + marker) << got.size();
  }

  // A body that is not UTF-8 comes out empty rather than as broken text.
  receiver_.route("/binary", {500, "\xff\xfe"});
  EXPECT_EQ(error_of(WebhookSink::create(receiver_.url("/binary"), std::nullopt, 30)), prefix);
}

TEST_F(WebhookSinkTest, PasswordInTheUrlNeverShows) {
  common::log::CaptureSink logs;
  common::log::set_level(common::log::Level::Debug);
  receiver_.route("/ok", {200});
  auto with_password = "http://user:hunter2@127.0.0.1:" + std::to_string(receiver_.port()) + "/ok";
  ASSERT_TRUE(send(WebhookSink::create(with_password, std::nullopt, 30)));
  EXPECT_EQ(receiver_.seen().at(0).header("Authorization").rfind("Basic ", 0), 0u);  // curl sends it as basic auth

  // A port nobody listens on: the error names the URL, without the password.
  tcp::acceptor closed(runtime_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dead_port = closed.local_endpoint().port();
  closed.close();
  auto dead = "http://user:hunter2@127.0.0.1:" + std::to_string(dead_port) + "/x";
  auto text = error_of(WebhookSink::create(dead, std::nullopt, 30));
  EXPECT_EQ(text.rfind("error sending request for url (http://user:***@127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(error_of(WebhookSink::create("ftp://user:hunter2@host/", std::nullopt, 30)),
            "builder error for url (ftp://user:***@host/): URL scheme is not allowed");

  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  bool logged_success = false;
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("hunter2"), std::string::npos) << event.message;
    if (event.message.rfind("Webhook delivery successful to http://user:***@", 0) == 0) logged_success = true;
  }
  EXPECT_TRUE(logged_success);
  common::log::set_level(common::log::Level::Info);
}

TEST_F(WebhookSinkTest, CreateSinksKeepsConfigurationOrder) {
  receiver_.route("/a", {204});
  receiver_.route("/b", {500, "no"});
  std::vector<SinkConfig> configs = {{SinkConfig::Webhook{receiver_.url("/a"), std::nullopt, 30}},
                                     {SinkConfig::Webhook{receiver_.url("/b"), std::nullopt, 30}}};
  auto sinks = create_sinks(configs);
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_TRUE(send(sinks[0]));
  EXPECT_EQ(error_of(sinks[1]), "HTTP 500 Internal Server Error from webhook: no");
}

// The threads of this process, from /proc.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(WebhookSinkTest, ManySinksShareAFewClientThreads) {
  receiver_.route("/many", {204});
  std::vector<SinkConfig> configs(300, SinkConfig{SinkConfig::Webhook{receiver_.url("/many"), std::nullopt, 30}});
  const int before = thread_count();
  auto sinks = create_sinks(configs);
  ASSERT_EQ(sinks.size(), 300u);
  EXPECT_LE(thread_count() - before, static_cast<int>(kMaxClientThreads)) << "one thread per sink";
  for (std::size_t i = 0; i < sinks.size(); i += 37) EXPECT_TRUE(send(sinks[i])) << i;
}

TEST(WebhookBody, IsTheCompactJsonOfTheTwoMembers) {
  const std::string tricky[] = {
      "MSH|^~\\&|A|B\rPID|1||say \"hi\"\tnow",
      "MSH|^~\\&|A\rNTE|\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac\b\f\n/",
  };
  for (const auto& text : tricky) {
    auto message = MessageText::parse(text);
    ASSERT_TRUE(message) << text;
    nlohmann::ordered_json expected;
    expected["direction"] = "inbound";
    expected["message"] = message->encode();
    EXPECT_EQ(webhook_body(*message), expected.dump()) << text;
  }
}

// A large message, parsed over its own text, is escaped without being
// encoded first; the body is the same as for the message parsed whole.
TEST(WebhookBody, OfALargeMessageIsThatOfItsEncoding) {
  const std::string big(kLargeMessage, 'Q');
  const std::string texts[] = {
      "MSH|^~\\&|A|B|||20240101||ORU^R01|BIG|P|2.5\rOBX|1|ED|||" + big + "\"\\\t\x01 \xc3\xa9",
      "MSH|^~\\&|A|B|||20240101||ORU^R01|BIG|P|2.5\r\rOBX|1|ED|||" + big + "\rNTE|1||end  \r\n",
  };
  for (const auto& text : texts) {
    auto whole = Hl7Message::parse(text);
    auto message = MessageText::parse(text);
    ASSERT_TRUE(whole && message);
    nlohmann::ordered_json expected;
    expected["direction"] = "inbound";
    expected["message"] = whole->encode_with("\r");
    EXPECT_EQ(webhook_body(*message), expected.dump());
  }
  // Lines that would be trimmed, or are not UTF-8, take the general way.
  for (const std::string rest : {"OBX|1|| \t", "OBX|\xff|x"}) {
    MessageText message = *MessageText::parse("MSH|^~\\&|A|B|||20240101||ORU^R01|SMALL|P|2.5");
    message.body = rest;
    nlohmann::ordered_json expected;
    expected["direction"] = "inbound";
    expected["message"] = replace_invalid_utf8(message.encode());
    EXPECT_EQ(webhook_body(message), expected.dump());
  }
}

TEST(RedactUrl, HidesOnlyThePassword) {
  EXPECT_EQ(redact_url("https://u:p@h:1/x?y=z@w"), "https://u:***@h:1/x?y=z@w");
  EXPECT_EQ(redact_url("https://u@h/x"), "https://u@h/x");
  EXPECT_EQ(redact_url("https://h/x?a=b:c@d"), "https://h/x?a=b:c@d");
  EXPECT_EQ(redact_url("no scheme"), "no scheme");
}

}  // namespace
}  // namespace zendra::worker
