// The information commands: the mode, the runtime settings, the fixed
// external configuration, and the embedded configuration read under the
// service's lock (waiting while a reset holds it).
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/commands.hpp"
#include "commands_test_support.hpp"

namespace app {
namespace {

using nlohmann::json;
using testing::CommandsTest;
using testing::error_of;
using testing::ReplyBox;
using testing::value_of;

class InfoCommandsTest : public CommandsTest {};

TEST_F(InfoCommandsTest, ModeAndRuntimeSettings) {
  EXPECT_EQ(get_service_mode(ServiceMode::Embedded), "embedded");
  EXPECT_EQ(get_service_mode(ServiceMode::External), "external");
  EXPECT_EQ(get_runtime_config().dump(), R"({"zendra_api_url":""})");
}

TEST_F(InfoCommandsTest, ExternalModeAnswersTheFixedObjectWithoutTouchingTheState) {
  state_->manage(ServiceMode::External);
  // A stored service would be ignored: the reply is fixed.
  state_->manage(EmbeddedServiceState{
      std::make_shared<LockedEmbeddedService>(std::make_unique<EmbeddedZendraService>(broker_config()))});
  // Held until the test ends, so a command that tried to lock the service could not reply.
  auto held = state_->try_get<EmbeddedServiceState>()->service->mutex().try_lock();
  auto reply = call("get_zendra_configuration");
  // The JSON library keeps object keys sorted, so the text starts with msh_overrides although the
  // code builds tcp first.
  EXPECT_EQ(value_of(reply).dump(),
            R"({"msh_overrides":{},"sinks":[],"tcp":{"enabled":true,"host":"0.0.0.0","port":7700},)"
            R"("watcher":{"enabled":false}})");
  EXPECT_EQ(value_of(reply), external_mode_configuration());
}

TEST_F(InfoCommandsTest, EmbeddedModeWithoutABrokerIsNotAvailable) {
  state_->manage(ServiceMode::Embedded);
  // An empty state stands for a missing broker; the command must test for it before it reaches for
  // the lock.
  state_->manage(EmbeddedServiceState{});
  EXPECT_EQ(error_of(call("get_zendra_configuration")), "Embedded service not available");
}

TEST_F(InfoCommandsTest, AConfigurationThatCannotBeShownAsJsonFailsTheConversion) {
  state_->manage(ServiceMode::Embedded);
  auto config = broker_config();
  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON string form. The expected
  // error comes from converting the same configuration, which ties the test to the prefix and not
  // to the library's wording.
  config.watcher.directory = std::filesystem::path("/in\xff");
  auto expected = config.to_json_value();
  ASSERT_FALSE(expected);
  state_->manage(
      EmbeddedServiceState{std::make_shared<LockedEmbeddedService>(std::make_unique<EmbeddedZendraService>(config))});
  EXPECT_EQ(error_of(call("get_zendra_configuration")), "Failed to serialize config: " + expected.error().text());
}

TEST_F(InfoCommandsTest, TheConfigurationWaitsWhileTheLockIsHeld) {
  state_->manage(ServiceMode::Embedded);
  state_->manage(EmbeddedServiceState{
      std::make_shared<LockedEmbeddedService>(std::make_unique<EmbeddedZendraService>(broker_config()))});
  auto& mutex = state_->try_get<EmbeddedServiceState>()->service->mutex();
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());

  ReplyBox box;
  ASSERT_TRUE(
      dispatch_command(context(), CommandRequest{"get_zendra_configuration", json::object(), "main", box.responder()}));
  // Polls for up to 5000 steps of 1 ms, until the command is parked in the waiter queue. Only then
  // does an empty reply box show that it is waiting and not merely unstarted.
  for (int i = 0; i < 5000 && mutex.waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(mutex.waiters(), 1u);
  EXPECT_EQ(box.count(), 0u);
  // The release hands the lock straight to the parked command, which then reads the configuration
  // and replies.
  held.release();
  EXPECT_EQ(value_of(box.wait()), broker_config().to_json_value().value());
  // The command's guard is a coroutine local, destroyed at co_return before the caller resumes, so
  // the lock is already free when the reply arrives.
  EXPECT_FALSE(mutex.locked());
}

TEST_F(InfoCommandsTest, TheConfigurationPathIsTheUsersConfigYaml) {
  auto path = get_config_path();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, config_file());
  // Asking for the path must not create the configuration folder.
  EXPECT_FALSE(std::filesystem::exists(config_file().parent_path()));
}

}  // namespace
}  // namespace app
