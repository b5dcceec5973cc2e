#include "app/hosting/service_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/testing/stub_http_server.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "platform/testing/foreign_listener.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::closed_port;
using testing::run_awaitable;
using testing::StubHttpServer;
using testing::StubReply;
using Events = std::vector<RecordingAppHandle::Event>;

// An application layout in a temporary folder: <root>/app/resources is the
// resource folder, so the build layout's candidate is <root>/binaries/....
class BrokerLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources());
    settings_.resource_dir = [dir = resources()]() -> common::Result<fs::path> { return dir; };
    settings_.probe.url.port = closed_port();
    settings_.probe.health_interval = 20ms;
    settings_.args = {std::to_string(settings_.probe.url.port)};
  }
  void TearDown() override {
    // Whatever a failed test left running under our temporary paths.
    (void)platform::end_processes_by_exe(broker_candidates(resources()), 1s);
  }
  fs::path resources() const { return root_.path() / "app" / "resources"; }
  fs::path build_layout() const { return root_.path() / "binaries" / kBuildLayoutExecutableName; }
  fs::path beside() const { return resources() / kBrokerExecutableName; }
  void install_at(const fs::path& where, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(where.parent_path());
    fs::copy_file(ZENDRA_FAKE_BROKER, where);
    fs::permissions(where, mode);
  }

  TempDir root_;
  ExternalBrokerSettings settings_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
};

TEST_F(BrokerLayout, AFreshInstallLaunchesWaitsAndReportsEachStep) {
  install_at(beside());
  auto setup = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_TRUE(setup) << setup.error().text();
  const Events want = {
      {"service:checking", "Checking service status"},
      {"service:installing", "Installing service"},
      {"service:installing", "Installing daemon service"},
      {"service:starting", "Starting zendra as background process"},
      {"service:started", "Zendra started as background process"},
      {"service:starting", "Starting daemon service"},
      {"service:health_check", "Waiting for service to become healthy"},
      {"service:ready", "Service ready"},
  };
  EXPECT_EQ(app_->events(), want);
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);

  auto killed = run_awaitable(kill_external_broker(settings_));
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(killed->ended, 1u);
  EXPECT_EQ(killed->summary(), "Ended 1 broker process");
  EXPECT_FALSE(run_awaitable(check_running(settings_.probe)));

  // With nothing left to end, it says so and still succeeds.
  auto again = run_awaitable(kill_external_broker(settings_));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ended, 0u);
  EXPECT_EQ(again->summary(), "No broker process was running");

  // A start brings a stopped broker back, and says so only once it answers.
  auto started = run_awaitable(start_external_broker(nullptr, settings_));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(run_awaitable(check_running(settings_.probe)));
  auto ended = run_awaitable(kill_external_broker(settings_));
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->ended, 1u);
}

TEST_F(BrokerLayout, TheBuildLayoutComesFirst) {
  install_at(build_layout());
  install_at(beside());
  auto started = run_awaitable(start_external_broker(nullptr, settings_));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(platform::find_processes_by_exe({build_layout()}).size(), 1u);
  EXPECT_TRUE(platform::find_processes_by_exe({beside()}).empty());
}

// A candidate on a path that someone else could change is skipped with a
// warning naming what is wrong, and the next one is started; with none left,
// the lookup lists both as not found.
TEST_F(BrokerLayout, CandidatesOnUnsafePathsAreSkippedWithAWarning) {
  const bool root = ::geteuid() == 0;
  settings_.probe.health_tries = 250;  // a loaded machine may start the broker slowly
  const fs::path binaries = build_layout().parent_path();
  const std::string shown_binaries = (root_.path() / "binaries").string();
  // As the lookup names it: joined, not normalised.
  const fs::path candidate = broker_candidates(resources())[0];
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::string fault;  // what the warning's reason says after the candidate
  };
  const Case cases[] = {
      {"a folder of another user", true,
       [&] {
         install_at(build_layout());
         ASSERT_EQ(::lchown(binaries.c_str(), 65534, 65534), 0);
       },
       "': the folder '" + shown_binaries + "' is owned by user 65534, neither us nor root"},
      {"a folder others may write to", false,
       [&] {
         install_at(build_layout());
         fs::permissions(binaries, fs::perms(0777));
       },
       "': the folder '" + shown_binaries + "' is writable by group or others"},
      {"a link", false,
       [&] {
         install_at(root_.path() / "elsewhere" / "zendra");
         fs::create_directories(binaries);
         fs::create_symlink(root_.path() / "elsewhere" / "zendra", build_layout());
       },
       "': it is a symbolic link"},
      {"a file others may write to", false, [&] { install_at(build_layout(), fs::perms(0757)); },
       "': it is writable by group or others"},
  };
  install_at(beside());
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(binaries);
    c.plant();
    common::log::CaptureSink logs;
    auto started = run_awaitable(start_external_broker(nullptr, settings_));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(platform::find_processes_by_exe({build_layout()}).empty()) << "the planted program ran";
    EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
    auto warnings = logs.find("Skipping a broker executable on an unsafe path", kServiceInstallerTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, common::log::Level::Warn);
    ASSERT_NE(warnings[0].field("path"), nullptr);
    EXPECT_EQ(*warnings[0].field("path"), candidate.string());
    ASSERT_NE(warnings[0].field("reason"), nullptr);
    EXPECT_EQ(*warnings[0].field("reason"), "refusing to run '" + candidate.string() + c.fault);
    ASSERT_TRUE(run_awaitable(kill_external_broker(settings_)));
  }

  // Neither counts: both are listed as not found, after the setup's checks.
  fs::remove_all(binaries);
  install_at(build_layout(), fs::perms(0757));
  fs::permissions(beside(), fs::perms(0777));
  common::log::CaptureSink logs;
  auto setup = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().text(), "Binary not found at:\n  " + candidate.string() + "\n  " + beside().string());
  EXPECT_EQ(logs.find("Skipping a broker executable on an unsafe path").size(), 2u);
}

