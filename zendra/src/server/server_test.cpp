#include "zendra/server/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace zendra::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const std::string kMessage =
    "MSH|^~\\&|LAB|NORTH|BROKER|HOSP|20240101120000||ADT^A01|CTRL-42|P|2.5\rPID|1||12345||Doe^Jane";

// The store step's test double: records what it was given, and can fail or
// hold every store until released.
struct FakeStore {
  struct Stored {
    std::string text;
    std::string peer;
  };
  std::mutex mutex;
  std::vector<Stored> stored;
  bool fail = false;
  std::optional<std::shared_future<void>> hold;

  // The blocking stand-in for a store.
  StoreOutcome store(const MessageText& message, const std::string& peer) {
    if (hold) hold->wait();
    std::lock_guard lock(mutex);
    if (fail) return common::unexpected(common::Error{"disk full"});
    stored.push_back({message.encode(), peer});
    return "record-" + std::to_string(stored.size());
  }
  // The step over it: the store runs on a thread of this double's own and
  // reports from there, as the queue's committer does, so the connection's
  // strand never waits for it.
  asio::thread_pool blocking{4};
  StoreMessage step() {
    return [this](MessageText message, const std::string& peer, StoreDone done) {
      asio::post(blocking,
                 [this, message = std::move(message), peer, done = std::move(done)] { done(store(message, peer)); });
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return stored.size();
  }

  // A step whose reports the test makes, through the callbacks it keeps.
  std::vector<StoreDone> reports;
  StoreMessage reporting_step() {
    return [this](MessageText message, const std::string& peer, StoreDone done) {
      std::lock_guard lock(mutex);
      stored.push_back({message.encode(), peer});
      reports.push_back(std::move(done));
    };
  }
  std::optional<StoreDone> take_report() {
    std::lock_guard lock(mutex);
    if (reports.empty()) return std::nullopt;
    auto done = std::move(reports.front());
    reports.erase(reports.begin());
    return done;
  }
};

class MllpServerTest : public ::testing::Test {
 protected:
  void start(MllpLimits limits = {}, bool reporting = false) {
    server_ = std::make_shared<MllpServer>("127.0.0.1", port_, reporting ? store_.reporting_step() : store_.step(),
                                           tracker_, limits);
    auto bound = runtime_.block_on(MllpServer::bind(server_));
    ASSERT_TRUE(bound) << bound.error().full_text();
    port_ = bound->local_endpoint().port();
    serving_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                              MllpServer::serve(server_, std::move(bound).value(), stop_), asio::use_future);
  }

  void stop() {
    stop_.fire();
    serving_.get();
    tracker_.close();
    ASSERT_TRUE(tracker_.wait_idle_for(10s));
  }

  void TearDown() override {
    if (!stop_.fired() && serving_.valid()) stop();
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  // Sends `bytes`, half-closes when asked, and reads until the server closes.
  std::string exchange(const std::string& bytes, bool half_close = true) {
    auto socket = connect();
    boost::system::error_code error;
    asio::write(socket, asio::buffer(bytes), error);
    if (half_close) socket.shutdown(tcp::socket::shutdown_send, error);
    return read_to_end(socket);
  }

  static std::string read_to_end(tcp::socket& socket) {
    std::string received;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(received), error);  // ends at EOF or reset
    return received;
  }

  // Waits until every connection task has ended, so their events are logged.
  // (A connection is tracked from its accept on, before the client can see
  // the server close it.)
  void settle() { ASSERT_TRUE(tracker_.wait_idle_for(10s)); }

  common::log::CaptureSink sink_;
  runtime::Runtime runtime_;
  runtime::TaskTracker tracker_;
  runtime::StopSignal stop_;
  FakeStore store_;
  std::shared_ptr<MllpServer> server_;
  std::uint16_t port_ = 0;
  std::future<void> serving_;
  asio::io_context client_io_;
};

