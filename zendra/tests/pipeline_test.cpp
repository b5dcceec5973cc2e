/*
 * Tests the way of a message from intake to webhook: HL7 texts go in over MLLP or through a
 * watched folder, a local HTTP receiver takes the deliveries, and the queue's storage is read to
 * see what was kept. The broker runs inside the test through TestBroker or, where it has to be
 * killed, as a child process through HostProcess; the retry test builds only queue, sink and
 * workers. Control ids tie the ends together, being sent in the message, repeated in the
 * acknowledgement and read back from the webhook body. In the kill tests the sender threads and
 * the receiver's thread fill two sets of ids under one mutex, and the acknowledged ids must be a
 * subset of those delivered and of those stored.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/queue_test_support.hpp"
#include "zendra/testing/test_broker.hpp"
#include "zendra/worker/pool.hpp"

// The program has to declare this itself under POSIX; HostProcess passes it on so that the child
// gets the test's environment.
extern char** environ;

namespace zendra {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::acked_id;
using testing::eventually;
using testing::hl7_text;
using testing::HttpReceiver;
using testing::mllp_exchange;

// The control id (MSH-10) of a webhook body's message.
std::string control_id_of_body(const std::string& body) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object, so
  // the result is an empty id. The kill tests call this on the receiver's thread, inside its
  // answer function.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("message")) return "";
  auto message = Hl7Message::parse(json["message"].get<std::string>());
  return message ? message->control_id() : "";
}

class PipelineTest : public testing::QueueFixture {};

// Messages from Debian's mllp_send (python3-hl7), one file and one process
// each: 1,000 with ZENDRA_FULL=1, 200 by default. The tool's function is
// called straight from its module, since its console script spends most of
// a run loading the entry-point machinery.
TEST_F(PipelineTest, MllpSendMessagesAreAcknowledgedAndDeliveredOnce) {
  // Only the variable's presence counts here; its value is not read.
  const int kMessages = std::getenv("ZENDRA_FULL") ? 1000 : 200;
  HttpReceiver receiver;
  testing::TestBrokerOptions options;
  options.data_dir = dir_.path() / "broker";
  options.webhook_url = receiver.url();
  options.secret = "s3cret";
  auto broker = testing::TestBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().text();
  const auto port = (*broker)->mllp_port();

  fs::create_directories(dir_.path() / "send");
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    // Counting from 100000 keeps the ids equally long: CTRL100000 to CTRL100999 in the full run.
    ids.push_back("CTRL" + std::to_string(100000 + i));
    // The temporary stream closes at the end of the statement, so each file is complete before a
    // sender reads it.
    std::ofstream(dir_.path() / "send" / (ids.back() + ".hl7")) << hl7_text(ids.back());
  }
  std::atomic<int> next{0};
  std::mutex mutex;
  std::map<std::string, std::string> acks;  // file's id -> MSA-2
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      // The shared counter hands each index to one thread. A thread leaves once it draws kMessages
      // or more, so the counter ends 8 above kMessages.
      for (int i; (i = next++) < kMessages;) {
        // Under `-c` Python sets argv[0] to "-c", hence the assignment. Error output is merged
        // into the pipe and so lands in the same string as the reply.
        auto command =
            "/usr/bin/python3 -c 'import sys; from hl7.client import mllp_send; "
            "sys.argv[0] = \"mllp_send\"; mllp_send()' --loose -p " +
            std::to_string(port) + " -f " + (dir_.path() / "send" / (ids[i] + ".hl7")).string() + " 127.0.0.1 2>&1";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
          char buffer[4096];
          std::size_t n;
          while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
          ::pclose(pipe);
        }
        // Taken only after the child process has ended, so the eight senders wait for each other
        // just for the map entry.
        std::lock_guard lock(mutex);
        acks[ids[i]] = acked_id(output);
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(acks.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, msa2] : acks) ASSERT_EQ(msa2, id);

  // The receiver counts a request before it records and answers it, so the count alone does not
  // show a finished delivery. The second wait, for the completed state, covers that before the
  // broker is stopped. Using >= lets a duplicate through to the per-id check at the end, which
  // names it.
  ASSERT_TRUE(eventually([&] { return receiver.request_count() >= static_cast<std::size_t>(kMessages); }));
  auto& queue = *(*broker)->queue();
  ASSERT_TRUE(eventually(
      [&] { return queue.storage()->count_by_state()->completed == static_cast<std::uint64_t>(kMessages); }));
  (*broker)->stop();

  std::map<std::string, int> delivered;
  for (const auto& request : receiver.requests()) {
    EXPECT_EQ(request.authorization, "Bearer s3cret");
    // The ordered variant keeps the keys as the body has them. The plain type sorts them, and
    // "direction" would come first whatever the broker had sent.
    auto json = nlohmann::ordered_json::parse(request.body);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json.begin().key(), "direction");
    EXPECT_EQ(json["direction"], "inbound");
    auto id = control_id_of_body(request.body);
    // Rebuilding the text from the id compares the whole message, so a change to any other field
    // fails too.
    EXPECT_EQ(json["message"], hl7_text(id));
    ++delivered[id];
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << id;
}

// A receiver answering 500: the real sink and workers on a manual clock.
TEST_F(PipelineTest, AFailingWebhookIsRetriedWithBackOffThenFailed) {
  HttpReceiver receiver([](std::size_t, const std::string&) { return 500; });
  auto queue = open_queue(3);
  runtime::Runtime runtime;
  runtime::StopSignal stop;
  auto sinks = worker::create_sinks({SinkConfig{SinkConfig::Webhook{receiver.url(), std::nullopt, 5}}});
  auto pool = std::make_shared<worker::WorkerPool>(sinks, std::nullopt, queue, 2, runtime::TaskTracker(),
                                                   worker::WorkerTiming{5ms, 5ms});
  auto id = *queue->enqueue(testing::hl7("RETRY1"), MessagePriority::Normal, {});
  auto ended = asio::co_spawn(runtime.context(), worker::WorkerPool::start(pool, stop), asio::use_future);

  // Bounds in whole seconds for the waits after the first and second attempt. The cast below drops
  // fractions, so 13 to 16 accepts a wait from 13 s to just under 17 s.
  const std::pair<int, int> ranges[] = {{13, 16}, {27, 33}};
  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(eventually([&] { return (*queue->storage()->get(id))->attempts == attempt; }));
    auto r = **queue->storage()->get(id);
    EXPECT_EQ(r.state, MessageState::Retrying);
    EXPECT_EQ(r.last_error, "Sink 0 failed: HTTP 500 Internal Server Error from webhook: ");
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(*r.next_retry - clock_->now_utc()).count();
    EXPECT_GE(wait, ranges[attempt - 1].first);
    EXPECT_LE(wait, ranges[attempt - 1].second);
    // The clock has not moved since the attempt, so a higher count would mean a retry sent before
    // it was due.
    EXPECT_EQ(receiver.request_count(), attempt);
    // Jumps to the due time instead of waiting out the back-off. The second jump releases the
    // third attempt, whose failure is final.
    clock_->set(*r.next_retry);
  }
  ASSERT_TRUE(eventually([&] { return (*queue->storage()->get(id))->state == MessageState::Failed; }));
  stop.fire();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto r = **queue->storage()->get(id);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_FALSE(r.next_retry);
  EXPECT_EQ(receiver.request_count(), 3u);
}

TEST_F(PipelineTest, FolderIntakeFeedsTheWebhook) {
  HttpReceiver receiver;
  testing::TestBrokerOptions options;
  options.data_dir = dir_.path() / "broker";
  options.webhook_url = receiver.url();
  options.watch_dir = dir_.path() / "in";
  // Folder and file exist before the broker starts, so this covers files already waiting, not only
  // those that arrive later.
  fs::create_directories(*options.watch_dir);
  std::ofstream(*options.watch_dir / "early.hl7") << hl7_text("FILE1");
  auto broker = testing::TestBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().text();
  ASSERT_TRUE(eventually([&] { return receiver.request_count() == 1; }));
  (*broker)->stop();
  EXPECT_EQ(control_id_of_body(receiver.requests()[0].body), "FILE1");
  EXPECT_TRUE(fs::exists(*options.watch_dir / "processed" / "early.hl7"));
}

// Large messages from both intakes at once, under one budget too small to
// hold them together, with the workers delivering them beside: the two
// intakes take turns at the gate, and none waits for the other for ever.
TEST_F(PipelineTest, LargeFramesAndLargeFilesShareOneSmallBudget) {
  constexpr int kEach = 4;
  HttpReceiver receiver;
  testing::TestBrokerOptions options;
  options.data_dir = dir_.path() / "broker";
  options.webhook_url = receiver.url();
  options.watch_dir = dir_.path() / "in";
  options.frame_memory_budget = 4 * 1024 * 1024;
  fs::create_directories(*options.watch_dir);
  auto broker = testing::TestBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().text();
  // Each text is a little over 1.5 MiB: two fit in the 4 MiB budget by size, three (4.5 MiB) do
  // not, and eight are sent.
  auto large = [](const std::string& id) { return hl7_text(id) + "\rOBX|1|ED|||" + std::string(1536 * 1024, 'x'); };
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kEach; ++i) {
    // The async policy forces a thread per exchange; a deferred task would not run until get(),
    // and wait_for would not report it ready. Port and text are captured by value, so the task
    // does not depend on the loop variable.
    answers.push_back(
        std::async(std::launch::async, [port = (*broker)->mllp_port(), text = large("TCP" + std::to_string(i))] {
          return mllp_exchange(port, text);
        }));
    const auto name = "file" + std::to_string(i) + ".hl7";
    std::ofstream(dir_.path() / name) << large("FILE" + std::to_string(i));
    // Written outside the watched folder and then renamed into it, so the broker cannot pick up a
    // half-written file.
    fs::rename(dir_.path() / name, *options.watch_dir / name);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(answers[i].wait_for(60s), std::future_status::ready);
    EXPECT_EQ(acked_id(answers[i].get()), "TCP" + std::to_string(i));
  }
  for (int i = 0; i < kEach; ++i) {
    const auto name = "file" + std::to_string(i) + ".hl7";
    EXPECT_TRUE(eventually([&] { return fs::exists(*options.watch_dir / "processed" / name); })) << name;
  }
  ASSERT_TRUE(eventually([&] { return receiver.request_count() == 2 * kEach; }));
  (*broker)->stop();
  std::set<std::string> delivered;
  for (const auto& request : receiver.requests()) delivered.insert(control_id_of_body(request.body));
  // Eight distinct ids among eight requests leave no room for a duplicate or a lost message.
  EXPECT_EQ(delivered.size(), 2u * kEach) << "each delivered once";
}

// A broker process of its own, killed while senders are running.
class HostProcess {
 public:
  HostProcess(const fs::path& data_dir, const std::string& url, const fs::path& port_file) {
    // The file's appearance is the sign that the new process is up. One left by an earlier process
    // on the same path would end the wait at once and give a stale port.
    fs::remove(port_file);
    std::vector<std::string> args = {ZENDRA_PIPELINE_HOST, data_dir.string(), url, port_file.string()};
    // The pointers lead into the strings of `args`, which therefore must not change or go away
    // before the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, ZENDRA_PIPELINE_HOST, nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(port_file); }));
    std::ifstream(port_file) >> port_;
  }
  // Does nothing after an explicit end(), and otherwise keeps a test that returns early from
  // leaving the process behind.
  ~HostProcess() { end(SIGKILL); }
  std::uint16_t port() const { return port_; }
  // Sends `signal` and reaps the process; its exit status.
  int end(int signal) {
    // This guard matters: kill() with pid -1 would signal every process the user may signal, and
    // with 0 the test's own process group.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    // Holds the raw wait status, to be read with WIFEXITED, WIFSIGNALED and the like.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PipelineTest, EveryAcknowledgedMessageSurvivesAKillAndIsDelivered) {
  const int target = std::getenv("ZENDRA_FULL") ? 2000 : 300;
  std::mutex mutex;
  std::set<std::string> delivered;
  // The id is noted before the 204 goes out, so a delivery the broker sees confirmed is already in
  // the set. The receiver is declared after the mutex and the set, so its thread is joined before
  // they are destroyed, and it outlives both broker processes, which keeps the url valid across
  // the restart.
  HttpReceiver receiver([&](std::size_t, const std::string& body) {
    std::lock_guard lock(mutex);
    delivered.insert(control_id_of_body(body));
    return 204;
  });
  const auto data = dir_.path() / "broker";
  const auto port_file = dir_.path() / "port";
  std::set<std::string> acked;
  {
    HostProcess host(data, receiver.url(), port_file);
    std::atomic<int> next{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        while (!killed) {
          auto id = "K" + std::to_string(next++);
          auto answer = acked_id(mllp_exchange(host.port(), hl7_text(id)));
          // No acknowledgement, as when the kill cuts the exchange: the id is dropped and not sent
          // again. Its message may still have been stored, which the subset checks allow.
          if (answer.empty()) continue;
          EXPECT_EQ(answer, id);
          std::lock_guard lock(mutex);
          acked.insert(answer);
        }
      });
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return acked.size() >= static_cast<std::size_t>(target);
    }));
    // The kill comes before the flag so that it hits live traffic. The senders then fail their
    // exchanges, see the flag and end; they use `host`, so they are joined while it exists.
    int status = host.end(SIGKILL);
    killed = true;
    for (auto& t : senders) t.join();
    // Shows that the process ran until the signal and had not exited by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  {
    HostProcess host(data, receiver.url(), port_file);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      // std::includes needs both ranges sorted, which the sets provide. Acknowledged {K1, K3}
      // against delivered {K1, K2, K3} passes, and a repeated delivery merges into one entry.
      return std::includes(delivered.begin(), delivered.end(), acked.begin(), acked.end());
    }));
    // Everything still stored is delivered before the broker stops.
    int status = host.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The database is opened here only after the second process has ended.
  config_.data_dir = data;
  auto queue = open_queue();
  auto stats = *queue->storage()->count_by_state();
  EXPECT_EQ(stats.processing, 0u);
  auto page = queue->storage()->list(std::nullopt, ~0ull, 0);
  ASSERT_TRUE(page);
  std::set<std::string> stored;
  for (const auto& r : page->messages) {
    auto m = Hl7Message::parse(r.content);
    ASSERT_TRUE(m);
    stored.insert(m->control_id());
  }
  // The acknowledged messages were delivered by now, so this also needs completed records to stay
  // in the store.
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), acked.begin(), acked.end()));
  std::cout << acked.size() << " acknowledged before the kill, " << stored.size() << " stored\n";
}

// Shared commits under kills: 16 senders against the broker process, a
// SIGKILL at a random moment of each round (100 rounds with ZENDRA_FULL=1),
// a restart on the same file. Every acknowledged message is stored (none was
// acknowledged from a commit that did not return) and is later delivered.
TEST_F(PipelineTest, KillsAtRandomMomentsUnderSharedCommitsLoseNoAcknowledgedMessage) {
  const int rounds = std::getenv("ZENDRA_FULL") ? 100 : 6;
  std::mutex mutex;
  std::set<std::string> delivered;
  HttpReceiver receiver([&](std::size_t, const std::string& body) {
    std::lock_guard lock(mutex);
    delivered.insert(control_id_of_body(body));
    return 204;
  });
  const auto data = dir_.path() / "broker";
  const auto port_file = dir_.path() / "port";
  std::set<std::string> acked;
  // The fixed seed repeats the same pauses in each run, though where a kill falls in the broker's
  // work still depends on scheduling.
  common::SeededRandom random(2024);
  // Counts on across the rounds, so no id is used twice and a lost message cannot hide behind an
  // earlier one with the same id.
  std::atomic<int> next{0};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round opens the data that the previous round's kill left behind.
    HostProcess host(data, receiver.url(), port_file);
    std::atomic<bool> killed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 16; ++t) {
      senders.emplace_back([&] {
        while (!killed) {
          auto id = "R" + std::to_string(next++);
          auto answer = acked_id(mllp_exchange(host.port(), hl7_text(id)));
          if (answer.empty()) continue;
          EXPECT_EQ(answer, id);
          std::lock_guard lock(mutex);
          acked.insert(answer);
        }
      });
    }
    // A pause of 20 to 419 ms, counted from when the broker's port is known and the senders are
    // started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random.below(400)));
    int status = host.end(SIGKILL);
    killed = true;
    for (auto& t : senders) t.join();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // An empty set is a subset of anything, so without this the checks below could pass with nothing
  // tested.
  ASSERT_FALSE(acked.empty());
  {
    HostProcess host(data, receiver.url(), port_file);
    // A long backlog after many rounds: wait while deliveries go on.
    std::size_t before = 0;
    for (;;) {
      bool done = eventually([&] {
        std::lock_guard lock(mutex);
        return std::includes(delivered.begin(), delivered.end(), acked.begin(), acked.end());
      });
      // Has to come after eventually(), whose condition locks the same non-recursive mutex.
      std::lock_guard lock(mutex);
      // Each pass gets a full wait. If 500 ids were delivered after one pass and 700 after the
      // next, it goes on; still 500 means the deliveries have stalled, and the assertion ends the
      // test.
      if (done || delivered.size() == before) {
        ASSERT_TRUE(done);
        break;
      }
      before = delivered.size();
    }
    int status = host.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  config_.data_dir = data;
  auto queue = open_queue();
  auto page = queue->storage()->list(std::nullopt, ~0ull, 0);
  ASSERT_TRUE(page);
  std::set<std::string> stored;
  for (const auto& r : page->messages) stored.insert(Hl7Message::parse(r.content)->control_id());
  // Only the acknowledged ids are required; a message stored just before a kill cut off its
  // acknowledgement may be there as well.
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), acked.begin(), acked.end()));
  EXPECT_EQ(queue->storage()->count_by_state()->processing, 0u);
  std::cout << rounds << " rounds, " << acked.size() << " acknowledged, " << stored.size() << " stored\n";
}

}  // namespace
}  // namespace zendra
