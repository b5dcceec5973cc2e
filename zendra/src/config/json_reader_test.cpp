// The JSON reader: records by key and by position, tagged sinks, and the
// exact message of each failure (no path, no position in this form).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "zendra/config.hpp"

namespace zendra {
namespace {

using nlohmann::json;

// Reads a document that is meant to succeed. The text must be well-formed JSON, since json::parse
// throws otherwise. A reader error fails the calling test and prints the document with the
// message; r.error() is only evaluated in that case.
Config from(const char* text) {
  auto r = Config::from_json_value(json::parse(text));
  EXPECT_TRUE(r) << text << "\n-> " << r.error().message;
  // EXPECT_TRUE does not leave the function, so a failed read still arrives here. The empty Config
  // avoids dereferencing a missing result and lets the caller's comparison go on.
  return r ? *r : Config{};
}

TEST(JsonReader, EmptySectionsTakeEveryDefault) {
  // By key only tcp and sinks are required; the other five sections are left out.
  EXPECT_EQ(from(R"({"tcp": {}, "sinks": []})"), Config::defaults());
  // By position the seven places follow the rows of Schema<Config>. The last one, lumo, is [null]
  // and not [] because data_dir must have its place even when null, while cache_size after it may
  // be cut off.
  EXPECT_EQ(from(R"([{}, {}, null, [], {}, {}, [null]])"), Config::defaults());
}

TEST(JsonReader, RecordsByKeyAndByPosition) {
  // Both forms are mixed at several depths, and arrays stop early where the schema allows it:
  // [7701] gives only the port of tcp. The largest 32-bit and 64-bit values, 4294967295 and
  // 18446744073709551615, must survive unrounded. Keys that match no row, such as "x" in a sink or
  // "Port" at the top, are skipped without an error.
  const Config c = from(R"({
    "tcp": [7701],
    "watcher": [null],
    "msh_overrides": [null, "FAC", null, null, "T"],
    "sinks": [["webhook", "http://a"], {"url": "http://b", "type": "webhook", "secret": "s", "timeout": 0, "x": {}}],
    "workers": {"count": 0, "max_attempts": 4294967295},
    "api": [80, "::", false],
    "lumo": ["/var/lib/zendra", 18446744073709551615],
    "TCP": "ignored, as is any key differing in case",
    "Port": 5})");
  // Starting from the defaults means that whatever is not set below, such as the watcher read from
  // [null], is checked to have kept its default.
  Config expected = Config::defaults();
  expected.tcp.port = 7701;
  // The optional must hold a record before its members are set through ->. In the document's array
  // the second place is sending_facility and the fifth processing_id; the two regenerate flags
  // after them are cut off and keep their defaults.
  expected.msh_overrides = MshOverrides{};
  expected.msh_overrides->sending_facility = "FAC";
  expected.msh_overrides->processing_id = "T";
  expected.sinks = {SinkConfig{SinkConfig::Webhook{"http://a", std::nullopt, 30}},
                    SinkConfig{SinkConfig::Webhook{"http://b", "s", 0}}};
  expected.workers = {0, 4294967295u};
  expected.api = {80, "::", false};
  expected.lumo = {std::filesystem::path("/var/lib/zendra"), 18446744073709551615u};
  EXPECT_EQ(c, expected);

  // Null and absent overrides are the same; an empty object is a record.
  EXPECT_FALSE(from(R"({"tcp": {}, "sinks": [], "msh_overrides": null})").msh_overrides);
  // Comparing the optional with a plain record also proves that it holds one, since an empty
  // optional equals no value.
  EXPECT_EQ(from(R"({"tcp": {}, "sinks": [], "msh_overrides": {}})").msh_overrides, MshOverrides{});
  // A number built as signed but non-negative is still a plain integer.
  json built = {{"tcp", {{"port", 9}}}, {"sinks", json::array()}};
  // Parsed text cannot cover this case, because nlohmann::json stores a non-negative number it
  // parses as unsigned. The explicit std::int64_t makes the stored kind signed.
  built["tcp"]["port"] = std::int64_t{9};
  auto r = Config::from_json_value(built);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.port, 9);
}

