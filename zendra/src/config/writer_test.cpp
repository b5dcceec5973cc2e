// The writers: the exact YAML and JSON forms, the quoting that makes every
// text read back as itself, the UTF-8 refusal, and randomised round trips
// through both readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "test_support.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

using nlohmann::json;

// Checks the configuration writers from both ends: fixed cases compare their output with literal
// YAML or JSON, and round trips feed that output to the readers and expect the Config they started
// from. The literal cases build on this helper, because the default worker count differs between
// machines. RandomConfig draws its values from one seeded generator, so a run visits the same
// configurations in the same order. The last test leaves the writers aside and puts
// yaml_double_quoted output into a small document for read_config_yaml.
Config fixed_defaults() {
  Config c = Config::defaults();
  c.workers.count = 4;  // independent of the machine the test runs on
  return c;
}

TEST(ConfigWriter, DefaultsAsYamlListEveryKeyInFieldOrder) {
  Config c = fixed_defaults();
  c.sinks.push_back(SinkConfig{SinkConfig::Webhook{"http://localhost:3000/hl7", std::nullopt, 30}});
  // A default-constructed record is present with nothing set, so its section is written key by
  // key; left unset, it would be the single line `msh_overrides: null` expected further down.
  c.msh_overrides = MshOverrides{};
  auto yaml = c.to_yaml();
  ASSERT_TRUE(yaml) << yaml.error().message;
  // The tcp section has no frame_memory_budget line, since that field holds its default and is
  // written only when it differs. The whole text is compared, so key order, indentation and the
  // final line break are fixed too.
  EXPECT_EQ(*yaml,
            "tcp:\n"
            "  port: 7700\n"
            "  enabled: true\n"
            "  host: 0.0.0.0\n"
            "watcher:\n"
            "  directory: null\n"
            "  enabled: false\n"
            "msh_overrides:\n"
            "  sending_application: null\n"
            "  sending_facility: null\n"
            "  receiving_application: null\n"
            "  receiving_facility: null\n"
            "  processing_id: null\n"
            "  regenerate_timestamp: false\n"
            "  regenerate_control_id: false\n"
            "sinks:\n"
            "- type: webhook\n"
            "  url: http://localhost:3000/hl7\n"
            "  secret: null\n"
            "  timeout: 30\n"
            "workers:\n"
            "  count: 4\n"
            "  max_attempts: 10\n"
            "api:\n"
            "  port: 7888\n"
            "  host: 127.0.0.1\n"
            "  enabled: true\n"
            "lumo:\n"
            "  data_dir: null\n"
            "  cache_size: 268435456\n");

  auto bare = fixed_defaults().to_yaml();
  ASSERT_TRUE(bare);
  // Searching for both lines as one string also pins that sinks follows msh_overrides directly.
  // The key stays even for an empty list, as the reader reports a missing `sinks` as an error.
  EXPECT_NE(bare->find("msh_overrides: null\nsinks: []\n"), std::string::npos) << *bare;
}

TEST(ConfigWriter, JsonObjectsListKeysInByteOrder) {
  Config c = fixed_defaults();
  c.sinks.push_back(SinkConfig{SinkConfig::Webhook{"u", "s", 5}});
  auto j = c.to_json_value();
  ASSERT_TRUE(j);
  // nlohmann::json keeps object members in a std::map, so dump() sorts them by key whatever the
  // order of insertion: api comes first here, though tcp leads the YAML.
  EXPECT_EQ(j->dump(), R"({"api":{"enabled":true,"host":"127.0.0.1","port":7888},)"
                       R"("lumo":{"cache_size":268435456,"data_dir":null},"msh_overrides":null,)"
                       R"("sinks":[{"secret":"s","timeout":5,"type":"webhook","url":"u"}],)"
                       R"("tcp":{"enabled":true,"host":"0.0.0.0","port":7700},)"
                       R"("watcher":{"directory":null,"enabled":false},"workers":{"count":4,"max_attempts":10}})");
}

