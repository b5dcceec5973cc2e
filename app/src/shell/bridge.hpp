// The page side of the command bridge, without any GTK or WebKit.
//
// The window injects `kBridgeScript` into the main frame at document start.
// It defines `window.__ZENDRA__.invoke(command, args)`, which posts one text
// (a JSON object {"command":..,"args":..}) to the script message handler
// `kBridgeHandlerName` and receives one text back: the reply envelope
// {"ok":true,"value":<JSON>} or {"ok":false,"error":"<text>"}. The script
// turns the envelope into a resolved Promise or one rejected with the error
// text as a plain string. Events from the shell reach the page as DOM
// `CustomEvent`s on `window` whose `detail` is the payload: a text, or the
// JSON value of the tray's and the updater's events.
//
// What this module decides, so the window only moves bytes:
// - `origin_of` and `BridgePolicy::allows`: whether a page address belongs
//   to an origin the bridge answers (our own `zendra://localhost`, plus the
//   development server's origin in a development build);
// - `parse_bridge_message`: the posted text into a request, with clear
//   errors for anything malformed;
// - `route_of`: whether a command goes to the application's dispatcher or is
//   a plug-in command (`plugin:{plugin}|{command}`), which the shell checks
//   against the context's access rule itself;
// - the reply envelope and the event script.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::shell {

// The application's own origin: the scheme the embedded assets are served on.
inline constexpr std::string_view kAppScheme = "zendra";
inline constexpr std::string_view kAppOrigin = "zendra://localhost";
inline constexpr std::string_view kBridgeHandlerName = "zendra";

// "scheme://host[:port]" of an absolute address in lower case (the port only
// when the address names one), or none for an address without an authority
// (about:blank, data:, a relative path) or one that carries user info.
std::optional<std::string> origin_of(std::string_view uri);

struct BridgePolicy {
  // The development server's origin ("http://localhost:4001"), only in a
  // development build; empty otherwise.
  std::string dev_origin;

  // True when a page at `uri` may use the bridge and receive events, and
  // when the window may navigate there.
  bool allows(std::string_view uri) const;
};

struct BridgeMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// The posted text as a request. Errors: "Malformed bridge request: ..." for
// text that is not a JSON object with a string "command" and an object (or
// absent) "args".
common::Result<BridgeMessage> parse_bridge_message(std::string_view text);

enum class CommandRoute { Application, Plugin };
CommandRoute route_of(std::string_view command);

// The shell's error for a name that no dispatcher took.
std::string unknown_command_error(std::string_view command);

// Reply envelopes (compact JSON texts).
std::string success_envelope(const nlohmann::json& value);
std::string error_envelope(std::string_view error);

// `text` as a JSON string literal (text that is not UTF-8 is replaced).
std::string json_string(std::string_view text);

// A script that dispatches `new CustomEvent(event, {detail: ...})` on
// `window`. `detail_json` is a complete JSON text that this program made
// (never text from outside) and goes in as it is; a text payload goes
// through `json_string` first. The event's name is a string literal.
std::string json_event_script(std::string_view event, std::string_view detail_json);

// The document-start script that defines `window.__ZENDRA__`.
extern const std::string_view kBridgeScript;

// The process plug-in's restart, the one plug-in command the access rule
// grants to the main window.
inline constexpr std::string_view kRestartCommand = "plugin:process|restart";

}  // namespace app::shell
