// The external broker commands against a stub broker and the stand-in
// broker executable: the status as a JSON text, an install that reuses an
// answering broker, stop and clean-up with nothing running, a start that
// launches and a stop or clean-up that ends, and the install, the stop and
// the clean-up refused in embedded mode.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "commands_test_support.hpp"
#include "platform/process.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsTest;
using testing::error_of;
using testing::StubHttpServer;
using testing::StubReply;
using testing::value_of;
using Events = std::vector<RecordingAppHandle::Event>;

class ExternalCommandsTest : public CommandsTest {
 protected:
  void use_broker_port(std::uint16_t port) {
    settings_.probe.url.port = port;
    settings_.external.probe.url.port = port;
    settings_.external.args = {std::to_string(port)};
  }
  fs::path beside() const { return home_.path() / "resources" / std::string(kBrokerExecutableName); }
  // The stand-in broker as the executable beside the application.
  void install_broker() const {
    fs::create_directories(beside().parent_path());
    fs::copy_file(ZENDRA_FAKE_BROKER, beside());
    fs::permissions(beside(), fs::perms(0755));
  }
  void TearDown() override {
    (void)platform::end_processes_by_exe(broker_candidates(home_.path() / "resources"), std::chrono::seconds(1));
  }
};

TEST_F(ExternalCommandsTest, StatusIsItsJsonTextAndMakesOnlyTheQuickProbeWhenNothingAnswers) {
  state_->manage(ServiceMode::External);
  EXPECT_EQ(value_of(call("check_service_status")), json(R"({"installed":false,"running":false})"));

  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  use_broker_port(broker.port());
  auto reply = call("check_service_status");
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_TRUE(reply->value().is_string());
  EXPECT_EQ(json::parse(reply->value().get<std::string>()), (json{{"installed", true}, {"running", true}}));
  EXPECT_EQ(broker.requests(), 2u);

  // Something that answers but is not a broker counts as nothing, after
  // the one quick probe.
  StubHttpServer other([](std::size_t) { return StubReply::with(200, "<html></html>"); });
  use_broker_port(other.port());
  EXPECT_EQ(value_of(call("check_service_status")), json(R"({"installed":false,"running":false})"));
  EXPECT_EQ(other.requests(), 1u);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ExternalCommandsTest, SetupReusesAnAnsweringBrokerAndOnlyItReports) {
  state_->manage(ServiceMode::External);
  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  use_broker_port(broker.port());
  EXPECT_EQ(value_of(call("setup_daemon_service")), json(nullptr));
  EXPECT_EQ(app_->events(),
            (Events{{"service:checking", "Checking service status"}, {"service:ready", "Service already running"}}));
  // The start command has no handle: it answers null and emits nothing.
  EXPECT_EQ(value_of(call("start_daemon_service_cmd")), json(nullptr));
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST_F(ExternalCommandsTest, SetupIsRefusedInEmbeddedMode) {
  state_->manage(ServiceMode::Embedded);
  // Our own broker would answer the liveness address.
  StubHttpServer own([](std::size_t) { return StubReply::healthy(); });
  use_broker_port(own.port());
  EXPECT_EQ(error_of(call("setup_daemon_service")),
            "Cannot set up the daemon service: the broker runs inside the application (embedded mode)");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(own.requests(), 0u);
}

TEST_F(ExternalCommandsTest, StopAndCleanupWithNothingRunningReplyNull) {
  state_->manage(ServiceMode::External);
  EXPECT_EQ(value_of(call("stop_daemon_service_cmd")), json(nullptr));
  EXPECT_EQ(value_of(call("cleanup_daemon_service")), json(nullptr));
  EXPECT_TRUE(app_->events().empty());
}

// In embedded mode the broker on the liveness address is the application's
// own: the stop and the clean-up refuse, and a broker process of ours that
// they would end otherwise keeps running.
TEST_F(ExternalCommandsTest, StopAndCleanupAreRefusedInEmbeddedModeAndEndNothing) {
  state_->manage(ServiceMode::Embedded);
  StubHttpServer own([](std::size_t) { return StubReply::healthy(); });
  use_broker_port(own.port());
  install_broker();
  ASSERT_TRUE(platform::launch_detached(beside(), {std::to_string(testing::closed_port())}));
  ASSERT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
  EXPECT_EQ(error_of(call("stop_daemon_service_cmd")),
            "Cannot stop the daemon service: the broker runs inside the application (embedded mode)");
  EXPECT_EQ(error_of(call("cleanup_daemon_service")),
            "Cannot uninstall the daemon service: the broker runs inside the application (embedded mode)");
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
  EXPECT_EQ(own.requests(), 0u);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ExternalCommandsTest, StartLaunchesTheBrokerAndStopOrCleanupEndsIt) {
  state_->manage(ServiceMode::External);
  use_broker_port(testing::closed_port());
  settings_.external.probe.health_tries = 100;
  install_broker();

  for (const char* end : {"stop_daemon_service_cmd", "cleanup_daemon_service"}) {
    EXPECT_EQ(value_of(call("start_daemon_service_cmd")), json(nullptr)) << end;
    EXPECT_EQ(value_of(call("check_service_status")), json(R"({"installed":true,"running":true})")) << end;
    EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u) << end;
    EXPECT_EQ(value_of(call(end)), json(nullptr)) << end;
    EXPECT_TRUE(platform::find_processes_by_exe({beside()}).empty()) << end;
    EXPECT_EQ(value_of(call("check_service_status")), json(R"({"installed":false,"running":false})")) << end;
  }

  // A missing executable is the procedure's own error, unchanged.
  fs::remove(beside());
  auto missing = error_of(call("setup_daemon_service"));
  EXPECT_EQ(missing.rfind("Binary not found at:\n  ", 0), 0u) << missing;
}

}  // namespace
}  // namespace app