// Each row is one document that must fail, with the whole message it must give. Several rows hold
// two faults to pin down which is reported first: with the tag `Webhook` and a url of 5, the tag
// is named, as it is judged before the sink's own fields.
TEST(JsonReader, MessagesOfEveryForm) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Lengths count places as the schema does. For [{}] the watcher and msh_overrides may be
  // missing, so the first place that must exist is sinks at index 3, hence "invalid length 3". A
  // sink's tag is not counted: ["webhook", "u", null, 30, 1] has length 4 against 3 fields. In tcp
  // the fourth row is read by key only, so an array of four is already too long.
  const Case cases[] = {
      {R"({})", "missing field `tcp`"},
      {R"({"tcp": {}})", "missing field `sinks`"},
      {R"({"TCP": {}, "sinks": []})", "missing field `tcp`"},
      {R"(5)", "invalid type: integer `5`, expected struct Config"},
      {R"("cfg")", "invalid type: string \"cfg\", expected struct Config"},
      {R"({"tcp": 5, "sinks": []})", "invalid type: integer `5`, expected struct TcpConfig"},
      {R"({"tcp": null, "sinks": []})", "invalid type: null, expected struct TcpConfig"},
      // Value errors come before the missing-key check.
      {R"({"api": 5})", "invalid type: integer `5`, expected struct ApiConfig"},
      {R"({"tcp": {"port": 70000}, "sinks": []})",
       "invalid value: integer `70000`, expected an unsigned 16-bit integer"},
      {R"({"tcp": {"port": -1}, "sinks": []})", "invalid value: integer `-1`, expected an unsigned 16-bit integer"},
      {R"({"tcp": {"port": 7700.0}, "sinks": []})",
       "invalid type: floating point `7700.0`, expected an unsigned 16-bit integer"},
      {R"({"tcp": {"port": 0.1}, "sinks": []})",
       "invalid type: floating point `0.1`, expected an unsigned 16-bit integer"},
      {R"({"tcp": {"port": "7700"}, "sinks": []})",
       "invalid type: string \"7700\", expected an unsigned 16-bit integer"},
      {R"({"tcp": {"enabled": 1}, "sinks": []})", "invalid type: integer `1`, expected a boolean"},
      {R"({"tcp": {"enabled": "true"}, "sinks": []})", "invalid type: string \"true\", expected a boolean"},
      {R"({"tcp": {"host": null}, "sinks": []})", "invalid type: null, expected a string"},
      {R"({"tcp": {"host": "a\"b\\c\n\t\u0001"}, "enabled": 2, "sinks": 3})",
       "invalid type: integer `3`, expected a sequence"},
      {R"({"tcp": {"enabled": "a\"b\\c\n\u0001"}, "sinks": []})",
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean"},
      {R"({"tcp": {}, "sinks": [], "watcher": {"directory": 5}})", "invalid type: integer `5`, expected path string"},
      {R"({"tcp": {}, "sinks": [], "workers": {"count": -2}})",
       "invalid value: integer `-2`, expected an unsigned machine-word integer"},
      {R"({"tcp": {}, "sinks": [], "workers": {"max_attempts": 4294967296}})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {R"({"tcp": {}, "sinks": [], "msh_overrides": {"processing_id": true}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"tcp": {}, "sinks": [], "msh_overrides": 1.5})",
       "invalid type: floating point `1.5`, expected struct MshOverrides"},
      {R"({"tcp": {}, "sinks": {}})", "invalid type: map, expected a sequence"},
      {R"({"tcp": {}, "sinks": null})", "invalid type: null, expected a sequence"},
      {R"({"tcp": {}, "sinks": ["webhook"]})",
       "invalid type: string \"webhook\", expected internally tagged enum SinkConfig"},
      {R"({"tcp": {}, "sinks": [{"url": "u"}]})", "missing field `type`"},
      {R"({"tcp": {}, "sinks": [[]]})", "missing field `type`"},
      {R"({"tcp": {}, "sinks": [{"type": "Webhook", "url": 5}]})", "unknown variant `Webhook`, expected `webhook`"},
      {R"({"tcp": {}, "sinks": [{"type": 1}]})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"tcp": {}, "sinks": [[null, "u"]]})", "invalid type: null, expected variant identifier"},
      {R"({"tcp": {}, "sinks": [{"type": "webhook"}]})", "missing field `url`"},
      {R"({"tcp": {}, "sinks": [{"type": "webhook", "url": 5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"tcp": {}, "sinks": [{"type": "webhook", "url": "u", "timeout": -5}]})",
       "invalid value: integer `-5`, expected an unsigned 64-bit integer"},
      {R"({"tcp": {}, "sinks": [{"type": "webhook", "url": "u", "secret": 12345}]})",
       "invalid type: integer `12345`, expected a string"},
      {R"({"tcp": {}, "sinks": [["webhook"]]})",
       "invalid length 0, expected struct variant SinkConfig::Webhook with 3 elements"},
      {R"({"tcp": {}, "sinks": [["webhook", "u", null, 30, 1]]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"tcp": {}, "sinks": [["webhook", "u", null, "30", 1]]})",
       "invalid type: string \"30\", expected an unsigned 64-bit integer"},
      // Positions: the missing position is named, not the array's length;
      // a bad element comes before the surplus.
      {R"([])", "invalid length 0, expected struct Config with 7 elements"},
      {R"([{}])", "invalid length 3, expected struct Config with 7 elements"},
      {R"([{}, {}])", "invalid length 3, expected struct Config with 7 elements"},
      {R"([{}, {}, null])", "invalid length 3, expected struct Config with 7 elements"},
      {R"([{}, 5])", "invalid type: integer `5`, expected struct WatcherConfig"},
      {R"([{}, {}, null, [], {}, {}, [null], 8])", "invalid length 8, expected fewer elements in array"},
      {R"({"tcp": [1, true, "h", 4], "sinks": []})", "invalid length 4, expected fewer elements in array"},
      {R"({"tcp": [1, true, 5, 4], "sinks": []})", "invalid type: integer `5`, expected a string"},
      {R"({"tcp": {}, "sinks": [], "watcher": []})", "invalid length 0, expected struct WatcherConfig with 2 elements"},
      {R"({"tcp": {}, "sinks": [], "msh_overrides": [null, null]})",
       "invalid length 2, expected struct MshOverrides with 7 elements"},
      {R"({"tcp": {}, "sinks": [], "lumo": []})", "invalid length 0, expected struct LumoConfig with 2 elements"},
  };
  for (const Case& k : cases) {
    // Adds the document to any failure reported in this round, as the checks below do not show
    // which row they belong to.
    SCOPED_TRACE(k.json);
    auto r = Config::from_json_value(json::parse(k.json));
    // An accepted document ends the whole test here, because there is no error to read; a wrong
    // message below lets the remaining rows run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.message);
  }
}

}  // namespace
}  // namespace zendra
