// The context record: its settings, its equality and the context thread.
#include "context/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "test_util.hpp"

namespace {

// Equal content alone would not show that the large constants are shared, so the data pointers are
// compared as well. After that, one setting at a time is changed in b and must break the equality.
TEST(AppContext, TwoBuildsAreEqualAndReferenceTheSameConstants) {
  const context::AppContext a = context::build_app_context();
  context::AppContext b = context::build_app_context();
  EXPECT_TRUE(a == b);
  // Asset bytes and icon pixels are referenced constant data, not copies.
  EXPECT_EQ(a.default_window_icon.rgba.data(), b.default_window_icon.rgba.data());
  // Sizes are asserted first, so that equal start pointers stand for the same whole range.
  ASSERT_EQ(a.asset_table().entries().size(), b.asset_table().entries().size());
  EXPECT_EQ(a.asset_table().entries().data(), b.asset_table().entries().data());

  // The comparison looks at the settings, not only at the constants.
  b.config.app.windows[0].title = "Other";
  EXPECT_FALSE(a == b);
  // b is built afresh before each change, so that a difference comes from that change alone.
  b = context::build_app_context();
  // Reaches into the nested JSON, which shows that plug-in settings are compared by value down to
  // a single key.
  b.config.plugins["updater"]["pubkey"] = "changed";
  EXPECT_FALSE(a == b);
  b = context::build_app_context();
  b.access.allowed.clear();
  EXPECT_FALSE(a == b);
}

TEST(AppContext, IdentityAndPackageInformation) {
  const context::AppContext ctx = context::build_app_context();
  const context::Identity id = context::identity(ctx);
  EXPECT_EQ(id.product_name, "Zendra");
  EXPECT_EQ(id.version, "0.1.0");
  // Reverse-domain: top-level label, maker, product.
  const auto first = id.identifier.find('.');
  const auto last = id.identifier.rfind('.');
  ASSERT_NE(first, std::string::npos);
  // Two different dots mean at least three labels.
  EXPECT_LT(first, last);
  EXPECT_EQ(id.identifier.substr(last + 1), "zendra");

  const context::PackageInfo& pkg = ctx.package_info;
  EXPECT_EQ(pkg.name, "Zendra");
  // The two empty lists are the pre-release and build identifiers: "0.1.0" is a plain release.
  EXPECT_EQ(pkg.version, (context::SemanticVersion{0, 1, 0, {}, {}}));
  EXPECT_EQ(pkg.authors, "you");
  EXPECT_FALSE(pkg.description.empty());
  EXPECT_EQ(pkg.crate_name, "app");
  // build_app_context does not set these three members, so they must still be empty.
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  EXPECT_TRUE(ctx.plugin_global_scripts.empty());
}

// Covers the members set by main_window() and also those it leaves at their declared defaults, so
// a changed default in WindowConfig shows up here.
TEST(AppContext, OneMainWindowCentredAt1200x800NoSmallerThan1000x700) {
  const context::AppContext ctx = context::build_app_context();
  ASSERT_EQ(ctx.config.app.windows.size(), 1u);
  const context::WindowConfig* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  // Labels are looked up with their case, so "Main" is not the main window.
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(w->label, context::kMainWindowLabel);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Zendra");
  EXPECT_EQ(w->inner_size, (context::LogicalSize{1200, 800}));
  EXPECT_EQ(w->min_inner_size, (context::LogicalSize{1000, 700}));
  EXPECT_FALSE(w->max_inner_size.has_value());
  EXPECT_FALSE(w->position.has_value());
  EXPECT_TRUE(w->center);
  // These flags are expected to be on, the next group off. The loop variable hides which one
  // failed, so a failure has to be traced to its member by hand.
  for (bool on : {w->resizable, w->maximizable, w->minimizable, w->closable, w->decorations, w->shadow, w->visible,
                  w->focus, w->focusable, w->drag_drop_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {w->fullscreen, w->maximized, w->transparent, w->always_on_top, w->always_on_bottom,
                   w->visible_on_all_workspaces, w->skip_taskbar, w->content_protected, w->zoom_hotkeys_enabled,
                   w->browser_extensions_enabled, w->incognito, w->javascript_disabled, w->use_https_scheme}) {
    EXPECT_FALSE(off);
  }
  EXPECT_FALSE(w->devtools.has_value());
  EXPECT_FALSE(w->user_agent.has_value());
}

// Nearly all of these are defaults that build_app_context leaves alone; it sets only frontend_dist
// and dev_url itself.
TEST(AppContext, SecurityAndBuildSettings) {
  const context::AppContext ctx = context::build_app_context();
  const context::SecurityConfig& s = ctx.config.app.security;
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.disable_csp_rewriting);
  EXPECT_FALSE(s.asset_protocol.enabled);
  EXPECT_TRUE(s.asset_protocol.scope.empty());
  EXPECT_EQ(s.pattern, context::SecurityPattern::Plain);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_TRUE(s.headers.empty());

  const context::BuildConfig& b = ctx.config.build;
  EXPECT_EQ(b.frontend_dist, "../dist");
  EXPECT_EQ(b.dev_url.scheme, "http");
  EXPECT_EQ(b.dev_url.port, 4001);
  EXPECT_EQ(b.dev_url.path, "/");
  // The origin carries the port but not the path "/", so it ends in the digits.
  EXPECT_EQ(b.dev_url.origin(), "http://" + b.dev_url.host + ":4001");
  // One member that is set makes the whole expression true, so this expects all four to be unset.
  EXPECT_FALSE(b.before_dev_command || b.before_build_command || b.before_bundle_command || b.runner);
  EXPECT_TRUE(b.features.empty() && b.additional_watch_folders.empty());

  EXPECT_TRUE(ctx.config.bundle.active);
  EXPECT_TRUE(ctx.config.bundle.icon.empty());
  EXPECT_FALSE(ctx.config.bundle.create_updater_artifacts);
}

TEST(AppContext, UpdaterSettingsWithAMinisignPublicKey) {
  const context::AppContext ctx = context::build_app_context();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const nlohmann::ordered_json& json = ctx.config.plugins.at("updater");
  // ordered_json iterates in insertion order, so the comparison below checks the order of the keys
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));

  const context::UpdaterSettings u = context::updater_settings(ctx);
  EXPECT_TRUE(u.active);
  EXPECT_FALSE(u.dialog);
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  // The placeholders in double braces must still be there: the settings hold the address as a
  // template.
  EXPECT_TRUE(u.endpoints[0].ends_with("/zendraapp/desktop/{{target}}_{{arch}}/latest.json")) << u.endpoints[0];

  // The key is base64 of a minisign public-key file: a comment line and a
  // key line holding "Ed", the 8-byte key id and the 32-byte key.
  const std::string decoded =
      context_test::run_command("printf %s " + context_test::shell_quote(u.pubkey) + " | base64 -d").out;
  // The first decoding gives two lines of text. The second line is base64 again and is decoded
  // once more below.
  const auto newline = decoded.find('\n');
  ASSERT_NE(newline, std::string::npos) << decoded;
  EXPECT_TRUE(decoded.starts_with("untrusted comment: ")) << decoded;
  std::string key_line = decoded.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // The final newline is not part of the base64 text.
  key_line.pop_back();
  const std::string key =
      context_test::run_command("printf %s " + context_test::shell_quote(key_line) + " | base64 -d").out;
  // 2 bytes of "Ed", 8 of key id and 32 of key make 42.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

