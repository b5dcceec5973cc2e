// The YAML reader: what each node shape reads as, and the exact message of
// every kind of failure, with its key path and position.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "yaml_tree.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

// Feeds YAML text to read_config_yaml and checks either the Config that comes out or the exact
// error message. Texts that must read go through this helper or a table of predicates; texts that
// must fail are paired with their full messages. The last tests call the layer beneath,
// yaml::parse_document and yaml::resolve_plain, to check node sharing, depth counting and scalar
// typing without the typed reader. On a failed read the helper records the failure and returns a
// plain Config, so the caller's comparison still has a value to work on.
Config read_ok(const std::string& text) {
  auto r = read_config_yaml(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r) << text << "\n-> " << r.error().message;
  return r ? *r : Config{};
}

// The default arguments repeat what the reader fills in for an omitted secret and timeout, so
// hook("x") equals the sink read from `[webhook, x]`. If the record's default timeout changes, the
// 30 here has to change with it.
SinkConfig::Webhook hook(std::string url, std::optional<std::string> secret = std::nullopt,
                         std::uint64_t timeout = 30) {
  return SinkConfig::Webhook{std::move(url), std::move(secret), timeout};
}

TEST(YamlReader, MinimalDocumentTakesEveryDefault) {
  const Config c = read_ok("tcp: {}\nsinks:\n  - type: webhook\n    url: http://h/x\n");
  // Both sides take their defaults on the same machine, so the worker count needs no fixing here.
  Config expected = Config::defaults();
  expected.sinks.push_back(SinkConfig{hook("http://h/x")});
  EXPECT_EQ(c, expected);
  // An empty section and an absent one read the same; `tcp` with nothing
  // after it is an empty section.
  EXPECT_EQ(read_ok("tcp:\nsinks:\nwatcher:\nworkers:\napi:\nlumo:\n"), Config::defaults());
}

