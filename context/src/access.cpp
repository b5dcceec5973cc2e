/*
 * Builds the table of known modules and resolved grants, and decides from it whether a window may
 * call a command. A command is first split by its prefix: a plain name passes at once, while a
 * plug-in command needs a grant matching window, plug-in and command exactly. Manifests never
 * permit anything; they only shape the refusal text. The two-argument check runs the same rule
 * over one shared table, built on first use and only read afterwards.
 */
#include "context/access.hpp"

#include <algorithm>
#include <initializer_list>

namespace context {

namespace {

// Every permission made here is an allowing one, since `deny` is fixed to false; a module given an
// empty list gets a manifest with a name but no permissions.
PermissionManifest manifest(std::string name, ModuleKind kind, bool real,
                            std::initializer_list<std::pair<const char*, std::initializer_list<const char*>>> perms) {
  PermissionManifest m{std::move(name), kind, real, {}};
  for (const auto& [id, commands] : perms) {
    Permission p{id, {}, false};
    for (const char* c : commands) {
      p.commands.emplace_back(c);
    }
    m.permissions.push_back(std::move(p));
  }
  return m;
}

}  // namespace

AccessControl build_access_control() {
  using K = ModuleKind;
  AccessControl acl;
  // The shell's core modules: the page reaches none of them directly; the
  // window, menus and tray are the shell's own work. Known by name only.
  for (const char* core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    acl.manifests.push_back(manifest(core, K::CoreModule, false, {}));
  }
  // The plug-ins. Real on Linux: the single-instance guard, the dialogs,
  // the updater and process control. The others are names the rule knows so
  // that their commands are refused like any other.
  acl.manifests.push_back(manifest("clipboard-manager", K::Plugin, false, {}));
  acl.manifests.push_back(manifest("devtools", K::Plugin, false, {}));
  acl.manifests.push_back(
      manifest("dialog", K::Plugin, true,
               {{"allow-message", {"message"}}, {"allow-ask", {"ask"}}, {"allow-confirm", {"confirm"}}}));
  acl.manifests.push_back(manifest("fs", K::Plugin, false, {}));
  acl.manifests.push_back(manifest("http", K::Plugin, false, {}));
  acl.manifests.push_back(manifest("log", K::Plugin, false, {}));
  acl.manifests.push_back(manifest("opener", K::Plugin, false, {}));
  // Listing a permission does not grant it: "plugin:process|exit" is described here yet refused,
  // because only restart has an entry in `allowed`.
  acl.manifests.push_back(
      manifest("process", K::Plugin, true, {{"allow-exit", {"exit"}}, {"allow-restart", {"restart"}}}));
  acl.manifests.push_back(manifest("shell", K::Plugin, false, {}));
  acl.manifests.push_back(manifest("single-instance", K::Plugin, true, {}));
  acl.manifests.push_back(manifest("updater", K::Plugin, true,
                                   {{"allow-check", {"check"}},
                                    {"allow-download", {"download"}},
                                    {"allow-install", {"install"}},
                                    {"allow-download-and-install", {"download_and_install"}}}));
  // The one resolved grant.
  acl.allowed.push_back(ResolvedGrant{"main", "process", "allow-restart", "restart"});
  return acl;
}

// The returned views point into the caller's text, so that text must outlive the result.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginCommandPrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPluginCommandPrefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) {
    // Without a bar the rest is the plug-in name and the command is empty, so "plugin:process" is
    // still checked against the grants instead of passing as a plain name.
    return PluginCommand{name, {}};
  }
  // Only the first bar splits: "plugin:a|b|c" gives plug-in "a" and command "b|c".
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

CommandAccess check_command_access(const AccessControl& acl, std::string_view window_label, std::string_view command) {
  const std::optional<PluginCommand> plugin = parse_plugin_command(command);
  if (!plugin) {
    return CommandAccess{true, {}};  // the application's own commands carry no access list
  }
  const auto matches = [&](const ResolvedGrant& g) {
    return g.window == window_label && g.manifest == plugin->plugin && g.command == plugin->command;
  };
  // A matching denial wins over a matching grant, whatever their order in the data.
  const bool denied = std::any_of(acl.denied.begin(), acl.denied.end(), matches);
  const bool granted = std::any_of(acl.allowed.begin(), acl.allowed.end(), matches);
  if (granted && !denied) {
    return CommandAccess{true, {}};
  }
  // Core modules count as known too, so "plugin:window|x" is refused without the suffix that an
  // unlisted name gets.
  const bool known = std::any_of(acl.manifests.begin(), acl.manifests.end(),
                                 [&](const PermissionManifest& m) { return m.name == plugin->plugin; });
  std::string error = std::string(command) + " not allowed";
  if (!known) {
    error += ": no plug-in named \"" + std::string(plugin->plugin) + "\"";
  }
  return CommandAccess{false, std::move(error)};
}

CommandAccess check_command_access(std::string_view window_label, std::string_view command) {
  // Initialisation of a local static is thread-safe, so concurrent first calls build the table
  // once.
  static const AccessControl kAcl = build_access_control();
  return check_command_access(kAcl, window_label, command);
}

}  // namespace context