// Filled in on the context thread and read by the test after build_context_on_thread has returned.
// That function joins the thread first, so the plain members need no lock.
struct ThreadSeen {
  std::string name;
  // Stays 0 when the attributes cannot be read, which then fails the size check instead of passing
  // unnoticed.
  std::size_t stack = 0;
};

// The body records the name and stack of the thread it runs on before it builds the context,
// because the thread is gone by the time the result arrives.
TEST(ContextThread, BuildsOnANamedThreadWithAn8MiBStack) {
  ThreadSeen seen;
  auto result = context::build_context_on_thread(
      [&seen] {
        // Linux names take at most 16 bytes with the terminator, so 32 is ample.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.name = name;
        pthread_attr_t attr;
        // Reads the attributes of the running thread, not those requested at its creation. On
        // success it fills attr, which must then be destroyed.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &seen.stack);
          pthread_attr_destroy(&attr);
        }
        return context::context_thread_main();
      },
      context::kContextThreadStackSize);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result == context::build_app_context());
  EXPECT_EQ(seen.name, "create-context");
  // At least, not exactly, 8388608 bytes: the system may give more than was asked for.
  EXPECT_GE(seen.stack, 8u * 1024u * 1024u);

  // The overload without arguments must give the same record with its own body and stack size.
  auto plain = context::build_context_on_thread();
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(*plain == context::build_app_context());
}

// One case for each kind of error: a body that throws on a running thread, and a thread that
// cannot be started.
TEST(ContextThread, FailuresNameTheStepAndTheCause) {
  // The lambda needs its written return type: its body only throws, so void would be deduced and
  // it would not convert to the expected function type.
  auto failed = context::build_context_on_thread(
      []() -> context::AppContext { throw std::runtime_error("the version does not parse"); },
      context::kContextThreadStackSize);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, context::ContextThreadError::Kind::Failed);
  // The text is the prefix for this step followed by the what() of the exception, which shows that
  // the message crossed from the thread to the caller.
  EXPECT_EQ(failed.error().text(), "the generated context failed during its creation: the version does not parse");

  // A stack no system can give.
  auto unspawned =
      context::build_context_on_thread(context::context_thread_main, std::numeric_limits<std::size_t>::max() / 2);
  // Only the start of this message is compared below, because the system's own error text at its
  // end depends on the platform.
  ASSERT_FALSE(unspawned.has_value());
  EXPECT_EQ(unspawned.error().kind, context::ContextThreadError::Kind::SpawnFailed);
  EXPECT_TRUE(unspawned.error().text().starts_with("failed to spawn the context thread with a stack of "))
      << unspawned.error().text();
}

}  // namespace
