// Saving the configuration: every failure row with the files it leaves (a
// failed rename leaves the live file untouched), the backup through its own
// temporary file, the temporary file (0600, synced, renamed, gone
// afterwards), the backup's read held to the broker's bound for a
// configuration file, a linked configuration file saved through its link,
// links that lead nowhere usable and a configuration file that is not a
// regular file (a FIFO would block the read) refused, the exact log events,
// backslashes kept, external mode refused, and two saves that overlap run one
// after the other.
#include "save_configuration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/commands/commands.hpp"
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

TEST_F(SaveTest, TheBackupReadsNoMoreThanTheBrokerWouldLoad) {
  // A file of the broker's largest configuration is backed up; one byte
  // more fails the backup step, and nothing is written.
  const std::string largest = "# " + std::string(zendra::kMaxConfigFileSize - 3, 'x') + "\n";
  ASSERT_EQ(largest.size(), zendra::kMaxConfigFileSize);
  write_text(config_file(), largest);
  ASSERT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config()}})), json(nullptr));
  EXPECT_EQ(read_text(backup()), largest);

  const std::string larger = largest + "x";
  write_text(config_file(), larger);
  write_text(backup(), "older\n");
  EXPECT_EQ(
      error_of(call("save_zendra_configuration", {{"config", page_config()}})),
      "Failed to create config backup: file larger than " + std::to_string(zendra::kMaxConfigFileSize) + " bytes");
  EXPECT_EQ(read_text(config_file()), larger);
  EXPECT_EQ(read_text(backup()), "older\n");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(config_file().parent_path() / "config.yaml.backup.tmp"));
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
  ops.write_synced = [this, real_write](const fs::path& path, std::string_view text) -> common::Result<void> {
    if (path != temp()) return real_write(path, text);
    (void)real_write(path, text.substr(0, text.size() / 2));
    return common::unexpected(common::Error{"No space left on device"});
  };
  auto written = save_with(page_config(), ops);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Failed to write temp config file: No space left on device");
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(read_text(config_file()), "old\n");
}

struct FileState {
  bool exists = false;
  std::string text;
  ino_t inode = 0;
  timespec modified{};
};

FileState file_state(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return FileState{true, read_text(path), info.st_ino, info.st_mtim};
}

void expect_same(const FileState& a, const FileState& b, const std::string& what) {
  EXPECT_EQ(a.exists, b.exists) << what;
  EXPECT_EQ(a.text, b.text) << what;
  EXPECT_EQ(a.inode, b.inode) << what;
  EXPECT_EQ(a.modified.tv_sec, b.modified.tv_sec) << what;
  EXPECT_EQ(a.modified.tv_nsec, b.modified.tv_nsec) << what;
}

TEST_F(SaveTest, AFailedRenameLeavesTheLiveFileExactlyAsItWas) {
  // The rename over the configuration file fails (the other renames work):
  // the temporary file goes, and the live file is not touched at all, not
  // even rewritten with the same bytes. With no file at the start there is
  // still none afterwards, whatever the backup holds.
  auto ops = detail::SaveFileOps::real();
  auto real_rename = ops.rename;
  ops.rename = [this, real_rename](const fs::path& from, const fs::path& to) -> common::Result<void> {
    if (to != config_file()) return real_rename(from, to);
    return common::unexpected(common::Error{"Device or resource busy"});
  };
  for (bool file_at_start : {true, false}) {
    SCOPED_TRACE(file_at_start ? "a file at the start" : "no file at the start");
    fs::remove(config_file());
    write_text(backup(), "older\n");
    if (file_at_start) {
      write_text(config_file(), "old\n");
      // An old time, so that any rewrite shows.
      const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, config_file().c_str(), times, 0), 0);
    }
    const FileState before = file_state(config_file());
    auto renamed = save_with(page_config(), ops);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), "Failed to save config file: Device or resource busy");
    expect_same(file_state(config_file()), before, "config.yaml");
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(read_text(backup()), file_at_start ? "old\n" : "older\n");
  }
}

