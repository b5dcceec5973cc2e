/*
 * Runs the configuration bootstrap and the directory probe against real temporary folders and
 * checks what they leave on disk, log and return. The fixture points HOME at an empty folder, so
 * the per-user paths that load_or_create_config works out land below it. Each test then prepares
 * files or overrides, makes the call, and compares contents, modes and error texts. Where log
 * events matter, the capture sink is created before the call that emits them.
 */
#include "app/hosting/config_bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Binary mode keeps every byte for exact comparison. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a text mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits but keeps setuid, setgid and sticky beside the permissions, so
// an unexpected special bit fails the comparison too. A failed stat is recorded and yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The default configuration, byte for byte, with the one value that depends
// on the machine left as {watch_folder}.
constexpr std::string_view kDefaultText = R"(# Zendra HL7 Broker Configuration
# Auto-generated default configuration

# TCP Server for MLLP connections
tcp:
  port: 7700
  host: "0.0.0.0"
  enabled: true

# File Watcher - monitors directory for HL7 files
watcher:
  enabled: true
  directory: "{watch_folder}"

# Worker Pool
workers:
  count: 2
  max_attempts: 10

# REST API
api:
  port: 7888
  host: "127.0.0.1"
  enabled: true

# Message Sinks (at least one required)
sinks:
  - type: webhook
    url: "http://127.0.0.1:7500/hl7-messages"
    timeout: 30
    # secret: "example-sink-credential"

# MSH Header Overrides (optional)
# msh_overrides:
#   sending_application: "ZENDRA"
#   sending_facility: "CLINIC"
#   processing_id: "P"
)";

// 14 is the length of "{watch_folder}". The path goes in unescaped, so this serves only paths that
// YAML double quoting leaves unchanged; the test with awkward names compares the loaded value
// instead.
std::string expected_default(const fs::path& watch) {
  std::string text(kDefaultText);
  text.replace(text.find("{watch_folder}"), 14, watch.string());
  return text;
}

// A fresh home with no XDG variables, as on a new machine.
class FreshHome : public ::testing::Test {
 protected:
  // Must stay ahead of the environment members: members are built in declaration order, and
  // home_env_ reads this folder's path in its initialiser.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  // These paths are spelled out rather than taken from user_folders(), so a change of the folder
  // layout fails the tests instead of moving along with it.
  fs::path config_dir() const { return home_.path() / ".config/zendra/config"; }
  fs::path data_dir() const { return home_.path() / ".local/share/zendra/data"; }
  fs::path config_file() const { return config_dir() / "config.yaml"; }
};

TEST_F(FreshHome, FirstRunWritesThePrivateDefaultAndASecondRunKeepsIt) {
  common::log::CaptureSink sink;
  auto config = load_or_create_config();
  ASSERT_TRUE(config) << config.error().text();

  EXPECT_EQ(read_file(config_file()), expected_default(data_dir() / "inbox"));
  // The parent of the config folder is listed as well, because creating a missing chain must make
  // the folders in between private, not just the last one.
  for (const fs::path& dir : {config_dir(), config_dir().parent_path(), data_dir(), data_dir() / "inbox"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(config_file()), 0600u);

  std::vector<std::string> creation;
  // "Creat" matches both "Creating" and "Created", so the list holds each announcement with its
  // confirmation, in the order the steps ran.
  for (const auto& e : sink.events())
    if (e.message.find("Creat") != std::string::npos) creation.push_back(e.message);
  const std::vector<std::string> want = {
      "Creating config directory: " + config_dir().string(),
      "✓ Created config directory: " + config_dir().string(),
      "Creating watch directory: " + (data_dir() / "inbox").string(),
      "✓ Created watch directory: " + (data_dir() / "inbox").string(),
      "Creating default config file: " + config_file().string(),
      "✓ Created default config file: " + config_file().string(),
  };
  EXPECT_EQ(creation, want);

  EXPECT_TRUE(config->tcp.enabled);
  EXPECT_EQ(config->tcp.port, 7700);
  EXPECT_TRUE(config->watcher.enabled);
  EXPECT_EQ(config->watcher.directory, data_dir() / "inbox");
  ASSERT_EQ(config->sinks.size(), 1u);
  EXPECT_EQ(config->sinks[0].webhook()->url, kDefaultSinkUrl);
  EXPECT_EQ(config->workers.count, 2u);
  EXPECT_EQ(config->workers.max_attempts, 10u);
  EXPECT_TRUE(config->api.enabled);
  // This value comes from the override that load_or_create_config sets; the default text has no
  // lumo section.
  EXPECT_EQ(config->lumo.data_dir, data_dir() / "queue");
  EXPECT_FALSE(fs::exists(data_dir() / "queue")) << "the queue creates its own folder";

  // Drops the first run's events, so the loop at the end judges the second run alone: with both
  // folders and the file present, no creation step may log anything.
  sink.clear();
  const std::string first = read_file(config_file());
  auto again = load_or_create_config();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(config_file()), first);
  EXPECT_EQ(*again, *config);
  for (const auto& e : sink.events()) EXPECT_EQ(e.message.find("Creat"), std::string::npos) << e.message;
}

