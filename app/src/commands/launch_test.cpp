// The broker start on launch: events, printed lines, dialogs and the
// once-only state for each outcome, and a dialog that waits without holding
// a runtime thread.
#include "app/commands/launch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>

#include "commands_test_support.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using Events = std::vector<RecordingAppHandle::Event>;
using Lines = std::vector<std::string>;
using testing::closed_port;
using testing::CommandsTest;
using testing::StubHttpServer;
using testing::StubReply;
using testing::TakenPort;

// Runs one launch to its end on the fixture's runtime, so that a test can then read the recorded
// events, lines, dialogs and stored state without waiting.
class LaunchTest : public CommandsTest {
 protected:
  // Keeps a launch short: 1 ms of delay, then two health tries 10 ms apart. The probe points at a
  // closed port, so external mode fails unless a test sets another one. `load_config` stays unset,
  // which makes an embedded launch use the real loader.
  LaunchSettings launch_settings() {
    LaunchSettings s;
    s.start_delay = std::chrono::milliseconds(1);
    s.timings = quick_timings();
    s.console = lines_.console();
    s.probe.url.port = closed_port();
    s.probe.health_tries = 2;
    s.probe.health_interval = std::chrono::milliseconds(10);
    return s;
  }

  void launch(ServiceMode mode, LaunchSettings settings) {
    runtime_.block_on(start_broker_on_launch(app_, mode, state_, std::move(settings)));
  }

  // Does nothing when no state was stored or the stored one is empty, so it can follow any
  // outcome.
  void stop_stored_service() {
    auto stored = state_->try_get<EmbeddedServiceState>();
    if (!stored || stored->empty()) return;
    auto locked = stored->service;
    // The pointer is passed as a parameter and not captured: parameters are kept in the
    // coroutine's frame, captures only in the lambda object.
    auto stop = [](std::shared_ptr<LockedEmbeddedService> locked) -> asio::awaitable<void> {
      auto service = co_await locked->lock();
      co_await service->stop();
    };
    runtime_.block_on(stop(locked));
  }
};

TEST_F(LaunchTest, AnEmbeddedStartStoresTheRunningServiceOnce) {
  auto settings = launch_settings();
  settings.load_config = [c = broker_config()]() -> common::Result<zendra::Config> { return c; };
  launch(ServiceMode::Embedded, settings);

  EXPECT_EQ(app_->events(), (Events{{"service:starting", "Starting embedded Zendra service..."},
                                    {"service:ready", "Embedded Zendra service is ready!"}}));
  EXPECT_EQ(lines_.out(),
            (Lines{"🚀 Starting Zendra in embedded mode", "✅ Embedded service initialized, starting components...",
                   "✅ Embedded Zendra service started successfully"}));
  EXPECT_TRUE(lines_.err().empty());
  EXPECT_TRUE(app_->dialogs().empty());
  auto stored = state_->try_get<EmbeddedServiceState>();
  ASSERT_NE(stored, nullptr);
  ASSERT_FALSE(stored->empty());
  // try_lock does not wait, so owning the lock here shows that the launch left the service
  // unlocked.
  auto guard = stored->service->mutex().try_lock();
  ASSERT_TRUE(guard.owns_lock());
  guard.release();

  // The commands that take the state now run their bodies.
  state_->manage(ServiceMode::Embedded);
  auto config = call("get_zendra_configuration");
  ASSERT_TRUE(config && config->has_value()) << testing::error_of(config);
  EXPECT_EQ(config->value(), broker_config().to_json_value().value());
  // The launch ends while the broker goes on running, so the test has to stop it through the
  // stored state.
  stop_stored_service();
}