TEST_F(MllpServerTest, StoresThenAcknowledgesOneMessage) {
  start();
  auto answer = exchange("\r\n" + mllp_frame(kMessage + "\r\r"), /*half_close=*/false);
  settle();

  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(answer.front(), kStartBlock);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\x1c\r");
  auto ack = Hl7Message::parse(answer.substr(1, answer.size() - 3));
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->message_type(), "ACK");
  EXPECT_NE(answer.find("\rMSA|AA|CTRL-42"), std::string::npos) << answer;

  ASSERT_EQ(store_.count(), 1u);
  EXPECT_EQ(store_.stored[0].text, kMessage);  // the re-encoded message, empty lines gone
  EXPECT_EQ(store_.stored[0].peer.rfind("127.0.0.1:", 0), 0u);

  auto received = sink_.find("Received HL7 message", "zendra::server");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(*received[0].field("message_type"), "ADT");
  EXPECT_EQ(*received[0].field("trigger_event"), "A01");
  EXPECT_EQ(*received[0].field("message_id"), "CTRL-42");
  EXPECT_EQ(*received[0].field("sending_app"), "LAB");
  EXPECT_EQ(*received[0].field("sending_facility"), "NORTH");
  EXPECT_EQ(*received[0].field("remote_addr"), store_.stored[0].peer);
  EXPECT_EQ(sink_.find("Message enqueued", "zendra::server").size(), 1u);
  auto sent = sink_.find("Sent ACK response", "zendra::server");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].field("message_id"), "CTRL-42");
  auto framed = sink_.find("Sending MLLP-framed message", "zendra::server::mllp");
  ASSERT_EQ(framed.size(), 1u);
  EXPECT_EQ(std::stoul(*framed[0].field("frame_length")), std::stoul(*framed[0].field("message_length")) + 3);
  EXPECT_TRUE(sink_.find("Connection handler error").empty());
}

TEST_F(MllpServerTest, HostileInputGetsNoAnswerStoresNothingAndTheNextSenderIsServed) {
  start(MllpLimits{.max_frame_content = 1024});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"connect and close", ""},
      {"bytes without a start byte", kMessage + "\x1c\r"},
      {"frame never ended", "\x0b" + kMessage},
      {"invalid UTF-8", mllp_frame("MSH|^~\\&|A\xff\xfe|B")},
      {"empty frame", mllp_frame("")},
      {"not HL7", mllp_frame("hello world")},
      {"second MSH segment", mllp_frame(kMessage + "\rMSH|^~\\&|X")},
      {"frame over the cap", "\x0b" + std::string(4096, 'A') + "\x1c\r"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    sink_.clear();
    EXPECT_EQ(exchange(bytes), "");
    settle();
    auto errors = sink_.find("Connection handler error", "zendra::server");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].field("error"), "Failed to read MLLP message");
  }
  EXPECT_EQ(store_.count(), 0u);
  EXPECT_NE(exchange(mllp_frame(kMessage), false).find("MSA|AA|CTRL-42"), std::string::npos);
  EXPECT_EQ(store_.count(), 1u);
}

// A small budget lowers the cap of a frame's content to what the budget less
// its reserve for small frames can hold, less one byte.
TEST_F(MllpServerTest, ASmallBudgetBoundsTheFrameContent) {
  const std::size_t budget = 1'048'576;
  start(MllpLimits{.frame_memory_budget = budget});
  const std::size_t largest = budget - budget / 16 - 1;
  ASSERT_EQ(largest, 983'039u);
  EXPECT_EQ(server_->memory()->max_frame_content(), largest);
  auto message_of = [](std::size_t size) {
    std::string text = kMessage + "\rOBX|1|ED|||";
    text.resize(size, 'x');
    return text;
  };
  EXPECT_NE(exchange(mllp_frame(message_of(largest)), false).find("MSA|AA|CTRL-42"), std::string::npos);
  for (std::size_t size : {largest + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    sink_.clear();
    EXPECT_EQ(exchange(mllp_frame(message_of(size)), false), "");
    settle();
    auto errors = sink_.find("Connection handler error", "zendra::server");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].field("error"), "Failed to read MLLP message");
  }
  EXPECT_EQ(store_.count(), 1u);
  // The reader's own text, the cause beneath what the log shows.
  MllpFrameReader reader(largest);
  EXPECT_EQ(reader.feed(mllp_frame(message_of(largest + 1))).status, FrameStatus::Error);
  EXPECT_EQ(reader.error().text(), "MLLP frame larger than 983039 bytes");
}

TEST_F(MllpServerTest, FailedStoreGetsNoAnswer) {
  store_.fail = true;
  start();
  EXPECT_EQ(exchange(mllp_frame(kMessage), false), "");
  settle();
  auto errors = sink_.find("Connection handler error", "zendra::server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("error"), "Failed to enqueue message");
  EXPECT_FALSE(sink_.contains("Sent ACK response"));
}

TEST_F(MllpServerTest, AcknowledgementWaitsForTheStoreToReturn) {
  std::promise<void> release;
  store_.hold = release.get_future().share();
  start();
  auto socket = connect();
  asio::write(socket, asio::buffer(mllp_frame(kMessage)));
  // Nothing may arrive while the store has not returned.
  pollfd readable{socket.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 100), 0);
  release.set_value();
  EXPECT_NE(read_to_end(socket).find("MSA|AA|CTRL-42"), std::string::npos);
}

