// Defaults, loading with overrides, and validation.
#include "zendra/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <type_traits>
#include <variant>

#include "platform/testing/test_support.hpp"

namespace zendra {
namespace {

// Exercises the configuration in three stages: the built-in defaults, validate() with its fixed
// order of checks, and Config::load with overrides laid over defaults or a file. Validation cases
// start from one passing configuration and spoil it, while loading cases mostly write real files
// to a temporary folder and compare whole records. The tests at the end walk override_fields()
// instead of naming options, so a row added to that table is covered without a new test. Loading
// and validating stay separate calls throughout, and a test that wants a validation error asks for
// it after load.
SinkConfig webhook(std::string url) { return SinkConfig{SinkConfig::Webhook{std::move(url), std::nullopt, 30}}; }

TEST(ConfigDefaults, BuiltInConfigurationHasEveryDefault) {
  const Config c = Config::defaults();
  // Field order differs between the records: here it is port, enabled, host, while ApiConfig takes
  // port, host, enabled.
  EXPECT_EQ(c.tcp, (TcpConfig{7700, true, "0.0.0.0"}));
  EXPECT_FALSE(c.watcher.directory);
  EXPECT_FALSE(c.watcher.enabled);
  EXPECT_FALSE(c.msh_overrides);
  EXPECT_TRUE(c.sinks.empty());
  EXPECT_EQ(c.workers.count, default_worker_count());
  EXPECT_EQ(c.workers.max_attempts, 10u);
  EXPECT_EQ(c.api, (ApiConfig{7888, "127.0.0.1", true}));
  EXPECT_FALSE(c.lumo.data_dir);
  // 256 * 1024 * 1024, that is 256 MiB.
  EXPECT_EQ(c.lumo.cache_size, 268435456u);
  // The records' own defaults() must agree with what Config::defaults() puts together, so a
  // default changed in one place alone fails here.
  EXPECT_EQ(WorkerConfig::defaults(), c.workers);
  EXPECT_EQ(ApiConfig::defaults(), c.api);
}

TEST(ConfigDefaults, WorkerCountIsTwiceTheProcessorsOrEightWhenUnknown) {
  EXPECT_EQ(worker_count_for_processors(0), 8u);
  EXPECT_EQ(worker_count_for_processors(1), 2u);
  EXPECT_EQ(worker_count_for_processors(8), 16u);
  // Computed in 64 bits: the largest count does not wrap.
  EXPECT_EQ(worker_count_for_processors(0xffffffffu), 0x1fffffffeull);
  // The real count depends on the machine, so only its lower bound can be checked: one processor
  // gives 2, and an unknown count gives 8.
  EXPECT_GE(default_worker_count(), 2u);
}

// The == of std::filesystem::path goes element by element and takes a//b and a/b for equal. The
// record has to tell them apart, as same_path does by comparing native().
TEST(ConfigDefaults, PathsCompareByTheirExactBytes) {
  WatcherConfig a{std::filesystem::path("a//b"), true};
  WatcherConfig b{std::filesystem::path("a/b"), true};
  EXPECT_FALSE(a == b);
  b.directory = "a//b";
  EXPECT_TRUE(a == b);
}

// The five checks, in the order they run: each case breaks every rule from
// its own onward, so only the first failing rule may be reported.
TEST(ConfigValidate, ReportsTheFirstFailingRuleInOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh copy of the valid configuration, so no case sees another's changes.
    std::function<void(Config&)> change;
    const char* message;  // nullptr: passes
  };
  // The defaults hold no sink, so one is added. The worker count is pinned because the default is
  // twice the processors, which would exceed the limit of 1024 on a machine with more than 512 of
  // them.
  auto valid = [] {
    Config c = Config::defaults();
    c.sinks.push_back(webhook("http://localhost/hook"));
    c.workers.count = 1;
    return c;
  };
  // Limits are tested from both sides: 1024 workers, 256 sinks and a budget of 1048576 pass, while
  // 1025, 257 and 1048575 fail.
  const std::vector<Case> cases = {
      {"no input source, and every later rule broken too",
       [](Config& c) {
         c.tcp.enabled = false;
         c.watcher.enabled = false;
         c.sinks.clear();
         c.msh_overrides = MshOverrides{};
         c.msh_overrides->processing_id = "x";
         c.workers.count = 0;
       },
       "At least one input source (TCP or watcher) must be enabled"},
      {"api alone is no input source",
       [](Config& c) {
         // The watcher is off by default, so turning TCP off leaves no input source.
         c.tcp.enabled = false;
         c.api.enabled = true;
       },
       "At least one input source (TCP or watcher) must be enabled"},
      {"watcher without directory, tcp on",
       [](Config& c) {
         // The default has no directory, so enabling the watcher is enough to break the rule. TCP
         // stays on to get past the check before it.
         c.watcher.enabled = true;
         c.sinks.clear();
         c.workers.count = 0;
       },
       "Watcher directory must be specified when watcher is enabled"},
      {"no sink", [](Config& c) { c.sinks.clear(), c.workers.count = 0; }, "At least one sink must be configured"},
      {"lower-case processing id",
       [](Config& c) {
         c.msh_overrides = MshOverrides{};
         // The comparison is exact: no change of case, no trimming, and an empty text counts as a
         // value that is given and wrong.
         c.msh_overrides->processing_id = "p";
         c.workers.count = 0;
       },
       "MSH processing_id must be P (Production), T (Test), or D (Debug)"},
      {"two-letter processing id",
       [](Config& c) { c.msh_overrides = MshOverrides{}, c.msh_overrides->processing_id = "PT"; },
       "MSH processing_id must be P (Production), T (Test), or D (Debug)"},
      {"processing id with a blank",
       [](Config& c) { c.msh_overrides = MshOverrides{}, c.msh_overrides->processing_id = "P "; },
       "MSH processing_id must be P (Production), T (Test), or D (Debug)"},
      {"empty processing id", [](Config& c) { c.msh_overrides = MshOverrides{}, c.msh_overrides->processing_id = ""; },
       "MSH processing_id must be P (Production), T (Test), or D (Debug)"},
      {"no workers", [](Config& c) { c.workers.count = 0; }, "Worker count must be greater than 0"},
      {"the largest worker count", [](Config& c) { c.workers.count = 1024; }, nullptr},
      {"one worker too many", [](Config& c) { c.workers.count = 1025; }, "Worker count must be at most 1024"},
      {"a worker count no machine can run",
       [](Config& c) { c.workers.count = std::numeric_limits<std::size_t>::max(); },
       "Worker count must be at most 1024"},
      {"the most sinks", [](Config& c) { c.sinks.resize(256, c.sinks[0]); }, nullptr},
      {"the smallest frame budget", [](Config& c) { c.tcp.frame_memory_budget = 1048576; }, nullptr},
      {"a frame budget too small to read a message", [](Config& c) { c.tcp.frame_memory_budget = 1048575; },
       "TCP frame_memory_budget must be at least 1048576 bytes"},
      {"one sink too many", [](Config& c) { c.sinks.resize(257, c.sinks[0]); }, "At most 256 sinks can be configured"},
      {"valid as it is", [](Config&) {}, nullptr},
      {"processing id T", [](Config& c) { c.msh_overrides = MshOverrides{}, c.msh_overrides->processing_id = "T"; },
       nullptr},
      {"overrides without processing id", [](Config& c) { c.msh_overrides = MshOverrides{}; }, nullptr},
      {"watcher alone with an empty directory text",
       [](Config& c) {
         c.tcp.enabled = false;
         c.watcher.enabled = true;
         // validate() asks only whether a directory is present, and an empty path is present. With
         // TCP off, the case also shows that the watcher alone is a sufficient input source.
         c.watcher.directory = std::filesystem::path("");
       },
       nullptr},
      {"no other rule: zero ports, empty hosts, zero timeout and attempts",
       [](Config& c) {
         c.tcp.port = 0;
         c.tcp.host = "";
         c.api.port = 0;
         c.workers.max_attempts = 0;
         // Replaces the sink instead of removing it, since an empty list would fail a check of its
         // own.
         c.sinks[0] = SinkConfig{SinkConfig::Webhook{"", std::nullopt, 0}};
       },
       nullptr},
  };
  for (const Case& k : cases) {
    // All cases share the assertions below, so a failure would not tell which one it belongs to
    // without this name.
    SCOPED_TRACE(k.name);
    Config c = valid();
    k.change(c);
    const auto r = c.validate();
    if (k.message) {
      // Ends the whole test on failure, because error() is read next and a passing result has
      // none.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.message);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a valid result.
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

// TCP is on by default and the watcher is off, so the first two checks pass and the sink check is
// the first to fail. The worker count, which varies by machine, is checked later and cannot affect
// the result.
TEST(ConfigValidate, BuiltInConfigurationLacksOnlyASink) {
  const auto r = Config::defaults().validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "At least one sink must be configured");
}

// GoogleTest builds a new fixture for each test, so each has its own folder.
class ConfigLoad : public ::testing::Test {
 protected:
  // Every call overwrites the same config.yaml, so a file must be loaded before the next one is
  // written. The stream is a temporary that closes at the end of its statement, so the text is on
  // file before the path is returned. Binary mode keeps the bytes exactly as given.
  std::filesystem::path write(const std::string& text) {
    const std::filesystem::path p = dir_ / "config.yaml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Must stay declared before dir_, whose initializer reads it; members are initialized in order
  // of declaration.
  platform::testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(ConfigLoad, WithoutFileOverridesAreLaidOverTheDefaults) {
  ConfigOverrides o;
  o.tcp_port = 2575;
  o.tcp_enabled = false;
  o.worker_count = 3;
  o.max_attempts = 4;
  o.data_dir = dir_ / "data";
  o.cache_size = 1024;
  o.api_enabled = false;
  o.api_port = 9000;
  o.api_host = "::1";
  auto c = Config::load(std::move(o));
  ASSERT_TRUE(c) << c.error().message;
  // Starting from the defaults and comparing the whole Config also catches an override that
  // changes a setting it should not.
  Config expected = Config::defaults();
  expected.tcp.port = 2575;
  expected.tcp.enabled = false;
  expected.workers = {3, 4};
  expected.lumo = {dir_ / "data", 1024};
  expected.api = {9000, "::1", false};
  EXPECT_EQ(*c, expected);
  // Loading never validates; the caller does.
  EXPECT_EQ(c->validate().error().message, "At least one input source (TCP or watcher) must be enabled");
}

TEST_F(ConfigLoad, WatchDirectoryTurnsTheWatcherOnUnlessExplicitlyOff) {
  const auto file = write("tcp: {}\nsinks: []\nwatcher: {enabled: false}\n");
  ConfigOverrides on;
  on.config_file = file;
  on.watch_directory = dir_ / "in";
  auto a = Config::load(std::move(on));
  ASSERT_TRUE(a) << a.error().message;
  // The file says enabled: false, so the true can only come from the directory override.
  EXPECT_EQ(a->watcher, (WatcherConfig{dir_ / "in", true}));

  ConfigOverrides off;
  off.config_file = file;
  off.watch_directory = dir_ / "in";
  off.watcher_enabled = false;
  auto b = Config::load(std::move(off));
  ASSERT_TRUE(b);
  // Depends on the order of the table, because load applies rows from top to bottom: with
  // --watcher-enabled placed before --watch-dir, the directory would turn the watcher back on.
  EXPECT_EQ(b->watcher, (WatcherConfig{dir_ / "in", false}));
}

TEST_F(ConfigLoad, HeaderOverridesCreateTheRecordAndKeepWhatTheFileGave) {
  // Only processing_id, and the file has no overrides record.
  ConfigOverrides only_id;
  only_id.config_file = write("tcp:\nsinks:\n");
  only_id.processing_id = "T";
  auto a = Config::load(std::move(only_id));
  ASSERT_TRUE(a);
  MshOverrides expected;
  expected.processing_id = "T";
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that the record was created.
  EXPECT_EQ(a->msh_overrides, expected);

  // A flag given as false still counts as given.
  ConfigOverrides flag;
  flag.regenerate_control_id = false;
  auto b = Config::load(std::move(flag));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->msh_overrides, MshOverrides{});

  // No header override at all leaves an absent record absent.
  auto c = Config::load(ConfigOverrides{});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->msh_overrides);

  // Values the overrides do not name keep the file's.
  ConfigOverrides merge;
  merge.config_file = write(
      "tcp:\nsinks:\nmsh_overrides:\n  sending_application: FILE_APP\n  receiving_facility: FILE_FAC\n"
      "  regenerate_timestamp: true\n");
  // Replaces FILE_FAC from the file, while sending_application and regenerate_timestamp are given
  // only there and have to survive.
  merge.receiving_facility = "CLI_FAC";
  merge.regenerate_control_id = true;
  auto d = Config::load(std::move(merge));
  ASSERT_TRUE(d);
  MshOverrides merged;
  merged.sending_application = "FILE_APP";
  merged.receiving_facility = "CLI_FAC";
  merged.regenerate_timestamp = true;
  merged.regenerate_control_id = true;
  EXPECT_EQ(d->msh_overrides, merged);
}

TEST_F(ConfigLoad, FailuresAreReturnedAsTheyCameWithoutFallingBackToDefaults) {
  ConfigOverrides missing;
  missing.config_file = dir_ / "absent.yaml";
  auto a = Config::load(std::move(missing));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "No such file or directory (os error 2)");

  ConfigOverrides folder;
  folder.config_file = dir_;
  auto b = Config::load(std::move(folder));
  ASSERT_FALSE(b);
  // A folder is no regular file either, yet it is reported with the system's own error and not
  // with the fixed text used for devices and FIFOs.
  EXPECT_EQ(b.error().message, "Is a directory (os error 21)");

  ConfigOverrides latin1;
  // 0xe9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which the line break after
  // it cannot continue.
  latin1.config_file = write("tcp:\n  host: caf\xe9\nsinks: []\n");
  auto c = Config::load(std::move(latin1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "stream did not contain valid UTF-8");

  // Neither a device nor a FIFO is read: one never ends, the other would
  // block the start until someone writes to it.
  ConfigOverrides device;
  device.config_file = "/dev/zero";
  auto e = Config::load(std::move(device));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "not a regular file");
  // An ordinary blocking open for reading would hang here and not fail, as nothing ever opens the
  // other end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  ConfigOverrides fifo;
  fifo.config_file = dir_ / "fifo.yaml";
  auto f = Config::load(std::move(fifo));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "not a regular file");
  ConfigOverrides huge;
  // A comment line of 2 + 1048576 + 1 bytes, three over the limit, so size is the only ground for
  // refusing it.
  huge.config_file = write("# " + std::string(kMaxConfigFileSize, 'x') + "\n");
  auto g = Config::load(std::move(huge));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "file larger than 1048576 bytes");

