#include "app/service_installer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/stub_http_server.hpp"
#include "platform/process.hpp"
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

TEST_F(BrokerLayout, FailuresNameTheirCause) {
  const std::string not_found = "Binary not found at:\n  " + resources().string() + "/../../binaries/" +
                                std::string(kBuildLayoutExecutableName) + "\n  " + resources().string() + "/zendra";
  auto missing = run_awaitable(setup_daemon_service(app_, settings_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), not_found);
  EXPECT_EQ(app_->events().back(), (RecordingAppHandle::Event{"service:installing", "Installing service"}));

  install_at(beside(), fs::perms(0775));
  auto refused = run_awaitable(start_external_broker(nullptr, settings_));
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