TEST_F(SaveTest, TheBackupIsWrittenThroughItsOwnTemporaryFile) {
  write_text(config_file(), "old\n");
  write_text(backup(), "older\n");
  const fs::path backup_temp = config_file().parent_path() / "config.yaml.backup.tmp";

  // The backup's write fails half-way: the backup keeps what it held, the
  // half-written copy is gone and nothing else was touched.
  auto ops = detail::SaveFileOps::real();
  auto real_write = ops.write_synced;
  ops.write_synced = [backup_temp, real_write](const fs::path& path, std::string_view text) -> common::Result<void> {
    if (path != backup_temp) return real_write(path, text);
    (void)real_write(path, text.substr(0, text.size() / 2));
    return common::unexpected(common::Error{"No space left on device"});
  };
  auto failed = save_with(page_config(), ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to create config backup: No space left on device");
  EXPECT_EQ(read_text(backup()), "older\n");
  EXPECT_EQ(read_text(config_file()), "old\n");
  EXPECT_FALSE(fs::exists(backup_temp));
  EXPECT_FALSE(fs::exists(temp()));

  // A save that works renames the backup's own temporary file into place
  // first, then the configuration's.
  std::vector<std::pair<fs::path, fs::path>> renames;
  ops = detail::SaveFileOps::real();
  auto real_rename = ops.rename;
  ops.rename = [&renames, real_rename](const fs::path& from, const fs::path& to) {
    renames.emplace_back(from, to);
    return real_rename(from, to);
  };
  ASSERT_TRUE(save_with(page_config(), ops));
  EXPECT_EQ(renames, (std::vector<std::pair<fs::path, fs::path>>{{backup_temp, backup()}, {temp(), config_file()}}));
  EXPECT_EQ(read_text(backup()), "old\n");
  struct stat info {};
  ASSERT_EQ(::stat(backup().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(backup_temp));
}

TEST_F(SaveTest, ALinkedConfigurationFileIsSavedThroughAndStaysALink) {
  // The user keeps the real file elsewhere; the link may be absolute,
  // relative or lead through a second link.
  const fs::path shared = home_.path() / "shared";
  const fs::path real = shared / "zendra.yaml";
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // makes the links, returns what config.yaml points to
  };
  const std::vector<Case> cases = {
      {"absolute", [&] { return real; }},
      {"relative", [&] { return fs::path("../../../shared/zendra.yaml"); }},
      {"through a second link",
       [&] {
         fs::create_symlink(real, shared / "current.yaml");
         return shared / "current.yaml";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::remove(config_file());
    fs::remove(backup());
    write_text(real, "# kept elsewhere\n");
    const fs::path points_to = c.make();
    fs::create_symlink(points_to, config_file());

    ASSERT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config()}})), json(nullptr));
    ASSERT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(fs::read_symlink(config_file()), points_to);
    auto saved = zendra::read_config_yaml(read_text(real));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, *zendra::Config::from_json_value(page_config()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    EXPECT_EQ(read_text(backup()), "# kept elsewhere\n");
    EXPECT_FALSE(fs::is_symlink(backup()));
    // No temporary file is left in either folder.
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(shared / "zendra.yaml.tmp"));
  }
}

TEST_F(SaveTest, ALinkThatLeadsNowhereUsableFailsBeforeAnythingIsWritten) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere / "a-folder");
  struct Case {
    std::string name;
    fs::path points_to;
    std::string error;
  };
  const std::string link = "'" + config_file().string() + "' is a symbolic link to '";
  const std::vector<Case> cases = {
      {"dangling", elsewhere / "missing.yaml",
       link + (elsewhere / "missing.yaml").string() + "', which cannot be followed: No such file or directory"},
      {"to a folder", elsewhere / "a-folder",
       link + (elsewhere / "a-folder").string() + "', which is not a regular file"},
      {"to itself", config_file(),
       link + config_file().string() + "', which cannot be followed: Too many levels of symbolic links"},
      {"to a device", "/dev/null", link + "/dev/null', which is not a regular file"},
  };
  write_text(backup(), "older\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_file());
    fs::create_symlink(c.points_to, config_file());
    CaptureSink logs;
    EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", page_config()}})),
              "Failed to save config file: " + c.error);
    EXPECT_EQ(save_log(logs),
              (std::vector<std::string>{"Saving Zendra configuration...", "Configuration validated successfully"}));
    EXPECT_EQ(fs::read_symlink(config_file()), c.points_to);
    EXPECT_EQ(read_text(backup()), "older\n");
    EXPECT_FALSE(fs::exists(temp()));
  }
  // Nothing was made where the links lead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "missing.yaml")));
  EXPECT_TRUE(fs::is_empty(elsewhere / "a-folder"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_FALSE(fs::exists("/dev/null.yaml.tmp"));
}

TEST_F(SaveTest, AConfigurationFileThatIsNotARegularFileIsRefusedAtOnce) {
  // A FIFO would block the backup's read until a writer came, holding the
  // save's lock for good; a folder or a socket cannot be read either.
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0); }},
      {"a folder", [this] { fs::create_directory(config_file()); }},
      {"a socket",
       [this] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(config_file().native().size(), sizeof address.sun_path);
         config_file().native().copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  write_text(backup(), "older\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_file());
    c.make();
    const auto type = fs::symlink_status(config_file()).type();
    testing::ReplyBox box;
    ASSERT_TRUE(dispatch_command(
        context(), CommandRequest{"save_zendra_configuration", {{"config", page_config()}}, "main", box.responder()}));
    auto reply = box.wait(std::chrono::seconds(10));
    if (!reply && type == fs::file_type::fifo) {
      // A writer lets the blocked read go, so that the runtime can end.
      int writer = ::open(config_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(reply) << "the save did not answer";
    EXPECT_EQ(error_of(reply), "Failed to save config file: '" + config_file().string() + "' is not a regular file");
    EXPECT_EQ(fs::symlink_status(config_file()).type(), type);
    EXPECT_EQ(read_text(backup()), "older\n");
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(config_file().parent_path() / "config.yaml.backup.tmp"));
  }

  // With a regular file in its place the next save goes through.
  fs::remove_all(config_file());
  write_text(config_file(), "old\n");
  EXPECT_EQ(value_of(call("save_zendra_configuration", {{"config", page_config()}})), json(nullptr));
  EXPECT_EQ(read_text(backup()), "old\n");
  EXPECT_TRUE(zendra::read_config_yaml(read_text(config_file())));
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