  ConfigOverrides bad;
  bad.config_file = write("sinks: []\n");
  // An override cannot stand in for a record the file lacks: the file is parsed first, and its
  // error ends the load before any row is applied.
  bad.tcp_port = 1;
  auto d = Config::load(std::move(bad));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "missing field `tcp` at line 1 column 1");
}

// Sets the override of `row` to `pick`'s value of its type.
template <typename Pick>
void set_row(ConfigOverrides& o, const OverrideField& row, Pick pick) {
  // Each alternative of the variant is a pointer to a member of a different type, so the lambda is
  // compiled once for each of them.
  std::visit(
      [&](auto member) {
        using T = typename std::remove_reference_t<decltype(o.*member)>::value_type;
        // The tag carries only the type, which lets pick choose a value without being handed one.
        o.*member = pick(std::type_identity<T>{});
      },
      row.member);
}

// Value 1 or 2 of every override type: the two are unlike each other, and
// unlike every default but a flag's.
auto value = [](int n) {
  return [n](auto type) {
    using T = typename decltype(type)::type;
    const std::string name = n == 1 ? "first" : "second";
    // Flags need their own branch: cast to bool, 1 and 2 would both be true and the two values
    // would not differ.
    if constexpr (std::is_same_v<T, bool>) {
      return n == 2;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return name;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return std::filesystem::path("/" + name);
    } else {
      return static_cast<T>(n);
    }
  };
};
const auto first_value = value(1);
const auto second_value = value(2);

