// Which commands the window may call.
//
// The page reaches the application through named commands. Two kinds reach
// the shell's command bridge:
//  - the application's own commands (`get_service_mode`, ...): plain names,
//    never checked here; the dispatcher decides whether a name is known;
//  - plug-in commands, written "plugin:{plug-in}|{command}" (for example
//    "plugin:process|restart"): allowed only where a resolved grant names the
//    window, the plug-in and the command. The build resolves exactly one
//    grant: the window "main" may call the process plug-in's restart.
// Every other plug-in command, of a plug-in present on Linux or only known by
// name, is refused with a text naming it as not allowed.
//
// Pure functions over constant data; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

enum class ModuleKind : std::uint8_t { CoreModule, Plugin };

// One permission of a manifest: the commands it allows or denies.
struct Permission {
  std::string identifier;             // e.g. "allow-restart"
  std::vector<std::string> commands;  // e.g. {"restart"}
  bool deny = false;
  bool operator==(const Permission&) const = default;
};

// The access manifest of one core module or plug-in of the shell. `real`
// says whether the Linux shell implements it; the others are carried so
// that the rule knows their names, and their commands are always refused.
struct PermissionManifest {
  std::string name;  // as in "plugin:{name}|..."
  ModuleKind kind = ModuleKind::Plugin;
  bool real = false;
  std::vector<Permission> permissions;
  bool operator==(const PermissionManifest&) const = default;
};

// One resolved grant: `window` may call `command` of `manifest` through
// the permission `permission`.
struct ResolvedGrant {
  std::string window;
  std::string manifest;
  std::string permission;
  std::string command;
  bool operator==(const ResolvedGrant&) const = default;
};

// The access-control data of the context.
struct AccessControl {
  std::vector<PermissionManifest> manifests;
  std::vector<ResolvedGrant> allowed;
  std::vector<ResolvedGrant> denied;  // none in this build
  bool has_app_access_list = false;   // the application's own commands carry none
  bool operator==(const AccessControl&) const = default;
};

// The build's access-control data (also held by `AppContext`).
AccessControl build_access_control();

// A plug-in command split into its plug-in and command names; none for a
// plain (application) command name.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

struct CommandAccess {
  bool allowed = false;
  std::string error;  // the refusal text when not allowed
  bool operator==(const CommandAccess&) const = default;
};

// The rule, over the build's own access-control data. For a refused command
// `error` is "{command} not allowed", with the command as the page sent it,
// followed by ": no plug-in named \"{plug-in}\"" when no manifest has that name.
CommandAccess check_command_access(std::string_view window_label, std::string_view command);
// The same rule over given data (for tests and the shell's own table).
CommandAccess check_command_access(const AccessControl& acl, std::string_view window_label, std::string_view command);

}  // namespace context