TEST_F(LaunchTest, AConfigurationThatCannotBePreparedReportsThreeWaysAndStoresNothing) {
  // A config.yaml with a syntax error in a fresh home.
  std::filesystem::create_directories(config_file().parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // loader reads it.
  std::ofstream(config_file()) << "tcp: [unclosed\n";
  // The expected text comes from the loader itself, run on the same file, so the test does not
  // depend on the wording of the syntax error.
  auto expected = load_or_create_config();
  ASSERT_FALSE(expected);
  const std::string error = expected.error().text();

  launch(ServiceMode::Embedded, launch_settings());
  const std::string text = initialization_failure_text(error);
  EXPECT_EQ(text, "Failed to initialize embedded service: " + error +
                      "\n\nPlease check:\n- Application has permission to create directories\n- User profile "
                      "directory is accessible\n- Configuration file syntax is correct");
  EXPECT_EQ(app_->events(),
            (Events{{"service:starting", "Starting embedded Zendra service..."}, {"service:error", text}}));
  // The line about the initialized service is absent: the launch ended before a service was built.
  EXPECT_EQ(lines_.out(), (Lines{"🚀 Starting Zendra in embedded mode"}));
  EXPECT_EQ(lines_.err(), (Lines{"❌ Failed to initialize embedded service: " + error, "   Error details: " + error}));
  ASSERT_EQ(app_->dialogs().size(), 1u);
  EXPECT_EQ(app_->dialogs()[0],
            (MessageDialog{"Zendra Initialization Error", text, DialogKind::Error, DialogButtons::Ok}));
  EXPECT_FALSE(state_->contains<EmbeddedServiceState>());

  // The launch takes the mode as an argument and does not store it. With the mode in place, the
  // missing state that the error names is `service`.
  state_->manage(ServiceMode::Embedded);
  EXPECT_EQ(testing::error_of(call("reset_zendra_database")), missing_state_error("reset_zendra_database", "service"));
}

TEST_F(LaunchTest, AStartRefusedByATakenPortReportsThreeWaysAndStoresNothing) {
  // Holds its port until the end of the test, so the port is still taken when the broker tries to
  // start.
  TakenPort taken;
  auto config = broker_config();
  config.tcp.port = taken.port();
  auto settings = launch_settings();
  settings.load_config = [config]() -> common::Result<zendra::Config> { return config; };
  launch(ServiceMode::Embedded, settings);

  const std::string error = "TCP port 127.0.0.1:" + std::to_string(taken.port()) +
                            " is already in use. Please close the application using this port or change the port "
                            "in settings.";
  const std::string text = start_failure_text(error);
  EXPECT_EQ(text, "Failed to start embedded service: " + error +
                      "\n\nPlease check:\n- Directory permissions for config and data directories\n- Port 7700 "
                      "(TCP) and 7888 (API) are not in use\n- No firewall is blocking the application\n- "
                      "Sufficient disk space is available");
  EXPECT_EQ(app_->events(),
            (Events{{"service:starting", "Starting embedded Zendra service..."}, {"service:error", text}}));
  // Two lines here, against one after a failed load: the configuration was accepted and only the
  // start failed.
  EXPECT_EQ(lines_.out(),
            (Lines{"🚀 Starting Zendra in embedded mode", "✅ Embedded service initialized, starting components..."}));
  EXPECT_EQ(lines_.err(), (Lines{"❌ Failed to start embedded service: " + error, "   Error details: " + error}));
  ASSERT_EQ(app_->dialogs().size(), 1u);
  EXPECT_EQ(app_->dialogs()[0], (MessageDialog{"Zendra Service Error", text, DialogKind::Error, DialogButtons::Ok}));
  EXPECT_FALSE(state_->contains<EmbeddedServiceState>());
}

TEST_F(LaunchTest, ExternalModeStoresAnEmptyStateWhateverTheWaitGives) {
  {
    // Lives only for this block, which is enough because the launch has finished probing when
    // launch() returns.
    StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
    auto settings = launch_settings();
    settings.probe.url.port = broker.port();
    launch(ServiceMode::External, settings);
  }
  // The middle event is sent by the health wait, through the handle that the launch passes to it.
  EXPECT_EQ(app_->events(), (Events{{"service:starting", "Connecting to external Zendra service..."},
                                    {"service:health_check", "Waiting for service to become healthy"},
                                    {"service:ready", "Connected to external Zendra service!"}}));
  EXPECT_EQ(lines_.out(), (Lines{"🚀 Connecting to external Zendra service", "✅ Connected to external Zendra service"}));
  ASSERT_TRUE(state_->contains<EmbeddedServiceState>());
  EXPECT_TRUE(state_->try_get<EmbeddedServiceState>()->empty());

  // A broker that never answers: an error event and line, no dialog, and
  // the empty state (a second store is refused: the first one stays).
  auto again = std::make_shared<StateStore>();
  // A fresh store and a fresh handle, since the first launch has filled the store and its events
  // would precede the new ones.
  state_ = again;
  app_ = std::make_shared<RecordingAppHandle>();
  launch(ServiceMode::External, launch_settings());
  // The ten seconds do not follow the settings: this launch makes two tries 10 ms apart and still
  // gets this text.
  const std::string error = "Service failed to become healthy within 10 seconds";
  EXPECT_EQ(app_->events(), (Events{{"service:starting", "Connecting to external Zendra service..."},
                                    {"service:health_check", "Waiting for service to become healthy"},
                                    {"service:error", "External service not healthy: " + error}}));
  // `lines_` is shared by both launches, so this also shows that the successful one printed no
  // error line.
  EXPECT_EQ(lines_.err(), (Lines{"External Zendra service not healthy: " + error}));
  EXPECT_TRUE(app_->dialogs().empty());
  ASSERT_TRUE(state_->contains<EmbeddedServiceState>());
  EXPECT_TRUE(state_->try_get<EmbeddedServiceState>()->empty());
  state_->manage(ServiceMode::External);
  EXPECT_EQ(testing::error_of(call("reset_zendra_database")), "Cannot reset database: embedded service not available");
}

// Holds every dialog until the test answers it.
class HeldDialogs final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  // Returns without calling `answered`, which leaves the launch suspended at its dialog until
  // answer_all runs.
  void show_message_dialog(const MessageDialog&, std::function<void(bool)> answered) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(answered));
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  void answer_all() {
    // The callbacks are moved out under the lock and called without it. A callback may resume code
    // that opens another dialog, and that would lock `mutex_` again on the same thread. The swap
    // also means that no callback is called twice.
    std::vector<std::function<void(bool)>> answers;
    {
      std::lock_guard lock(mutex_);
      answers.swap(pending_);
    }
    for (auto& answer : answers) answer(true);
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void(bool)>> pending_;
};