// A store step that reports through a callback: the connection waits for
// the report, answers a stored message and leaves a failed one unanswered.
TEST_F(MllpServerTest, AReportingStoreIsAnsweredOnlyAfterItsReport) {
  start({}, /*reporting=*/true);
  struct Case {
    bool stored;
    bool answered;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    auto socket = connect();
    asio::write(socket, asio::buffer(mllp_frame(kMessage)));
    std::optional<StoreDone> done;
    for (int i = 0; i < 1000 && !(done = store_.take_report()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done);
    pollfd readable{socket.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 100), 0);
    // Reported from a thread of its own, as the queue's committer does.
    std::thread report(
        [&] { (*done)(c.stored ? StoreOutcome("record-1") : common::unexpected(common::Error{"disk full"})); });
    report.join();
    EXPECT_EQ(read_to_end(socket).find("MSA|AA|CTRL-42") != std::string::npos, c.answered);
  }
  settle();
  EXPECT_EQ(sink_.find("Sent ACK response").size(), 1u);
  EXPECT_EQ(sink_.find("Connection handler error").size(), 1u);
}

TEST_F(MllpServerTest, IdleConnectionIsClosedUnanswered) {
  start(MllpLimits{.idle_limit = 200ms});
  EXPECT_EQ(exchange("\x0bMSH|^~\\&|half a message", /*half_close=*/false), "");
  settle();
  auto errors = sink_.find("Connection handler error", "zendra::server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("error"), "Failed to read MLLP message");
  EXPECT_EQ(store_.count(), 0u);
}

TEST_F(MllpServerTest, ThousandIdleConnectionsDoNotStopANormalSender) {
  start();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(connect());
  EXPECT_NE(exchange(mllp_frame(kMessage), false).find("MSA|AA|CTRL-42"), std::string::npos);
  EXPECT_EQ(store_.count(), 1u);
  // A stop closes the idle connections unanswered and the tracker empties.
  stop();
  for (auto& socket : idle) ASSERT_EQ(read_to_end(socket), "");
  EXPECT_EQ(store_.count(), 1u);
}

TEST_F(MllpServerTest, RestartBindsTheSamePortAtOnce) {
  start();
  // The server closes first, so its side of this connection sits in TIME_WAIT.
  ASSERT_NE(exchange(mllp_frame(kMessage), false).find("MSA|AA"), std::string::npos);
  stop();
  auto again = std::make_shared<MllpServer>("127.0.0.1", port_, store_.step(), runtime::TaskTracker{});
  auto bound = runtime_.block_on(MllpServer::bind(again));
  EXPECT_TRUE(bound) << bound.error().full_text();
}

TEST_F(MllpServerTest, RunReportsAPortInUseAndEndsOnStop) {
  tcp::acceptor holder(client_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto taken = holder.local_endpoint().port();
  auto server = std::make_shared<MllpServer>("127.0.0.1", taken, store_.step(), tracker_);
  auto failed = runtime_.block_on(MllpServer::run(server, stop_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to bind TCP server to 127.0.0.1:" + std::to_string(taken));
  EXPECT_FALSE(failed.error().cause.empty());

  auto free_server = std::make_shared<MllpServer>("127.0.0.1", 0, store_.step(), tracker_);
  auto running = asio::co_spawn(runtime_.context(), MllpServer::run(free_server, stop_), asio::use_future);
  stop_.fire();
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(sink_.contains("TCP server listening", "zendra::server"));
}

TEST_F(MllpServerTest, AcceptLoopPausesWhenOutOfDescriptors) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZENDRA_SANITIZED_BUILD 1  // clang names the sanitizers this way
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZENDRA_SANITIZED_BUILD)
  // The sanitizers' own checks need descriptors of their own and report
  // false errors once none are left; the plain build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  start(MllpLimits{.accept_pause = 1h});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::open("/dev/null", O_RDONLY);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 64);
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Use up every descriptor: the server's accept finds none left.
  // The client's socket (and its reactor) exist before the descriptors run out.
  tcp::socket client(client_io_);
  client.open(tcp::v4());
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));

  // One failure is logged, then the loop waits instead of spinning.
  auto failures = [&] { return sink_.find("Failed to accept connection", "zendra::server").size(); };
  for (int i = 0; i < 5000 && failures() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(failures(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(failures(), 1u);
  EXPECT_FALSE(sink_.find("Failed to accept connection")[0].field("error")->empty());

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  stop();  // the stop cuts the pause short
}

// Writes `bytes` from a thread of its own, so that a sender the server does
// not read (back-pressure) never blocks the test.
struct BackgroundSender {
  BackgroundSender(std::uint16_t port, std::string bytes) : io(), socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    thread = std::thread([this, bytes = std::move(bytes)] {
      boost::system::error_code error;
      asio::write(socket, asio::buffer(bytes), error);
      done = true;
    });
  }
  ~BackgroundSender() { close(); }
  void close() {
    boost::system::error_code error;
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
    if (thread.joinable()) thread.join();
  }
  asio::io_context io;
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(MllpServerTest, HeldFramesStayWithinTheBudgetAndASmallSenderIsServed) {
  const std::size_t budget = 4 * 1024 * 1024;
  start(MllpLimits{.frame_memory_budget = budget});
  // Unterminated frames, each larger than the budget can hold twice.
  std::vector<std::unique_ptr<BackgroundSender>> hostile;
  for (int i = 0; i < 6; ++i) {
    hostile.push_back(std::make_unique<BackgroundSender>(port_, "\x0b" + std::string(3 * 1024 * 1024, 'x')));
  }
  // At most the budget, one frame beyond it for the one connection that may
  // go over so that frames always end, and what the connections waiting for
  // the rest of the budget took out of the reserve (a small frame each).
  // Six frames of 3 MiB would hold 18 MiB.
  const std::size_t bound = 2 * budget + 4 * 1024 * 1024;
  ASSERT_TRUE(eventually([&] { return server_->frame_memory_in_use() >= budget / 2; }));
  std::this_thread::sleep_for(200ms);  // give the held frames every chance to take more
  EXPECT_LE(server_->frame_memory_in_use(), bound);
  EXPECT_NE(exchange(mllp_frame(kMessage), false).find("MSA|AA|CTRL-42"), std::string::npos)
      << "the reserve serves a well-behaved sender";
  EXPECT_LE(server_->frame_memory_in_use(), bound);
  for (auto& h : hostile) h->close();
  ASSERT_TRUE(eventually([&] { return server_->frame_memory_in_use() == 0; })) << "every charge is given back";
  EXPECT_EQ(store_.count(), 1u);
}

TEST_F(MllpServerTest, LargeMessagesWaitForTheBudgetAndAreAllStored) {
  const std::size_t budget = 8 * 1024 * 1024;
  start(MllpLimits{.frame_memory_budget = budget});
  // Four messages of 2.5 MiB at once: together beyond the budget.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    const std::string text = "MSH|^~\\&|LAB|NORTH|||20240101||ORU^R01|BIG" + std::to_string(i) + "|P|2.5\rOBX|1|ED|||" +
                             std::string(2560 * 1024, 'A' + i);
    answers.push_back(std::async(std::launch::async, [this, text] {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      boost::system::error_code error;
      asio::write(socket, asio::buffer(mllp_frame(text)), error);
      return read_to_end(socket);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    EXPECT_NE(answers[i].get().find("MSA|AA|BIG" + std::to_string(i)), std::string::npos);
  }
  settle();
  ASSERT_EQ(store_.count(), 4u);
  const std::size_t header = std::string("MSH|^~\\&|LAB|NORTH|||20240101||ORU^R01|BIG0|P|2.5\rOBX|1|ED|||").size();
  for (const auto& stored : store_.stored) EXPECT_EQ(stored.text.size(), 2560u * 1024 + header);
  EXPECT_EQ(server_->frame_memory_in_use(), 0u);
}

TEST_F(MllpServerTest, BeyondTheCapTheLongestWaitingConnectionMakesRoom) {
  start(MllpLimits{.max_connections = 4});
  EXPECT_EQ(server_->max_connections(), 4u);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect());
    // Each is seen waiting before the next arrives, so their order is known.
    ASSERT_TRUE(eventually([&] { return sink_.find("Accepted new connection").size() == std::size_t(i + 1); }));
  }
  EXPECT_NE(exchange(mllp_frame(kMessage), false).find("MSA|AA|CTRL-42"), std::string::npos);
  // Awaited with a limit: a connection left open would block the read for good.
  pollfd closed{idle[0].native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 10000), 1) << "the oldest waiting connection is still open";
  EXPECT_EQ(read_to_end(idle[0]), "") << "the oldest waiting connection was closed";
  for (std::size_t i = 1; i < idle.size(); ++i) {
    idle[i].non_blocking(true);
    char byte;
    boost::system::error_code error;
    idle[i].read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::would_block) << "connection " << i << " is still open";
  }
  EXPECT_EQ(store_.count(), 1u);
}

TEST(PeerAddress, UsesTheSocketAddressForm) {
  EXPECT_EQ(peer_address_text({asio::ip::make_address("10.1.2.3"), 7700}), "10.1.2.3:7700");
  EXPECT_EQ(peer_address_text({asio::ip::make_address("::1"), 51000}), "[::1]:51000");
}

}  // namespace
}  // namespace zendra::server