// All these names are legal on Linux but hold characters that YAML treats specially or that need
// escaping. Each goes through quoting, the written file and the loader, and must come back as the
// same path.
TEST_F(FreshHome, AwkwardHomePathsLoadBackToTheSameWatchFolder) {
  for (const std::string name : {"quote\"d", "back\\slash", "colon: # hash", "'single'", "tab\there", "accents-é-ü",
                                 "{braces} [and] &*!|>%@`"}) {
    fs::path home = home_.path() / name;
    fs::create_directory(home);
    // Replaces the fixture's HOME for this iteration only, so every name gets its own first run
    // with a newly written file.
    ScopedEnv env("HOME", home.string());
    auto config = load_or_create_config();
    ASSERT_TRUE(config) << name << ": " << config.error().text();
    EXPECT_TRUE(zendra::same_path(config->watcher.directory, home / ".local/share/zendra/data/inbox")) << name;
  }
}

// The byte 0xff never occurs in valid UTF-8, so building the default text fails before anything is
// written. The config and watch folders are already made by then; only the file must be absent.
TEST_F(FreshHome, AHomeThatIsNotUtf8CannotBeWrittenAsYaml) {
  fs::path home = home_.path() / "bad\xff";
  fs::create_directory(home);
  ScopedEnv env("HOME", home.string());
  auto config = load_or_create_config();
  ASSERT_FALSE(config);
  const std::string file = (home / ".config/zendra/config/config.yaml").string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason after the prefix is left open.
  EXPECT_EQ(config.error().text().rfind("Failed to write default config file '" + file + "': ", 0), 0u)
      << config.error().text();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FreshHome, AnExistingFileIsReadAsItIsAndTheQueueFolderAlwaysWins) {
  fs::create_directories(config_dir());
  const std::string text =
      "tcp:\n  port: 7701\nsinks:\n  - type: webhook\n    url: \"http://x/\"\nlumo:\n  data_dir: \"/elsewhere\"\n";
  // The temporary stream closes at the end of the statement, which flushes the text before the
  // loader opens the file.
  std::ofstream(config_file()) << text;
  auto config = load_or_create_config();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->tcp.port, 7701);
  EXPECT_FALSE(config->watcher.enabled) << "the loader's defaults fill what the file lacks";
  // The file says /elsewhere, but without a data_dir from the host the per-user queue folder is
  // passed as an override, and that outranks the file.
  EXPECT_EQ(config->lumo.data_dir, data_dir() / "queue");
  EXPECT_EQ(read_file(config_file()), text);
}

// One text fails to parse and the other parses but fails validation, which gives two different
// wrappers around the error. The parser's own wording is not pinned, so the first case fixes only
// both ends; the second has its whole message in the prefix and an empty suffix, which matches any
// text.
TEST_F(FreshHome, LoadFailuresNameTheFileAndLeaveItUntouched) {
  struct Case {
    const char* text;
    std::string want_prefix;
    std::string want_suffix;
  };
  const std::string file = config_file().string();
  const Case cases[] = {
      {"tcp: [unclosed\n",
       "Failed to load configuration from '" + file + "': ", ". Please check the config file syntax."},
      {"tcp:\n  port: 7700\nsinks: []\n",
       "Configuration validation failed: At least one sink must be configured. Please check your config settings.", ""},
  };
  fs::create_directories(config_dir());
  for (const auto& c : cases) {
    std::ofstream(config_file(), std::ios::trunc) << c.text;
    auto config = load_or_create_config();
    ASSERT_FALSE(config) << c.text;
    const std::string& got = config.error().text();
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    EXPECT_TRUE(got.size() >= c.want_suffix.size() && got.ends_with(c.want_suffix)) << got;
    EXPECT_EQ(read_file(config_file()), c.text);
  }
}

// The folder check asks only whether stat succeeds, so a plain file passes it and the run goes on
// to the config file. Creating a name below a plain file then fails with ENOTDIR, and that is the
// error reported.
TEST_F(FreshHome, AFileWhereTheConfigFolderBelongsCountsAsAFolder) {
  fs::create_directories(config_dir().parent_path());
  std::ofstream(config_dir()) << "in the way";
  auto config = load_or_create_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "Failed to write default config file '" + config_file().string() +
                                       "': Not a directory. Please check file permissions.");
}