// An update renames a new `zendra` over the one the broker was started from;
// the broker still runs the old file and must still be stopped.
TEST_F(BrokerLayout, StopEndsABrokerWhoseFileAnUpdateReplaced) {
  settings_.probe.health_tries = 250;  // a loaded machine may start the broker slowly
  install_at(beside());
  auto started = run_awaitable(start_external_broker(nullptr, settings_));
  ASSERT_TRUE(started) << started.error().text();
  const fs::path fresh = resources() / ".zendra.update";
  install_at(fresh);
  fs::rename(fresh, beside());

  auto stopped = run_awaitable(kill_external_broker(settings_));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->ended, 1u);
  EXPECT_FALSE(run_awaitable(check_running(settings_.probe)));
}

// The grace period of a stop passes off the runtime's threads: on a runtime
// of one thread, another task runs while the stop waits for a broker that
// ignores SIGTERM (here that task ends it, so the stop never needs SIGKILL).
TEST_F(BrokerLayout, AStopWaitsWithoutHoldingARuntimeThread) {
  install_at(beside());
  settings_.probe.health_tries = 250;  // a loaded machine may start the broker slowly
  settings_.args.push_back("ignore-term");
  ASSERT_TRUE(run_awaitable(start_external_broker(nullptr, settings_)));
  auto pids = platform::find_processes_by_exe({beside()});
  ASSERT_EQ(pids.size(), 1u);
  settings_.kill_grace = 20s;

  boost::asio::io_context io;
  std::optional<common::Result<KillOutcome>> stopped;
  std::optional<bool> alive_while_stopping;
  auto stop = [](ExternalBrokerSettings settings,
                 std::optional<common::Result<KillOutcome>>* out) -> boost::asio::awaitable<void> {
    auto kill = kill_external_broker(std::move(settings));
    out->emplace(co_await std::move(kill));
  };
  boost::asio::co_spawn(io, stop(settings_, &stopped), boost::asio::detached);
  boost::asio::post(io, [&] {
    alive_while_stopping = !stopped.has_value() && !platform::find_processes_by_exe({beside()}).empty();
    ::kill(pids[0], SIGKILL);
  });
  io.run();
  ASSERT_TRUE(alive_while_stopping.has_value());
  EXPECT_TRUE(*alive_while_stopping) << "the other task ran only after the stop";
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(*stopped) << stopped->error().text();
  EXPECT_FALSE(run_awaitable(check_running(settings_.probe)));
}

TEST_F(BrokerLayout, ABrokerThatAlreadyAnswersIsReused) {
  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  settings_.probe.url.port = broker.port();
  auto setup = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_EQ(app_->events(),
            (Events{{"service:checking", "Checking service status"}, {"service:ready", "Service already running"}}));

  // A broker that is not ours to end still answers, so a stop is no success.
  auto killed = run_awaitable(kill_external_broker(settings_));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text().rfind("Failed to stop zendra process: a broker still answers on http://127.0.0.1:" +
                                            std::to_string(broker.port()) + "/livez",
                                        0),
            0u)
      << killed.error().text();
}

// As root, a program of user 65534 that answers as a broker on the port is
// not ours: the install does not report it as a running service but goes on
// to launch one of ours (here none is there), and a stop, with no process of
// ours to end, succeeds rather than blaming one of ours.
TEST_F(BrokerLayout, ABrokerOfAnotherUserIsNeitherReusedNorOursToStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  platform::testing::ForeignListener foreign("127.0.0.1", 0, 65534,
                                             platform::testing::http_json_reply(testing::kHealthBody));
  ASSERT_EQ(foreign.error(), "");
  settings_.probe.url.port = foreign.port();
  auto setup = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().text().rfind("Binary not found at:", 0), 0u) << setup.error().text();
  EXPECT_EQ(app_->events(),
            (Events{{"service:checking", "Checking service status"}, {"service:installing", "Installing service"}}));
  auto killed = run_awaitable(kill_external_broker(settings_));
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(killed->summary(), "No broker process was running");
}

TEST_F(BrokerLayout, FailuresNameTheirCause) {
  const std::string not_found = "Binary not found at:\n  " + resources().string() + "/../../binaries/" +
                                std::string(kBuildLayoutExecutableName) + "\n  " + resources().string() + "/zendra";
  auto missing = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), not_found);
  EXPECT_EQ(app_->events().back(), (RecordingAppHandle::Event{"service:installing", "Installing service"}));

  // Given a path, the launch checks it as the lookup does.
  install_at(beside(), fs::perms(0775));
  auto refused = run_awaitable(launch_broker_process(beside(), nullptr, settings_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to start zendra process: refusing to run '" + beside().string() +
                                        "': it is writable by group or others");

  // A broker that exits at once never becomes healthy.
  fs::permissions(beside(), fs::perms(0755));
  settings_.args = {"no-port"};
  auto unhealthy = run_awaitable(start_external_broker(nullptr, settings_));
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().text(), "Service failed to become healthy within 10 seconds");

  settings_.resource_dir = []() -> common::Result<fs::path> { return common::unexpected(common::Error{"no shell"}); };
  auto no_dir = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "Failed to get resource dir: no shell");
  auto no_kill = run_awaitable(kill_external_broker(settings_));
  ASSERT_FALSE(no_kill);
  EXPECT_EQ(no_kill.error().text(), "Failed to stop zendra process: Failed to get resource dir: no shell");
}

}  // namespace
}  // namespace app