// How a host text is written, and that it reads back as the same text.
TEST(ConfigWriter, TextsThatLookLikeOtherValuesAreQuoted) {
  struct Case {
    std::string text;
    std::string written;  // the value as it stands after "host: "
  };
  const std::vector<Case> cases = {
      {"true", "'true'"},
      {"False", "'False'"},
      {"7700", "'7700'"},
      {"0123", "'0123'"},
      {"-007", "'-007'"},
      {"+5", "'+5'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {".NaN", "'.NaN'"},
      {"null", "'null'"},
      {"NULL", "'NULL'"},
      {"~", "'~'"},
      {"", "''"},
      {"yes", "yes"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"- x", "'- x'"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {" edge ", "' edge '"},
      {"tab\there", "\"tab\\there\""},
      {"héllo wörld", "héllo wörld"},
      {"multi\nline", "|-\n    multi\n    line"},
      {"ends\nwith break\n", "|\n    ends\n    with break"},
      {"two\nbreaks\n\n", "\"two\\nbreaks\\n\\n\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {" lead\nspace", "\" lead\\nspace\""},
      {"trail \nspace", "\"trail \\nspace\""},
      {"nel\xc2\x85here", "\"nel\\Nhere\""},
      {std::string("nul\0byte", 8), "\"nul\\0byte\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Config c = fixed_defaults();
    c.tcp.host = k.text;
    auto yaml = c.to_yaml();
    ASSERT_TRUE(yaml);
    const std::string line = "  host: " + k.written + "\n";
    EXPECT_NE(yaml->find(line), std::string::npos) << *yaml;
    auto back = read_config_yaml(*yaml);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tcp.host, k.text);
  }
}

TEST(ConfigWriter, InvalidUtf8IsRefusedByBothWriters) {
  Config path = fixed_defaults();
  path.lumo.data_dir = std::filesystem::path("/var/lib/\xff\xfe");
  Config text = fixed_defaults();
  // 0xC3 opens a two-byte sequence, and the text ends before the second byte.
  text.sinks.push_back(SinkConfig{SinkConfig::Webhook{"http://h/\xc3", std::nullopt, 30}});
  Config surrogate = fixed_defaults();
  // These three bytes would decode to U+D800, a surrogate, which UTF-8 excludes although the bit
  // pattern is well formed.
  surrogate.watcher.directory = std::filesystem::path("\xed\xa0\x80");
  struct Case {
    const Config* config;
    const char* message;
  };
  for (const Case& k : {Case{&path, "path contains invalid UTF-8 characters"},
                        Case{&surrogate, "path contains invalid UTF-8 characters"},
                        Case{&text, "text contains invalid UTF-8 characters"}}) {
    auto y = k.config->to_yaml();
    auto j = k.config->to_json_value();
    ASSERT_FALSE(y);
    ASSERT_FALSE(j);
    EXPECT_EQ(y.error().message, k.message);
    EXPECT_EQ(j.error().message, k.message);
  }
}

// Texts assembled from pieces that each trouble some writer: look-alikes of
// other values, YAML indicators, line breaks of every kind, edge blanks,
// controls and characters beyond ASCII.
class RandomConfig {
 public:
  explicit RandomConfig(std::uint64_t seed) : random_(seed) {}

  Config next() {
    Config c;
    // Braced values are evaluated from left to right, so the draws happen in a fixed order
    // whatever the compiler. Adding or moving a draw changes what the same seed produces from
    // there on.
    c.tcp = {number<std::uint16_t>(), coin(), text()};
    // Written only when it differs from the default.
    if (coin()) c.tcp.frame_memory_budget = number<std::size_t>();
    c.watcher = {maybe_path(), coin()};
    if (coin()) {
      MshOverrides m;
      for (auto* field : {&m.sending_application, &m.sending_facility, &m.receiving_application, &m.receiving_facility,
                          &m.processing_id}) {
        *field = maybe_text();
      }
      m.regenerate_timestamp = coin();
      m.regenerate_control_id = coin();
      c.msh_overrides = std::move(m);
    }
    const auto sinks = random_.below(4);
    for (std::uint64_t i = 0; i < sinks; ++i) {
      c.sinks.push_back(SinkConfig{SinkConfig::Webhook{text(), maybe_text(), number<std::uint64_t>()}});
    }
    c.workers = {number<std::size_t>(), number<std::uint32_t>()};
    c.api = {number<std::uint16_t>(), text(), coin()};
    c.lumo = {maybe_path(), number<std::size_t>()};
    return c;
  }

 private:
  bool coin() { return random_.below(2) == 1; }

  template <typename T>
  T number() {
    // A plain 64-bit draw would practically never hit the limits, so zero and the maximum each get
    // a quarter of the draws. The last case keeps the low bits that fit T: for a 16-bit field,
    // 0x12345 becomes 0x2345.
    constexpr T kMax = std::numeric_limits<T>::max();
    switch (random_.below(4)) {
      case 0: return 0;
      case 1: return kMax;
      case 2: return static_cast<T>(random_.below(100));
      default: return static_cast<T>(random_.next_u64());
    }
  }

  std::string text() {
    // Each piece is complete, valid UTF-8, so a text joined from them is valid too and the writers
    // have no ground to refuse it. A piece with a cut sequence would break the round-trip test at
    // its first assertion.
    static const char* const kPieces[] = {"true",
                                          "False",
                                          "0123",
                                          "-07",
                                          "+1",
                                          "0x1F",
                                          "0o7",
                                          "1e3",
                                          ".inf",
                                          ".nan",
                                          "~",
                                          "null",
                                          "NULL",
                                          "",
                                          "a",
                                          "Zz",
                                          "http://h:80/p?q=1&r",
                                          " ",
                                          "  ",
                                          "\t",
                                          "\r",
                                          "\n",
                                          "\r\n",
                                          "\n\n",
                                          "\xc2\x85",
                                          "\xe2\x80\xa8",
                                          "\xef\xbb\xbf",
                                          "\x01",
                                          "\x7f",
                                          "\x1b",
                                          "é",
                                          "日本",
                                          "😀",
                                          "#",
                                          " #",
                                          ": ",
                                          ":",
                                          "- ",
                                          "-",
                                          "? ",
                                          "'",
                                          "\"",
                                          "\\",
                                          "---",
                                          "...",
                                          "&a",
                                          "*b",
                                          "!t",
                                          "!!str",
                                          "%",
                                          "@",
                                          "`",
                                          "{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          "|",
                                          ">",
                                          "=",
                                          "<<",
                                          "yes",
                                          "on"};
    static_assert(sizeof kPieces / sizeof kPieces[0] > 10);
    std::string out;
    // Zero to four pieces. Neighbours can form what neither is alone: a dash and a space make a
    // sequence indicator, a carriage return and a line feed a single break.
    const auto count = random_.below(5);
    for (std::uint64_t i = 0; i < count; ++i) out += kPieces[random_.below(std::size(kPieces))];
    // The table cannot supply a NUL, since appending a C string stops at it.
    if (random_.below(16) == 0) out += std::string(1, '\0');
    return out;
  }

  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }

  std::optional<std::filesystem::path> maybe_path() {
    if (coin()) return std::nullopt;
    // An empty text gives a path that is present but empty, which must not read back as no path.
    return std::filesystem::path(text());
  }

  // Each draw moves this on, so configuration number i depends on those before it; to repeat a
  // failing case, start from the seed and run up to that index.
  common::SeededRandom random_;
};

int round_trip_count() {
  const char* full = std::getenv("ZENDRA_FULL");
  // The null check comes first because building a std::string from a null pointer is undefined.
  // Only the exact value `1` selects the long run.
  return full && std::string(full) == "1" ? 200'000 : 3'000;
}

TEST(ConfigWriter, RandomConfigurationsSurviveBothRoundTrips) {
  RandomConfig configs(0x5eed'c0f1);
  const int count = round_trip_count();
  for (int i = 0; i < count; ++i) {
    const Config c = configs.next();
    auto yaml = c.to_yaml();
    ASSERT_TRUE(yaml) << yaml.error().message;
    auto from_yaml = read_config_yaml(*yaml);
    ASSERT_TRUE(from_yaml) << "case " << i << ": " << from_yaml.error().message << "\n" << *yaml;
    ASSERT_EQ(*from_yaml, c) << "case " << i << "\n" << *yaml;

    auto value = c.to_json_value();
    ASSERT_TRUE(value) << value.error().message;
    // Through the JSON text as well, as the desktop application sends it.
    auto from_json = Config::from_json_value(json::parse(value->dump()));
    ASSERT_TRUE(from_json) << "case " << i << ": " << from_json.error().message;
    ASSERT_EQ(*from_json, c) << "case " << i;
  }
}

// The hand-written double-quoted form of the default configuration file:
// every text reads back as itself, whatever it holds.
TEST(ConfigYamlQuoting, DoubleQuotedTextsReadBackAsThemselves) {
  // The control case counts 10 characters: `nul`, the NUL, `and` and three controls. In the C1
  // case U+0080 is escaped as `\x80` and U+0085 as `\N`, while U+00A0 lies just past the escaped
  // range and is copied as it is.
  const std::string texts[] = {
      "",
      "plain",
      "quote\" back\\slash",
      "colon: # hash {braces} [and] &*!|>%@`",
      "'single'",
      "tab\tCR\rLF\n",
      std::string("nul\0and\x01\x1f\x7f", 10),
      "  edge blanks  ",
      "accents-\xc3\xa9-\xc3\xbc and \xf0\x9f\x98\x80",
      "C1 \xc2\x80 NEL \xc2\x85 NBSP \xc2\xa0",
      "LS \xe2\x80\xa8 PS \xe2\x80\xa9 BOM \xef\xbb\xbf",
      "non-characters \xef\xbf\xbe \xef\xbf\xbf",
      "true",
      "0x1F",
      "~",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto quoted = yaml_double_quoted(text);
    ASSERT_TRUE(quoted);
    auto read = read_config_yaml("tcp:\n  host: " + *quoted + "\nsinks: []\n");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->tcp.host, text);
  }
  // In order: a three-byte lead with nothing after it, an overlong form of `/`, the surrogate
  // U+D800, U+110000 just past the last code point, and a sequence cut after two of its three
  // bytes. The first character that does not decode ends the function with nullopt, without a
  // partial result.
  for (const std::string bad : {"caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "cut \xe2\x80"}) {
    EXPECT_FALSE(yaml_double_quoted(bad)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace zendra