// Only the queue folder is replaced here, so the per-user file is still written with port 7700;
// the host's 7799 is laid over it and wins.
TEST_F(FreshHome, HostOverridesReplaceTheDefaults) {
  zendra::ConfigOverrides flags;
  flags.data_dir = home_.path() / "db";
  flags.tcp_port = 7799;
  auto config = load_or_create_config(flags);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->lumo.data_dir, home_.path() / "db");
  EXPECT_EQ(config->tcp.port, 7799);
  EXPECT_TRUE(fs::exists(config_file())) << "the per-user file is still bootstrapped";
}

// The headless broker run as a service: its configuration file and database
// folder come from its flags, and nothing of the per-user folders is looked
// up or created, also when the home folder cannot hold them.
TEST_F(FreshHome, FilesNamedByTheHostNeedNothingOfThePerUserFolders) {
  TempDir service;
  const fs::path file = service.path() / "config.yaml";
  std::ofstream(file) << "tcp:\n  port: 7701\nwatcher:\n  enabled: true\n  directory: \"" +
                             (service.path() / "inbox").string() +
                             "\"\nsinks:\n  - type: webhook\n    url: \"http://x/\"\n";
  // A home below a file: no folder can be made in it, not even by root.
  std::ofstream(home_.path() / "plain-file") << "";
  // Any lookup below a plain file fails with ENOTDIR, which file permissions do not influence, so
  // the result is the same for every user.
  const fs::path unusable_home = home_.path() / "plain-file" / "home";

  struct Case {
    const char* name;
    bool data_dir_flag;
    const char* home;  // nullptr: the fresh home
  };
  // Without the data_dir flag the per-user folders are still worked out, because the queue path
  // comes from them, but none is created. Only a run with both flags can do without a usable home,
  // hence the third case sets both.
  for (const Case& c : {Case{"config only", false, nullptr}, Case{"config and data dir", true, nullptr},
                        Case{"both, home unusable", true, "unusable"}}) {
    SCOPED_TRACE(c.name);
    // The text in c.home serves only as a switch; the path used is unusable_home.
    ScopedEnv env("HOME", c.home ? unusable_home.string() : home_.path().string());
    zendra::ConfigOverrides flags;
    flags.config_file = file;
    if (c.data_dir_flag) flags.data_dir = service.path() / "data";
    common::log::CaptureSink sink;
    auto config = load_or_create_config(flags);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->tcp.port, 7701);
    EXPECT_EQ(config->watcher.directory, service.path() / "inbox");
    EXPECT_EQ(config->lumo.data_dir, c.data_dir_flag ? service.path() / "data" : data_dir() / "queue");
    // home_ is shared by all three cases, so a folder made by one of them would also fail those
    // after it.
    EXPECT_FALSE(fs::exists(home_.path() / ".config")) << "no per-user configuration folder";
    EXPECT_FALSE(fs::exists(home_.path() / ".local")) << "no per-user data folder: the queue makes its own";
    EXPECT_FALSE(fs::exists(service.path() / "inbox")) << "the run task makes the watch folder";
    for (const auto& e : sink.events()) {
      EXPECT_EQ(e.message.find("Creat"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("Config dir"), std::string::npos) << e.message;
    }
    // The config file is always given here, so the data_dir flag alone decides whether the
    // per-user folders are consulted and this line is logged.
    EXPECT_EQ(sink.contains("Platform directories detected:"), !c.data_dir_flag);
    EXPECT_TRUE(sink.contains("Loading Zendra config from: " + file.string()));
  }

  // A file that is not there is an error, never a default written in its
  // place: a service started with a mistyped path must not run on defaults.
  zendra::ConfigOverrides missing;
  missing.config_file = service.path() / "absent.yaml";
  missing.data_dir = service.path() / "data";
  auto config = load_or_create_config(missing);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "Failed to load configuration from '" + missing.config_file->string() +
                                       "': No such file or directory (os error 2). Please check the config file "
                                       "syntax.");
  EXPECT_FALSE(fs::exists(*missing.config_file));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

// The probe file gets a random suffix and is created exclusively, so the link planted under the
// fixed name is neither opened nor replaced. The victim's content and the folder listing together
// show that.
TEST(DirectoryProbe, LeavesNoProbeBehindAndNeverFollowsAPlantedLink) {
  TempDir dir;
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  // The name the probe used to have, planted as a link to another file.
  fs::create_symlink(victim, dir.path() / ".zendra_access_test");

  common::log::CaptureSink sink;
  auto probed = check_directory_writable(dir.path());
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(read_file(victim), "precious");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing. A leftover
  // probe would appear as an additional entry, the fixed name followed by a dash and 16 hex
  // digits.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".zendra_access_test", "victim"}));
  EXPECT_TRUE(sink.contains("✓ Directory is writable: " + dir.path().string()));

  // An absent folder is reported before any probe is tried, with a text of its own rather than
  // "not writable".
  auto missing = check_directory_writable(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Directory does not exist: " + (dir.path() / "absent").string());
}

}  // namespace
}  // namespace app
