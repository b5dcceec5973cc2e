// Saving the configuration: every failure row with the files it leaves, the
// backup, the temporary file (0600, synced, renamed, gone afterwards), the
// exact log events, backslashes kept, external mode refused, and two saves
// that overlap run one after the other.
#include "save_configuration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <sstream>

#include "app/commands.hpp"
#include "commands_test_support.hpp"
#include "common/log.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using common::log::CaptureSink;
using nlohmann::json;
using testing::CommandsTest;
using testing::error_of;
using testing::value_of;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A configuration as the settings page sends it.
json page_config(std::string watch_dir = "/home/u/hl7\\in") {
  return json{{"tcp", {{"host", "0.0.0.0"}, {"port", 7700}, {"enabled", true}}},
              {"watcher", {{"enabled", true}, {"directory", watch_dir}}},
              {"msh_overrides", {{"sending_facility", "FAC\\1"}}},
              {"sinks", json::array({{{"type", "webhook"}, {"url", "http://127.0.0.1:7500/hl7"}, {"secret", "a\\b"}}})},
              {"workers", {{"count", 2}, {"max_attempts", 5}}},
              {"api", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 7888}}},
              {"lumo", {{"data_dir", "/var/lib/zendra\\queue"}}}};
}

std::vector<std::string> save_log(const CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events())
    if (e.target == "app_lib" && !e.field(kSpanPhaseField)) {
      EXPECT_EQ(e.level, common::log::Level::Info);
      EXPECT_TRUE(e.fields.empty()) << e.message;
      out.push_back(e.message);
    }
  return out;
}

class SaveTest : public CommandsTest {
 protected:
  SaveTest() {
    state_->manage(ServiceMode::Embedded);
    state_->manage(EmbeddedServiceState{});
    // The configuration bootstrap made the folder at launch.
    fs::create_directories(config_file().parent_path());
  }
  fs::path backup() const { return config_file().parent_path() / "config.yaml.backup"; }
  fs::path temp() const { return config_file().parent_path() / "config.yaml.tmp"; }

  common::Result<void> save_with(json config, detail::SaveFileOps ops) {
    return runtime_.block_on(
        detail::save_configuration_with(std::move(config), ServiceMode::Embedded, get_config_path, std::move(ops)));
  }
};

TEST_F(SaveTest, TheFirstSaveWritesTheFileWithoutABackupAndKeepsEveryBackslash) {
  CaptureSink logs;
  auto reply = call("save_zendra_configuration", {{"config", page_config()}});
  ASSERT_EQ(value_of(reply), json(nullptr)) << error_of(reply);
  EXPECT_EQ(save_log(logs), (std::vector<std::string>{
                                "Saving Zendra configuration...",
                                "Configuration validated successfully",
                                "Configuration serialized to YAML with normalized paths",
                                "✅ Configuration saved to: " + config_file().string(),
                                "⚠️  Application restart required for changes to take effect",
                            }));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(temp()));
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The file reads back to what was sent: the watch and database folders
  // keep their backslashes (file-name characters here), and so do the
  // secret and the override.
  auto saved = zendra::read_config_yaml(read_text(config_file()));
  ASSERT_TRUE(saved) << saved.error().text();
  auto sent = zendra::Config::from_json_value(page_config());
  ASSERT_TRUE(sent);
  EXPECT_EQ(*saved, *sent);
  EXPECT_EQ(saved->watcher.directory->native(), "/home/u/hl7\\in");
  EXPECT_EQ(saved->lumo.data_dir->native(), "/var/lib/zendra\\queue");
  EXPECT_EQ(*saved->sinks[0].webhook()->secret, "a\\b");
}

TEST_F(SaveTest, EachSaveBacksUpTheFileItReplaces) {
  write_text(config_file(), "# the user's own file\n");
  CaptureSink logs;
  ASSERT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config("/first")}})), json(nullptr));
  EXPECT_EQ(read_text(backup()), "# the user's own file\n");
  EXPECT_TRUE(logs.contains("Created config backup: " + backup().string(), "app_lib"));
  const std::string first = read_text(config_file());

  ASSERT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config("/second")}})), json(nullptr));
  EXPECT_EQ(read_text(backup()), first);
  EXPECT_NE(read_text(config_file()), first);
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(SaveTest, RefusalsBeforeTheFileStepsLeaveEveryFileAlone) {
  write_text(config_file(), "old\n");
  write_text(backup(), "older\n");
  json no_sinks = page_config();
  no_sinks["sinks"] = json::array();
  json bad_id = page_config();
  bad_id["msh_overrides"]["processing_id"] = "X";
  json no_workers = page_config();
  no_workers["workers"]["count"] = 0;
  json no_input = page_config();
  no_input["tcp"]["enabled"] = false;
  no_input["watcher"]["enabled"] = false;
  struct Case {
    json config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json{{"tcp", "x"}}, "Invalid configuration format: "},
      {json::array({1, 2}), "Invalid configuration format: "},
      {no_input, "Configuration validation failed: At least one input source (TCP or watcher) must be enabled"},
      {no_sinks, "Configuration validation failed: At least one sink must be configured"},
      {bad_id, "Configuration validation failed: MSH processing_id must be P (Production), T (Test), or D (Debug)"},
      {no_workers, "Configuration validation failed: Worker count must be greater than 0"},
  };
  for (const auto& c : cases) {
    CaptureSink logs;
    auto error = error_of(call("save_zendra_configuration", {{"config", c.config}}));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    if (c.error.back() != ' ') {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(save_log(logs), (std::vector<std::string>{"Saving Zendra configuration..."}));
  }
  EXPECT_EQ(read_text(config_file()), "old\n");
  EXPECT_EQ(read_text(backup()), "older\n");
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(SaveTest, ExternalModeRefusesEvenWhatWouldNotParseAndLogsNothing) {
  auto external = std::make_shared<StateStore>();
  external->manage(ServiceMode::External);
  external->manage(EmbeddedServiceState{});
  state_ = external;
  CaptureSink logs;
  EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", "not a configuration"}})),
            "Configuration save not supported in external mode (TODO: implement external mode support)");
  EXPECT_TRUE(save_log(logs).empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SaveTest, NoUserFoldersFailsThePathStep) {
  // The lookup's own error when neither the environment nor the password
  // database names a home folder.
  settings_.config_path = []() -> common::Result<fs::path> {
    return common::unexpected(common::Error{"Could not determine project directories"});
  };
  EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", page_config()}})),
            "Failed to get config file path: Could not determine project directories");
  EXPECT_FALSE(fs::exists(config_file()));

  settings_.config_path = nullptr;
  platform::testing::ScopedEnv no_home("HOME", std::nullopt);
  platform::testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  platform::testing::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  if (platform::home_dir()) return;  // the password database still names one
  auto path = get_config_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Could not determine project directories");
}