// The table of overrides is what the loader, the bootstrap and the command
// line all go by, so a row that names another row's member or option, or
// applies its value to the wrong setting, breaks all three at once.
TEST(ConfigOverridesTable, EveryRowHasItsOwnMemberOptionAndSetting) {
  const auto rows = override_fields();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().option, "--config");
  EXPECT_EQ(rows.front().apply, nullptr) << "the file chooses the base; it overrides no setting";
  std::vector<Config> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].option));
    // Compared for every row, including --config, before rows without an apply function are
    // skipped below.
    for (std::size_t k = 0; k < i; ++k) {
      EXPECT_FALSE(rows[k].member == rows[i].member) << "same member as " << rows[k].option;
      EXPECT_NE(rows[k].option, rows[i].option);
    }
    if (!rows[i].apply) continue;
    // Each value alone changes the built-in configuration, and the two
    // values change it differently: the row reaches a setting of its own.
    std::vector<Config> loaded;
    for (int pass = 0; pass < 2; ++pass) {
      // Built anew in each pass, since load takes the overrides over. No file is set, so the
      // result differs from the defaults by this row alone.
      ConfigOverrides o;
      pass == 0 ? set_row(o, rows[i], first_value) : set_row(o, rows[i], second_value);
      auto c = Config::load(std::move(o));
      ASSERT_TRUE(c) << c.error().message;
      loaded.push_back(std::move(c).value());
    }
    EXPECT_FALSE(loaded[0] == loaded[1]);
    // For a flag one of the two is the default; the other is the change.
    const Config& c = loaded[1] == Config::defaults() ? loaded[0] : loaded[1];
    // For --tcp-enabled the second value, true, is the default, so the first load is kept; for
    // --watcher-enabled it is the second. A header flag given as false still creates the record,
    // so --regenerate-control-id differs from the defaults in both loads and the second is taken.
    EXPECT_FALSE(c == Config::defaults());
    // Here k counts only rows that apply a value, so 0 is --tcp-port, the second row of the table.
    for (std::size_t k = 0; k < changed.size(); ++k) EXPECT_FALSE(c == changed[k]) << "same setting as row " << k;
    changed.push_back(c);
  }
}

TEST(ConfigOverridesTable, LayOverReplacesWhatTheTopHoldsAndKeepsTheRest) {
  const auto rows = override_fields();
  ConfigOverrides base;
  ConfigOverrides top;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    set_row(base, rows[i], first_value);
    // Only odd rows are set on top, so both outcomes occur: --tcp-port (row 1) must become 2, and
    // --tcp-enabled (row 2) must keep the false from base.
    if (i % 2 == 1) set_row(top, rows[i], second_value);
  }
  // base is passed as a copy and top by reference to const, so both still hold their values for
  // the comparison below.
  const ConfigOverrides merged = lay_over(base, top);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].option));
    std::visit(
        [&](auto member) {
          // Guards the dereference that follows. Inside a lambda it leaves only the lambda, so the
          // remaining rows are still checked.
          ASSERT_TRUE(merged.*member);
          EXPECT_EQ(*(merged.*member), i % 2 == 1 ? *(top.*member) : *(base.*member));
        },
        rows[i].member);
  }
}

}  // namespace
}  // namespace zendra
