// Shared pieces of the commands' tests: a fresh home, a runtime, a state
// store, a recording application handle, captured console lines and a
// request whose answer can be awaited from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/testing/stub_http_server.hpp"
#include "platform/testing/test_support.hpp"
#include "zendra/config.hpp"
#include "zendra/runtime.hpp"

namespace app::testing {

// Lines printed through a `Console`, kept per stream.
class ConsoleLines {
 public:
  // Both lambdas hold `this`, so the object must outlive every Console made here, including copies
  // kept in settings.
  Console console() {
    return Console{[this](std::string_view line) { add(out_, line); },
                   [this](std::string_view line) { add(err_, line); }};
  }
  // Returns a copy made under the lock, so a test can read it while a command on another thread is
  // still printing.
  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void add(std::vector<std::string>& lines, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

// The answers a request got, with the thread that gave each.
class ReplyBox {
 public:
  // The lambda holds a pointer to this box, so the box must live until the last answer. Reply and
  // thread id are pushed under one lock, which keeps equal indexes in both vectors belonging to
  // the same answer.
  CommandResponder responder() {
    return [this](CommandReply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The first answer, waiting at most `limit` for it.
  std::optional<CommandReply> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an answer that came first, as with a
    // synchronous command, returns at once and a spurious wake-up does not end the wait.
    changed_.wait_for(lock, limit, [this] { return !replies_.empty(); });
    if (replies_.empty()) return std::nullopt;
    // Copied rather than removed: a second wait gives the same reply and `count()` still shows
    // duplicates.
    return replies_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    // A default id matches no running thread, so before the first answer a comparison with any
    // real thread is false.
    return threads_.empty() ? std::thread::id() : threads_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandReply> replies_;
  std::vector<std::thread::id> threads_;
};

// A TCP listener on 127.0.0.1 that holds its port for the test's lifetime.
class TakenPort {
 public:
  // Port 0 lets the system pick a free port. This acceptor constructor also binds and listens, so
  // `port()` is valid at once.
  TakenPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Must stay declared before the acceptor, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : home_env_("HOME", home_.path().string()),
        config_env_("XDG_CONFIG_HOME", (home_.path() / ".config").string()),
        data_env_("XDG_DATA_HOME", (home_.path() / ".local" / "share").string()) {
    settings_.console = lines_.console();
    settings_.probe.url.port = closed_port();
    // Copies the probe, so the port has to be set before this line. A test that later changes
    // `settings_.probe` leaves the external probe on the closed port.
    settings_.external.probe = settings_.probe;
    settings_.external.probe.health_tries = 2;
    settings_.external.probe.health_interval = std::chrono::milliseconds(10);
    // The fixture only names this directory and does not create it; a test that needs resources
    // has to put them there.
    settings_.external.resource_dir = [dir = home_.path() / "resources"]() -> common::Result<std::filesystem::path> {
      return dir;
    };
    settings_.external.kill_grace = std::chrono::milliseconds(500);
    settings_.external.kill_wait = std::chrono::milliseconds(500);
  }

  CommandContext context() {
    // Copies `settings_` at each call: a change made afterwards reaches later dispatches only,
    // while the state store and application handle are shared by all contexts.
    return CommandContext{runtime_.executor(), state_, app_, std::make_shared<const CommandSettings>(settings_)};
  }

  // Dispatches and waits for the answer; none when the name was not taken.
  std::optional<CommandReply> call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                   ReplyBox* box = nullptr) {
    ReplyBox local;
    ReplyBox& target = box ? *box : local;
    // A refused name returns nullopt without failing the test; a timeout returns nullopt too, but
    // records a failure. Pass `box` to check the count or thread afterwards.
    if (!dispatch_command(context(), CommandRequest{command, std::move(args), "main", target.responder()}))
      return std::nullopt;
    auto reply = target.wait();
    EXPECT_TRUE(reply.has_value()) << command << " was not answered";
    return reply;
  }

  // A broker configuration on ports chosen by the system, in the home.
  zendra::Config broker_config() const {
    zendra::Config c;
    c.tcp.host = "127.0.0.1";
    c.tcp.port = 0;
    c.api.host = "127.0.0.1";
    c.api.port = 0;
    c.lumo.data_dir = home_.path() / "queue";
    c.workers.count = 1;
    c.sinks.push_back(zendra::SinkConfig{zendra::SinkConfig::Webhook{"http://127.0.0.1:9/hl7", std::nullopt, 30}});
    return c;
  }

  static EmbeddedServiceTimings quick_timings() {
    EmbeddedServiceTimings t;
    t.ready_limit = std::chrono::milliseconds(20'000);
    t.stop_limit = std::chrono::milliseconds(10'000);
    t.parts_stop_limit = std::chrono::milliseconds(20'000);
    return t;
  }

  std::filesystem::path config_file() const { return home_.path() / ".config" / "zendra" / "config" / "config.yaml"; }

  // Declared before the three environment overrides because their initializers read its path.
  platform::testing::TempDir home_;
  platform::testing::ScopedEnv home_env_;
  platform::testing::ScopedEnv config_env_;
  platform::testing::ScopedEnv data_env_;
  zendra::runtime::Runtime runtime_;
  std::shared_ptr<StateStore> state_ = std::make_shared<StateStore>();
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  ConsoleLines lines_;
  CommandSettings settings_;
};

// Does not fail on a missing or successful reply but returns a bracketed text, such as `<success:
// null>`, so a failed comparison shows what came instead.
inline std::string error_of(const std::optional<CommandReply>& reply) {
  if (!reply) return "<no reply>";
  if (reply->has_value()) return "<success: " + reply->value().dump() + ">";
  return reply->error().text();
}

// The mirror of `error_of`: a failure becomes a JSON string holding its error text.
inline nlohmann::json value_of(const std::optional<CommandReply>& reply) {
  if (!reply) return "<no reply>";
  if (!reply->has_value()) return "<error: " + reply->error().text() + ">";
  return reply->value();
}

}  // namespace app::testing