TEST_F(LaunchTest, AnOpenErrorDialogHoldsNoRuntimeThread) {
  // One thread runs three failing launches; each waits for its dialog while
  // a fourth task on the same thread answers them.
  asio::io_context io;
  auto dialogs = std::make_shared<HeldDialogs>();
  // A plain int is enough, as the tasks that touch it all run on the one thread inside io.run().
  // It outlives them because run() returns before the test ends.
  int finished = 0;
  auto settings = launch_settings();
  // Failing at the load is the shortest way to a dialog: no broker is built and no port is needed.
  settings.load_config = []() -> common::Result<zendra::Config> {
    return common::unexpected(common::Error{"no folders"});
  };
  for (int i = 0; i < 3; ++i) {
    auto task = [](std::shared_ptr<HeldDialogs> dialogs, LaunchSettings settings,
                   int* finished) -> asio::awaitable<void> {
      auto state = std::make_shared<StateStore>();
      co_await start_broker_on_launch(dialogs, ServiceMode::Embedded, state, settings);
      ++*finished;
    };
    // Only queues the task; nothing runs before io.run(). With `detached` an exception would be
    // dropped, and would show as a `finished` below 3.
    asio::co_spawn(io, task(dialogs, settings, &finished), asio::detached);
  }
  auto answerer = [](std::shared_ptr<HeldDialogs> dialogs, int* finished) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Each 1 ms wait gives the thread back to the launches. Were a launch to block the thread at
    // its dialog, this loop could not go on and the other dialogs would not open. The bound of
    // 5000 rounds, about five seconds or more, ends the polling if the third dialog never comes.
    for (int i = 0; i < 5000 && dialogs->pending() < 3; ++i) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    // EXPECT and not ASSERT: a failing ASSERT uses a plain `return`, which a coroutine does not
    // allow. Going on also answers whichever dialogs did open.
    EXPECT_EQ(dialogs->pending(), 3u);
    // Three dialogs pending and no launch finished means that all three are suspended at the same
    // time.
    EXPECT_EQ(*finished, 0);
    dialogs->answer_all();
  };
  asio::co_spawn(io, answerer(dialogs, &finished), asio::detached);
  // Runs the four tasks on this thread and returns when no work is left, so the count below is
  // final.
  io.run();
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace app
