/*
 * Checks the bridge's pure functions against literal expected values, without a display or a web
 * view. The address tests cover `origin_of` alone and then the policy built on it; the others go
 * from parsing a request through routing to the reply envelopes and event scripts. Each test
 * builds its own values, so they can run in any order.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

TEST(Bridge, OriginOfAddresses) {
  struct Case {
    std::string uri;
    std::optional<std::string> origin;
  };
  // Between them the refused addresses reach four checks: user info, no "//" after the scheme, no
  // colon, and an empty scheme.
  const Case cases[] = {
      {"zendra://localhost/", "zendra://localhost"},
      {"zendra://localhost/settings?x=1#top", "zendra://localhost"},
      {"ZENDRA://LocalHost/", "zendra://localhost"},
      {"zendra://localhost", "zendra://localhost"},
      {"http://localhost:4001/", "http://localhost:4001"},
      {"http://127.0.0.1:7888/livez", "http://127.0.0.1:7888"},
      {"zendra://localhost.evil.example/", "zendra://localhost.evil.example"},
      {"zendra://user@localhost/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"/index.html", std::nullopt},
      {"", std::nullopt},
      {"://localhost/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(Bridge, PolicyAnswersOnlyOurOriginAndTheDevelopmentServer) {
  BridgePolicy built;
  BridgePolicy dev{"http://localhost:4001"};
  struct Case {
    std::string uri;
    bool built;
    bool dev;
  };
  const Case cases[] = {
      {"zendra://localhost/", true, true},
      {"zendra://localhost/settings", true, true},
      {"http://localhost:4001/", false, true},
      {"http://localhost:4002/", false, false},
      {"https://localhost:4001/", false, false},
      {"http://127.0.0.1:7888/livez", false, false},
      {"zendra://localhost.evil.example/", false, false},
      {"zendra://other/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"data:text/html,x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built.allows(c.uri), c.built) << c.uri;
    EXPECT_EQ(dev.allows(c.uri), c.dev) << c.uri;
  }
}

TEST(Bridge, ParsesRequestsAndRefusesMalformedOnes) {
  auto plain = parse_bridge_message(R"({"command":"get_service_mode","args":{}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->command, "get_service_mode");
  EXPECT_EQ(plain->args, nlohmann::json::object());

  auto with_config = parse_bridge_message(R"({"command":"save_zendra_configuration","args":{"config":{"a":1}}})");
  ASSERT_TRUE(with_config);
  EXPECT_EQ(with_config->args["config"]["a"], 1);

  auto without_args = parse_bridge_message(R"({"command":"get_lan_ip"})");
  ASSERT_TRUE(without_args);
  // The object comes from the default of `BridgeMessage::args`, since this request has no "args"
  // to move in.
  EXPECT_TRUE(without_args->args.is_object());

  struct Bad {
    std::string text;
    std::string error;
  };
  // The rows follow the parser's order of checks: the JSON object, then the command name, then the
  // arguments. Only the last step can name the command, as it is known by then.
  const Bad bad[] = {
      {"", "Malformed bridge request: expected a JSON object"},
      {"not json", "Malformed bridge request: expected a JSON object"},
      {"[1,2]", "Malformed bridge request: expected a JSON object"},
      {R"({"args":{}})", "Malformed bridge request: missing command name"},
      {R"({"command":7})", "Malformed bridge request: missing command name"},
      {R"({"command":"x","args":[1]})", "Malformed bridge request: the arguments of x must be an object"},
      {R"({"command":"x","args":"config"})", "Malformed bridge request: the arguments of x must be an object"},
  };
  for (const auto& b : bad) {
    auto parsed = parse_bridge_message(b.text);
    // ASSERT leaves the test on a failure, because the next line reads the error, which a parsed
    // request does not have.
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error().text(), b.error) << b.text;
  }
}

TEST(Bridge, RoutesPluginCommandsApart) {
  EXPECT_EQ(route_of("plugin:process|restart"), CommandRoute::Plugin);
  EXPECT_EQ(route_of("plugin:clipboard-manager|read_text"), CommandRoute::Plugin);
  EXPECT_EQ(route_of("get_service_mode"), CommandRoute::Application);
  // The prefix is matched case-sensitively, so a capital P sends the name to the application's
  // dispatcher.
  EXPECT_EQ(route_of("Plugin:process|restart"), CommandRoute::Application);
  EXPECT_EQ(unknown_command_error("Get_service_mode"), "Command Get_service_mode not found");
}

TEST(Bridge, EnvelopesAndEventsAreWellFormedJson) {
  EXPECT_EQ(success_envelope("embedded"), R"({"ok":true,"value":"embedded"})");
  EXPECT_EQ(success_envelope(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(error_envelope("State \"x\" missing"), R"({"ok":false,"error":"State \"x\" missing"})");
  // Text that is not UTF-8 is replaced instead of failing the reply.
  EXPECT_EQ(error_envelope(std::string("bad \xff byte")), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
  // The expected text is a raw string, so its \" and \n are the two-character escapes JSON writes
  // for the quote and the line feed; "</script>" passes through unchanged.
  EXPECT_EQ(json_event_script("service:ready", json_string("Embedded \"Zendra\" </script>\n")),
            R"(window.dispatchEvent(new CustomEvent("service:ready", {detail: "Embedded \"Zendra\" </script>\n"}));)");
  EXPECT_EQ(json_event_script("tray:stop_service_requested", "null"),
            R"(window.dispatchEvent(new CustomEvent("tray:stop_service_requested", {detail: null}));)");
  EXPECT_EQ(json_event_script("update-download-progress", R"({"downloaded":1})"),
            R"(window.dispatchEvent(new CustomEvent("update-download-progress", {detail: {"downloaded":1}}));)");
}

}  // namespace
}  // namespace app::shell