TEST(YamlReader, ValuesReadByTheirKeysType) {
  struct Case {
    const char* text;
    std::function<bool(const Config&)> holds;
  };
  const std::string base = "sinks: []\n";
  // The member's type decides what a scalar means. `host: ~` is the text "~", because a plain
  // string field takes any scalar, while `secret: ~` clears an optional one, where null is tested
  // first. Values inside a sink are typed by their look, so the secret 12345 has to be quoted to
  // count as text. Numbers may carry a sign or a base prefix: 0x1F is 1 * 16 + 15 = 31.
  const std::vector<Case> cases = {
      {"tcp: {host: ~}", [](const Config& c) { return c.tcp.host == "~"; }},
      {"tcp: {host: }", [](const Config& c) { return c.tcp.host.empty(); }},
      {"tcp: {host: 7700}", [](const Config& c) { return c.tcp.host == "7700"; }},
      {"tcp: {port: 0x1F}", [](const Config& c) { return c.tcp.port == 31; }},
      {"tcp: {port: +80}", [](const Config& c) { return c.tcp.port == 80; }},
      {"tcp: {}", [](const Config& c) { return c.tcp.frame_memory_budget == 268435456u; }},
      {"tcp: {frame_memory_budget: 1048576}", [](const Config& c) { return c.tcp.frame_memory_budget == 1048576u; }},
      {"tcp: {port: 65535, enabled: FALSE}", [](const Config& c) { return c.tcp.port == 65535 && !c.tcp.enabled; }},
      {"tcp: {enabled: True}\nwatcher: {enabled: TRUE}",
       [](const Config& c) { return c.tcp.enabled && c.watcher.enabled; }},
      {"tcp:\nwatcher: {directory: ''}",
       [](const Config& c) { return c.watcher.directory == std::filesystem::path(""); }},
      {"tcp:\nwatcher: {directory: }", [](const Config& c) { return !c.watcher.directory; }},
      {"tcp:\nwatcher: {directory: NULL}", [](const Config& c) { return !c.watcher.directory; }},
      {"tcp:\nmsh_overrides: ~", [](const Config& c) { return !c.msh_overrides; }},
      {"tcp:\nmsh_overrides:", [](const Config& c) { return !c.msh_overrides; }},
      {"tcp:\nmsh_overrides: {}", [](const Config& c) { return c.msh_overrides == MshOverrides{}; }},
      {"tcp:\nmsh_overrides: {sending_application: 'null', processing_id: P}",
       [](const Config& c) {
         // The quotes make 'null' a text of four letters; written plain, it would leave the field
         // unset.
         return c.msh_overrides->sending_application == "null" && c.msh_overrides->processing_id == "P";
       }},
      {"tcp:\nworkers: {count: 0, max_attempts: 4294967295}",
       [](const Config& c) { return c.workers.count == 0 && c.workers.max_attempts == 4294967295u; }},
      {"tcp:\nlumo: {cache_size: 18446744073709551615}",
       [](const Config& c) { return c.lumo.cache_size == 18446744073709551615u && !c.lumo.data_dir; }},
      // Keys that no record defines are skipped with whatever they hold,
      // also when they repeat.
      {"tcp: {Port: [1, {a: b}], extra: x, extra: y}\nzzz: {deep: [[[]]]}\nzzz: 1",
       [](const Config& c) { return c.tcp.port == 7700; }},
      {"&anchor tcp: &t {port: 9}\napi: {port: 10}",
       [](const Config& c) { return c.tcp.port == 9 && c.api.port == 10; }},
      {"tcp: &t {port: 9}\napi: *t", [](const Config& c) { return c.api.port == 9 && c.api.host == "127.0.0.1"; }},
      // Sinks: by mapping with "type" anywhere, or by position.
      {"tcp:\nsinks:\n  - {url: u, timeout: 5, type: webhook, other: [1]}",
       [](const Config& c) { return c.sinks == std::vector{SinkConfig{hook("u", std::nullopt, 5)}}; }},
      {"tcp:\nsinks: [[webhook, x]]", [](const Config& c) { return c.sinks == std::vector{SinkConfig{hook("x")}}; }},
      {"tcp:\nsinks: [[webhook, x, '12345', 0]]",
       [](const Config& c) { return c.sinks == std::vector{SinkConfig{hook("x", "12345", 0)}}; }},
      {"tcp:\nsinks: [{type: webhook, url: u, secret: ~}]",
       [](const Config& c) { return !c.sinks.at(0).webhook()->secret; }},
      {"tcp:\nsinks: [{type: webhook, url: 'u', secret: \"s\"}, {type: webhook, url: v}]",
       [](const Config& c) {
         return c.sinks == std::vector{SinkConfig{hook("u", "s")}, SinkConfig{hook("v")}};
       }},
  };
  for (const Case& k : cases) {
    // A case without its own sinks gets the base in front, because the reader refuses a document
    // that lacks the key: `tcp: {host: ~}` is read as `sinks: []` followed by that line. The
    // search is for the bare word, so a case that mentions sinks anywhere must supply the whole
    // key itself.
    const std::string text = std::string(k.text).find("sinks") == std::string::npos ? base + k.text : k.text;
    SCOPED_TRACE(text);
    auto r = read_config_yaml(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(k.holds(*r));
  }
}

// Every message form once, with its exact text: key path in front, position
// behind, none of either for the document-level errors.
TEST(YamlReader, MessagesCarryTheirPathAndPosition) {
  struct Case {
    std::string text;
    // The path joins keys with dots and puts none before an index, as in `sinks[0].url`. A problem
    // in the top-level record has an empty path and so no prefix. Lines and columns count from 1:
    // in `  port: 70000` the value starts after eight characters, at column 9.
    std::string message;
  };
  std::string deep;
  // The brackets are left unclosed on purpose: the limit trips at the 129th opening bracket, hence
  // column 129, before the parser could miss a closing one.
  for (int i = 0; i < 129; ++i) deep += '[';
  // 128 levels are allowed, 129 are not.
  const std::string fine = std::string(128, '[') + std::string(128, ']');
  // Several cases pin the order of checks. A sink's tag is decided first, so `Webhook` with `url:
  // 5` reports the tag and not the number. A negative port is of the wrong type, but a negative
  // timeout is an invalid value, because sink values are typed by their look. Lengths leave out
  // the tag: `[webhook]` has length 0 and `[webhook, u, ~, 30, 1]` has length 4. A missing field
  // is placed at its record, a repeated one at the second key.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `tcp` at line 2 column 1"},
      {"tcp:\nsinks: []\n---\ntcp:\nsinks: []\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"sinks: []\n", "missing field `tcp` at line 1 column 1"},
      {"watcher: {}\n", "missing field `tcp` at line 1 column 1"},
      {"tcp: {}\n", "missing field `sinks` at line 1 column 1"},
      {"- tcp\n", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct Config at line 1 column 1"},
      {"tcp: ~\nsinks: []\n", "tcp: invalid type: unit value, expected struct TcpConfig at line 1 column 6"},
      {"tcp: null\nsinks: []\n", "tcp: invalid type: unit value, expected struct TcpConfig at line 1 column 6"},
      {"tcp:\n  port: 1\n  port: 2\nsinks: []\n", "tcp: duplicate field `port` at line 3 column 3"},
      {"tcp:\n  port: 70000\nsinks: []\n",
       "tcp.port: invalid value: integer `70000`, expected an unsigned 16-bit integer at line 2 column 9"},
      {"tcp:\n  port: -1\nsinks: []\n",
       "tcp.port: invalid type: integer `-1`, expected an unsigned 16-bit integer at line 2 column 9"},
      {"tcp:\n  port: \"7700\"\nsinks: []\n",
       "tcp.port: invalid type: string \"7700\", expected an unsigned 16-bit integer at line 2 column 9"},
      {"tcp:\n  port: 7700.0\nsinks: []\n",
       "tcp.port: invalid type: floating point `7700.0`, expected an unsigned 16-bit integer at line 2 "
       "column 9"},
      {"tcp:\n  port:\nsinks: []\n",
       "tcp.port: invalid type: unit value, expected an unsigned 16-bit integer at line 2 column 8"},
      {"tcp:\nsinks: []\nworkers: {max_attempts: 4294967296}\n",
       "workers.max_attempts: invalid value: integer `4294967296`, expected an unsigned 32-bit integer at "
       "line 3 "
       "column 25"},
      {"tcp:\nsinks: []\nworkers: {count: -2}\n",
       "workers.count: invalid type: integer `-2`, expected an unsigned machine-word integer at line 3 "
       "column 18"},
      {"tcp:\nsinks: []\nlumo: {cache_size: 18446744073709551616}\n",
       "lumo.cache_size: invalid value: integer `18446744073709551616`, expected an unsigned machine-word "
       "integer "
       "at line 3 column 20"},
      {"tcp: {enabled: yes}\nsinks: []\n",
       "tcp.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"tcp: {enabled: 'true'}\nsinks: []\n",
       "tcp.enabled: invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {"tcp: {host: [a]}\nsinks: []\n", "tcp.host: invalid type: sequence, expected a string at line 1 column 13"},
      {"tcp: {[a]: 1}\nsinks: []\n", "tcp: invalid type: sequence, expected field identifier at line 1 column 7"},
      {"tcp:\nsinks: []\nwatcher: {directory: {a: 1}}\n",
       "watcher.directory: invalid type: map, expected path string at line 3 column 22"},
      {"tcp:\nsinks: []\nmsh_overrides: [a]\n",
       "msh_overrides: invalid type: sequence, expected struct MshOverrides at line 3 column 16"},
      {"tcp:\nsinks: {a: 1}\n", "sinks: invalid type: map, expected a sequence at line 2 column 8"},
      {"tcp:\nsinks: ~\n", "sinks: invalid type: unit value, expected a sequence at line 2 column 8"},
      {"tcp:\nsinks: [webhook]\n",
       "sinks[0]: invalid type: string \"webhook\", expected internally tagged enum SinkConfig at line 2 "
       "column 9"},
      {"tcp:\nsinks: [{url: u}]\n", "sinks[0]: missing field `type` at line 2 column 9"},
      {"tcp:\nsinks: [[]]\n", "sinks[0]: missing field `type` at line 2 column 9"},
      {"tcp:\nsinks: [{type: webhook, type: webhook, url: u}]\n",
       "sinks[0]: duplicate field `type` at line 2 column 25"},
      {"tcp:\nsinks:\n  - type: Webhook\n    url: 5\n",
       "sinks[0]: unknown variant `Webhook`, expected `webhook` at line 3 column 11"},
      {"tcp:\nsinks: [{type: [webhook]}]\n",
       "sinks[0]: invalid type: sequence, expected variant identifier at line 2 column 16"},
      {"tcp:\nsinks: [{type: webhook}]\n", "sinks[0]: missing field `url` at line 2 column 9"},
      {"tcp:\nsinks: [{type: webhook, url: u, url: v}]\n", "sinks[0]: duplicate field `url` at line 2 column 33"},
      {"tcp:\nsinks: [{type: webhook, url: 5}]\n",
       "sinks[0].url: invalid type: integer `5`, expected a string at line 2 column 30"},
      {"tcp:\nsinks: [{type: webhook, url: u, secret: 12345}]\n",
       "sinks[0].secret: invalid type: integer `12345`, expected a string at line 2 column 41"},
      {"tcp:\nsinks: [{type: webhook, url: u, timeout: \"30\"}]\n",
       "sinks[0].timeout: invalid type: string \"30\", expected an unsigned 64-bit integer at line 2 column "
       "42"},
      {"tcp:\nsinks: [{type: webhook, url: u, timeout: -5}]\n",
       "sinks[0].timeout: invalid value: integer `-5`, expected an unsigned 64-bit integer at line 2 column "
       "42"},
      {"tcp:\nsinks: [{type: webhook, url: u, timeout: 1.5}]\n",
       "sinks[0].timeout: invalid type: floating point `1.5`, expected an unsigned 64-bit integer at line 2 "
       "column "
       "42"},
      {"tcp:\nsinks: [[webhook]]\n",
       "sinks[0]: invalid length 0, expected struct variant SinkConfig::Webhook with 3 elements at line 2 "
       "column 9"},
      {"tcp:\nsinks: [[webhook, u, ~, 30, 1]]\n",
       "sinks[0]: invalid length 4, expected 3 elements in sequence at line 2 column 9"},
      {"tcp:\nsinks: []\napi: {host: a, port: true}\n",
       "api.port: invalid type: boolean `true`, expected an unsigned 16-bit integer at line 3 column 22"},
      {fine + "\n", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {deep + "\n", "recursion limit exceeded at line 1 column 129"},
      {"tcp: [\n", "while parsing a flow node, did not find expected node content at line 2 column 1"},
      {"tcp: *nowhere\n", "unknown anchor `nowhere` at line 1 column 6"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = read_config_yaml(k.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.message);
  }
}

TEST(YamlReader, SelfReferencingAliasIsAnError) {
  // `loop` is no known key, and the typed reader would skip its value without looking at it. The
  // error therefore comes from parsing, which runs first and has no key path to put in front.
  // Column 25 is the `*` of the alias, met while its anchor's mapping is still open.
  auto r = read_config_yaml("tcp: &a {port: 1, loop: *a}\nsinks: []\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "alias `a` refers to a node that contains it at line 1 column 25");
}

TEST(YamlReader, AliasBombFailsFastWithoutExpanding) {
  // Nine levels of nine aliases each stand for 9^9 (about 387 million)
  // scalars; sharing keeps the tree small and the cap stops the reader long
  // before anything walks that far.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  // With both required keys present and the a-keys unknown to the record, the typed reader would
  // accept this document, so the failure can come only from the expansion cap.
  text += "tcp:\nsinks: []\n";
  auto r = read_config_yaml(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "alias expansion limit exceeded at line 6 column 10");
}

TEST(YamlTree, AliasesShareTheAnchoredNode) {
  auto root = yaml::parse_document("a: &x {k: v}\nb: *x\nc: *x\n");
  ASSERT_TRUE(root);
  const auto& entries = (*root)->entries;
  ASSERT_EQ(entries.size(), 3u);
  // Addresses are compared, not contents: two equal copies would pass a comparison by value, yet
  // copying is what lets nested aliases grow without bound.
  EXPECT_EQ(entries[1].second.get(), entries[0].second.get());
  EXPECT_EQ(entries[2].second.get(), entries[0].second.get());
}

TEST(YamlTree, AliasedDepthCountsTowardsTheLimit) {
  // 100 levels behind an anchor, brought in again under 40 more: each tree
  // alone is within the limit, the expansion is not.
  std::string text = "a: &deep " + std::string(100, '[') + std::string(100, ']') + "\nb: " + std::string(40, '[') +
                     "*deep" + std::string(40, ']') + "\n";
  auto r = yaml::parse_document(text);
  ASSERT_FALSE(r);
  // 40 brackets and the 100 levels behind the alias make 140, over the limit of 128. The position
  // is that of the alias, not of the anchored brackets: `b: ` and 40 brackets fill 43 columns, so
  // `*deep` starts at 44.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 2 column 44");
}

TEST(YamlTree, PlainScalarsAreTypedByTheCoreSchema) {
  using T = yaml::Scalar::Type;
  struct Case {
    const char* text;
    T type;
  };
  // Words count in three casings only, so `NULL` is null but `nULL` is a string. A base prefix
  // needs digits and takes no sign, which leaves `0x` and `-0x1` as strings, while decimal
  // integers may have a sign and leading zeros. A float needs a digit beside its point and digits
  // after its `e`. The quoting table in the writer's tests rests on the same rules: `yes` is a
  // string here and is written without quotes there.
  const Case cases[] = {
      {"", T::kNull},       {"~", T::kNull},      {"null", T::kNull},  {"Null", T::kNull},      {"NULL", T::kNull},
      {"nULL", T::kString}, {"true", T::kBool},   {"False", T::kBool}, {"TRUE", T::kBool},      {"yes", T::kString},
      {"on", T::kString},   {"tRUE", T::kString}, {"0", T::kInt},      {"+1", T::kInt},         {"-0123", T::kInt},
      {"0x1f", T::kInt},    {"0o17", T::kInt},    {"0x", T::kString},  {"-0x1", T::kString},    {"1_000", T::kString},
      {"1.5", T::kFloat},   {".5", T::kFloat},    {"5.", T::kFloat},   {"1e3", T::kFloat},      {"-.inf", T::kFloat},
      {".NaN", T::kFloat},  {"1e", T::kString},   {".", T::kString},   {"0.0.0.0", T::kString}, {"e5", T::kString},
      {"+", T::kString},    {"12a", T::kString},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Only the type is compared; the numeric values behind these spellings are not looked at here.
    EXPECT_EQ(yaml::resolve_plain(k.text).type, k.type);
  }
}

}  // namespace
}  // namespace zendra
