/*
 * Decides which page addresses the bridge answers, reads posted texts into requests and writes the
 * JSON and script texts that go back. An address is first reduced by `origin_of` to a lower-case
 * origin, and `BridgePolicy::allows` compares that origin whole, never a prefix of the raw
 * address. Outgoing values pass through `dump`, except an event's detail, which arrives as
 * finished JSON. The functions share no mutable state and need no order of calls.
 */
#include "bridge.hpp"

#include <algorithm>
#include <cctype>

namespace app::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because `std::tolower` is undefined for negative values, which
  // a plain char holding a non-ASCII byte can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string dump(const nlohmann::json& value) {
  // Text that is not UTF-8 (a file name, an OS error) is replaced rather than
  // failing the whole reply.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
  auto colon = uri.find(':');
  // A colon at position 0 means an empty scheme, as in "://localhost/"; no colon means no scheme
  // at all, as in "/index.html".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return lower(scheme) + "://" + lower(authority);
}

bool BridgePolicy::allows(std::string_view uri) const {
  auto origin = origin_of(uri);
  if (!origin) return false;
  if (*origin == kAppOrigin) return true;
  return !dev_origin.empty() && *origin == lower(dev_origin);
}

common::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return common::unexpected(common::Error{"Malformed bridge request: expected a JSON object"});
  }
  auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) {
    return common::unexpected(common::Error{"Malformed bridge request: missing command name"});
  }
  // `args` starts as an empty object and stays so when the request leaves "args" out or sends
  // null, so the caller gets an object in every accepted request.
  BridgeMessage message;
  message.command = command->get<std::string>();
  auto args = parsed.find("args");
  if (args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) {
      return common::unexpected(
          common::Error{"Malformed bridge request: the arguments of " + message.command + " must be an object"});
    }
    message.args = std::move(*args);
  }
  return message;
}

CommandRoute route_of(std::string_view command) {
  return command.starts_with("plugin:") ? CommandRoute::Plugin : CommandRoute::Application;
}

std::string unknown_command_error(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string success_envelope(const nlohmann::json& value) { return "{\"ok\":true,\"value\":" + dump(value) + "}"; }

std::string error_envelope(std::string_view error) {
  return "{\"ok\":false,\"error\":" + dump(std::string(error)) + "}";
}

std::string json_string(std::string_view text) { return dump(std::string(text)); }

std::string json_event_script(std::string_view event, std::string_view detail_json) {
  return "window.dispatchEvent(new CustomEvent(" + json_string(event) + ", {detail: " + std::string(detail_json) +
         "}));";
}

// The page's only way to the shell. It keeps its own reference to the
// message handler, so a page script that later replaces
// `window.webkit.messageHandlers` cannot redirect invoke calls, and the
// object is frozen and non-writable, so it cannot be swapped either.
const std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__ZENDRA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zendra;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function invoke(command, args) {
    if (typeof command !== 'string') return Promise.reject('invoke needs a command name');
    var text;
    try {
      text = JSON.stringify({command: command, args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject('Arguments of ' + command + ' cannot be sent: ' + String(error));
    }
    return post(text).then(function (replyText) {
      var reply = JSON.parse(replyText);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, function (error) {
      throw (error && error.message) ? error.message : String(error);
    });
  }
  Object.defineProperty(window, '__ZENDRA__', {
    value: Object.freeze({invoke: invoke}),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

}  // namespace app::shell
