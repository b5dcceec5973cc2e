// The generated application context: the program's fixed description of
// itself that the desktop shell needs to start.
//
// `AppContext` holds the product identity, the one window and its settings,
// the build, packaging and plug-in settings (the updater's endpoint and
// public key among them), the package information, the default window icon,
// the security settings, the access-control data and the embedded web UI.
// All of it is fixed when the program is built; nothing is read from a file
// or the environment at run time.
//
// Start-up builds the context once, on a thread of its own
// (`build_context_on_thread`, which runs `context_thread_main` on a named
// thread with an 8 MiB stack), and hands it to the shell, which owns it from
// then on and only reads it. The asset bytes, hash texts and icon pixels stay
// in constant data and are referenced, not copied. A built context may be
// read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "context/access.hpp"
#include "context/asset_table.hpp"
#include "context/semver.hpp"

namespace context {

struct Identity {
  std::string product_name;  // "Zendra"
  std::string version;       // "0.1.0"
  std::string identifier;    // reverse-domain application identifier (a build setting)
  bool operator==(const Identity&) const = default;
};

// Logical (scale-independent) pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// One window of the window list. Settings the Linux shell does not read are
// carried as the shell's defaults (unset).
struct WindowConfig {
  std::string label;   // "main"
  bool create = true;  // created at start-up
  std::string url;     // the embedded start page, "index.html"; opened at "/"
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;  // served under the plain scheme "zendra"
  // Not set: the shell's defaults.
  std::optional<bool> devtools;
  std::optional<bool> background_throttling;
  std::optional<std::string> background_color;
  std::optional<std::string> theme;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> parent;
  std::optional<std::string> window_classname;
  std::optional<bool> prevent_overflow;
  bool operator==(const WindowConfig&) const = default;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // empty
  bool operator==(const AssetProtocol&) const = default;
};

enum class SecurityPattern : std::uint8_t { Plain, Isolation };

struct SecurityConfig {
  std::optional<std::string> csp;      // none
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  bool disable_csp_rewriting = false;  // the shell's rewriting stays enabled
  AssetProtocol asset_protocol;
  SecurityPattern pattern = SecurityPattern::Plain;
  std::vector<std::string> capabilities;       // none named by the settings
  std::map<std::string, std::string> headers;  // none
  bool operator==(const SecurityConfig&) const = default;
};

struct AppSettings {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool operator==(const AppSettings&) const = default;
};

// The development server's address, parsed while the context is built.
struct DevServerUrl {
  std::string text;    // "http://localhost:4001/"
  std::string scheme;  // "http"
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "/"
  // The web origin a development run's page has ("http://localhost:4001").
  std::string origin() const;
  bool operator==(const DevServerUrl&) const = default;
};

struct BuildConfig {
  std::string frontend_dist;  // "../dist", relative to the shell's configuration folder
  DevServerUrl dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::vector<std::string> features;
  std::optional<std::string> runner;
  std::vector<std::string> additional_watch_folders;
  bool operator==(const BuildConfig&) const = default;
};

struct BundleConfig {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icon;  // none
  bool create_updater_artifacts = false;
  bool operator==(const BundleConfig&) const = default;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildConfig build;
  BundleConfig bundle;
  // Plug-in name -> its settings; one entry, "updater" (keys in order:
  // "active", "dialog", "endpoints", "pubkey").
  std::map<std::string, nlohmann::ordered_json> plugins;
  bool operator==(const AppConfig&) const = default;
};

struct PackageInfo {
  std::string name;         // "Zendra"
  SemanticVersion version;  // 0.1.0
  std::string authors;      // "you"
  std::string description;
  std::string crate_name;  // the internal package name, "app"
  bool operator==(const PackageInfo&) const = default;
};

// 8-bit RGBA, straight alpha, rows top to bottom; referenced constant data.
struct RgbaIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RgbaIcon& other) const;
};

// The updater's plug-in settings in typed form.
struct UpdaterSettings {
  bool active = false;
  bool dialog = false;
  std::vector<std::string> endpoints;  // "{{target}}" and "{{arch}}" still in place
  std::string pubkey;                  // base64 of a minisign public-key file
  bool operator==(const UpdaterSettings&) const = default;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  RgbaIcon default_window_icon;
  std::optional<RgbaIcon> app_icon;   // none
  std::optional<RgbaIcon> tray_icon;  // none: the tray shows the default window icon
  AccessControl access;
  std::unique_ptr<AssetProvider> assets;           // an EmbeddedAssetTable
  std::vector<std::string> plugin_global_scripts;  // none

  const AssetProvider& asset_table() const { return *assets; }
  // The window of this label, or null.
  const WindowConfig* window(std::string_view label) const;
};

// Equal when every setting is equal and the asset tables hold the same
// entries and script hashes.
bool operator==(const AppContext& a, const AppContext& b);

// The whole context, by value. No side effects; every call returns an equal
// record. A fixed text that does not parse (the version, the development
// server address) is a broken invariant and throws.
AppContext build_app_context();

// The identity part of a context's configuration.
Identity identity(const AppContext& context);

// The updater settings of a context, read from its "updater" plug-in entry.
UpdaterSettings updater_settings(const AppContext& context);

// The window label every lookup of the main window uses.
inline constexpr std::string_view kMainWindowLabel = "main";

// The body of the context thread: builds the context and returns it.
AppContext context_thread_main();

inline constexpr std::string_view kContextThreadName = "create-context";
inline constexpr std::size_t kContextThreadStackSize = 8u * 1024u * 1024u;

struct ContextThreadError {
  enum class Kind : std::uint8_t {
    SpawnFailed,  // the thread could not be created
    Failed,       // the thread's body failed
  };
  Kind kind = Kind::Failed;
  std::string message;
  const std::string& text() const { return message; }
};

// Runs `context_thread_main` on a thread named `kContextThreadName` with a
// stack of `kContextThreadStackSize` bytes, waits for it and returns the
// context. The error texts say which step failed and carry the cause:
//   "failed to spawn the context thread with a stack of 8 MiB: {os error}"
//   "the generated context failed during its creation: {cause}"
common::Result<AppContext, ContextThreadError> build_context_on_thread();
// The same with another body and stack size (tests).
common::Result<AppContext, ContextThreadError> build_context_on_thread(std::function<AppContext()> body,
                                                                       std::size_t stack_size);

}  // namespace context