TEST_F(SaveTest, FileStepFailuresLeaveTheFilesAsTheirRowsSay) {
  // Without its folder (the bootstrap never ran) the temporary file cannot
  // be made, and nothing is created on the way.
  fs::remove(config_file().parent_path());
  EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", page_config()}})),
            "Failed to write temp config file: No such file or directory");
  EXPECT_FALSE(fs::exists(config_file().parent_path()));
  fs::create_directories(config_file().parent_path());

  write_text(config_file(), "old\n");
  // The backup cannot be written: a folder stands in its place.
  fs::create_directories(backup() / "in-the-way");
  EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", page_config()}})),
            "Failed to create config backup: Is a directory");
  EXPECT_EQ(read_text(config_file()), "old\n");
  fs::remove_all(backup());

  // A path that is not UTF-8 cannot be written as YAML: the backup is
  // refreshed, the file stays.
  write_text(backup(), "older\n");
  auto reply = call("save_zendra_configuration", {{"config", page_config("/in\xff")}});
  EXPECT_EQ(error_of(reply).rfind("Failed to serialize config to YAML: ", 0), 0u) << error_of(reply);
  EXPECT_EQ(read_text(backup()), "old\n");
  EXPECT_EQ(read_text(config_file()), "old\n");

  // Writing the temporary file fails half-way: it is removed.
  auto ops = detail::SaveFileOps::real();
  auto real_write = ops.write_synced;
  ops.write_synced = [real_write](const fs::path& path, std::string_view text) -> common::Result<void> {
    (void)real_write(path, text.substr(0, text.size() / 2));
    return common::unexpected(common::Error{"No space left on device"});
  };
  auto written = save_with(page_config(), ops);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Failed to write temp config file: No space left on device");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(read_text(config_file()), "old\n");

  // The rename fails: the temporary file is removed and the backup just
  // made is copied back over the file.
  ops = detail::SaveFileOps::real();
  ops.rename = [](const fs::path&, const fs::path& to) -> common::Result<void> {
    std::ofstream(to, std::ios::trunc) << "";  // what a broken rename might leave
    return common::unexpected(common::Error{"Device or resource busy"});
  };
  auto renamed = save_with(page_config(), ops);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "Failed to save config file: Device or resource busy");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(read_text(config_file()), "old\n");

  // With no file at the start, the older backup comes back as the file.
  fs::remove(config_file());
  write_text(backup(), "older\n");
  renamed = save_with(page_config(), ops);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(read_text(config_file()), "older\n");
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(SaveTest, OverlappingSavesRunOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto ops = detail::SaveFileOps::real();
  auto real_write = ops.write_synced;
  ops.write_synced = [&, real_write](const fs::path& path, std::string_view text) {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window an overlap would need
    auto result = real_write(path, text);
    --inside;
    return result;
  };
  auto ops_rename = ops.rename;
  ops.rename = [&, ops_rename](const fs::path& from, const fs::path& to) {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto result = ops_rename(from, to);
    --inside;
    return result;
  };
  auto many = [](json a, json b, json c, detail::SaveFileOps ops) -> boost::asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = [](json config, detail::SaveFileOps ops) -> boost::asio::awaitable<bool> {
      std::function<common::Result<fs::path>()> lookup = get_config_path;
      auto r = co_await detail::save_configuration_with(std::move(config), ServiceMode::Embedded, lookup, ops);
      co_return r.has_value();
    };
    auto [x, y, z] = co_await (one(a, ops) && one(b, ops) && one(c, ops));
    co_return int(x) + int(y) + int(z);
  };
  EXPECT_EQ(runtime_.block_on(many(page_config("/a"), page_config("/b"), page_config("/c"), ops)), 3);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(fs::exists(temp()));
  auto saved = zendra::read_config_yaml(read_text(config_file()));
  ASSERT_TRUE(saved);
}

TEST_F(SaveTest, TheRunningBrokerKeepsTheConfigurationItStartedWith) {
  auto started = std::make_shared<StateStore>();
  started->manage(ServiceMode::Embedded);
  started->manage(EmbeddedServiceState{
      std::make_shared<LockedEmbeddedService>(std::make_unique<EmbeddedZendraService>(broker_config()))});
  state_ = started;
  ASSERT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config()}})), json(nullptr));
  EXPECT_EQ(value_of(call("get_zendra_configuration")), broker_config().to_json_value().value());
}

}  // namespace
}  // namespace app
