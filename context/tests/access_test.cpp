// The command access rule.
#include "context/access.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/app_context.hpp"

namespace {

// The error is compared as a whole, which pins both forms of refusal: the command followed by "not
// allowed", and the same with a note when no plug-in has that name. An allowed command must leave
// the error empty.
TEST(CommandAccess, AppCommandsPassAndOnlyMainsRestartOfThePlugins) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
    const char* error;
  };
  // The refused rows near the grant each change one thing: the window, its case, the command, its
  // case, a trailing blank or a missing "|". The blank is kept in the message, hence two blanks
  // before "not". "plugin" without a colon is still an application command, while "plugin:" is a
  // plug-in command with an empty name.
  const Case cases[] = {
      // The application's own commands are never checked here, whatever
      // their spelling; the dispatcher decides whether a name is known.
      {"main", "get_service_mode", true, ""},
      {"main", "Get_service_mode", true, ""},
      {"main", "reset_zendra_database", true, ""},
      {"other", "get_lan_ip", true, ""},
      {"main", "", true, ""},
      {"main", "plugin", true, ""},
      // The one grant.
      {"main", "plugin:process|restart", true, ""},
      // Everything else of the plug-ins.
      {"other", "plugin:process|restart", false, "plugin:process|restart not allowed"},
      {"Main", "plugin:process|restart", false, "plugin:process|restart not allowed"},
      {"main", "plugin:process|exit", false, "plugin:process|exit not allowed"},
      {"main", "plugin:process|Restart", false, "plugin:process|Restart not allowed"},
      {"main", "plugin:process|restart ", false, "plugin:process|restart  not allowed"},
      {"main", "plugin:process", false, "plugin:process not allowed"},
      {"main", "plugin:clipboard-manager|read_text", false, "plugin:clipboard-manager|read_text not allowed"},
      {"main", "plugin:fs|read_file", false, "plugin:fs|read_file not allowed"},
      {"main", "plugin:shell|execute", false, "plugin:shell|execute not allowed"},
      {"main", "plugin:updater|check", false, "plugin:updater|check not allowed"},
      {"main", "plugin:dialog|message", false, "plugin:dialog|message not allowed"},
      {"main", "plugin:window|close", false, "plugin:window|close not allowed"},
      {"main", "plugin:Process|restart", false, "plugin:Process|restart not allowed: no plug-in named \"Process\""},
      {"main", "plugin:|restart", false, "plugin:|restart not allowed: no plug-in named \"\""},
      {"main", "plugin:", false, "plugin: not allowed: no plug-in named \"\""},
      {"main", "plugin:nothing|x", false, "plugin:nothing|x not allowed: no plug-in named \"nothing\""},
  };
  for (const Case& c : cases) {
    const context::CommandAccess access = context::check_command_access(c.window, c.command);
    // The rows share this line, so the message has to name the window and the command that failed.
    EXPECT_EQ(access.allowed, c.allowed) << c.window << " " << c.command;
    EXPECT_EQ(access.error, c.error) << c.window << " " << c.command;
  }
}

// Checks the manifests by name, then that the resolved access list holds the single grant and that
// this grant is backed by a manifest.
TEST(CommandAccess, TheWholePluginTableIsKnownByName) {
  const context::AccessControl acl = context::build_access_control();
  std::set<std::string> plugins;
  std::set<std::string> real;
  std::set<std::string> core;
  for (const context::PermissionManifest& m : acl.manifests) {
    (m.kind == context::ModuleKind::Plugin ? plugins : core).insert(m.name);
    // Gathered from plug-in and core manifests alike, so the comparison of real below also shows
    // that no core module is marked real.
    if (m.real) {
      real.insert(m.name);
    }
    // A known plug-in's commands are refused without the unknown-name note.
    const auto access = context::check_command_access("main", "plugin:" + m.name + "|anything");
    // "anything" is not a granted command, so each name must be refused, those of the core modules
    // included.
    EXPECT_FALSE(access.allowed);
    EXPECT_EQ(access.error, "plugin:" + m.name + "|anything not allowed");
  }
  EXPECT_EQ(plugins, (std::set<std::string>{"clipboard-manager", "devtools", "dialog", "fs", "http", "log", "opener",
                                            "process", "shell", "single-instance", "updater"}));
  EXPECT_FALSE(core.empty());
  EXPECT_EQ(real, (std::set<std::string>{"dialog", "process", "single-instance", "updater"}));

  // An assertion rather than an expectation, because the next line reads allowed[0].
  ASSERT_EQ(acl.allowed.size(), 1u);
  EXPECT_EQ(acl.allowed[0], (context::ResolvedGrant{"main", "process", "allow-restart", "restart"}));
  EXPECT_TRUE(acl.denied.empty());
  EXPECT_FALSE(acl.has_app_access_list);
  // The grant's permission is one of the process manifest's.
  bool found = false;
  // found stays true after one match. The command list must be exactly "restart": a permission
  // that covered more commands would not match.
  for (const auto& m : acl.manifests) {
    for (const auto& p : m.permissions) {
      found |=
          m.name == "process" && p.identifier == "allow-restart" && p.commands == std::vector<std::string>{"restart"};
    }
  }
  EXPECT_TRUE(found);
  // The context must carry the same access control that a direct build gives.
  EXPECT_EQ(context::build_app_context().access, acl);
}

// The denial is an exact copy of the one grant, which stays in the list, so both match the command
// and the refusal has to win. An application command still passes, since the lists concern plug-in
// commands.
TEST(CommandAccess, ADenialOutweighsAGrant) {
  context::AccessControl acl = context::build_access_control();
  acl.denied.push_back(acl.allowed[0]);
  EXPECT_FALSE(context::check_command_access(acl, "main", "plugin:process|restart").allowed);
  EXPECT_TRUE(context::check_command_access(acl, "main", "get_lan_ip").allowed);
}

// The name ends at the first "|" and the rest is the command, further bars included:
// "plugin:a|b|c" gives "a" and "b|c". A name without the "plugin:" prefix yields no value, which
// is how application commands are told apart.
TEST(CommandAccess, PluginCommandNames) {
  EXPECT_FALSE(context::parse_plugin_command("get_lan_ip").has_value());
  const auto p = context::parse_plugin_command("plugin:process|restart");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->plugin, "process");
  EXPECT_EQ(p->command, "restart");
  const auto q = context::parse_plugin_command("plugin:a|b|c");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->plugin, "a");
  EXPECT_EQ(q->command, "b|c");
}

}  // namespace
