/*
 * Builds the application's context record from constants: window, plug-in and package settings,
 * access control and the embedded asset table. build_app_context fills the record and checks its
 * constants with ZENDRA_INVARIANT. build_context_on_thread runs such a builder on a pthread of a
 * given stack size, waits for it, and gets the record or the failure text back through a job on
 * its own stack. Readers such as updater_settings work on a finished record, and the equality
 * operator compares two records by content, assets included.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <exception>
#include <system_error>
#include <utility>

#include "build_settings.hpp"
#include "common/invariant.hpp"

namespace context {

namespace generated {
// Defined by the generated asset file of this build.
const EmbeddedAssetData& embedded_ui_assets();
}  // namespace generated

namespace {

constexpr std::string_view kProductName = "Zendra";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kDevServerUrl = "http://localhost:4001/";

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.title = "Zendra";
  w.inner_size = LogicalSize{1200, 800};
  w.min_inner_size = LogicalSize{1000, 700};
  w.center = true;
  // Every other member keeps its declared default, which is this window's
  // setting (see WindowConfig).
  return w;
}

DevServerUrl parse_dev_server_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  ZENDRA_INVARIANT(url.has_value(), "the development server address does not parse as a URL");
  DevServerUrl out;
  out.text = std::string(text);
  out.scheme = std::string(url->scheme());
  out.host = std::string(url->host());
  ZENDRA_INVARIANT(url->has_port() && url->port_number() != 0, "the development server address has no port");
  out.port = url->port_number();
  out.path = std::string(url->path());
  return out;
}

// ordered_json keeps insertion order, so the keys come out in the order written here.
// updater_settings reads the same key names back; a key renamed on one side only would silently
// turn into its default there.
nlohmann::ordered_json updater_plugin_settings() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["active"] = true;
  updater["dialog"] = false;
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(build_settings::kUpdaterEndpoint)});
  updater["pubkey"] = std::string(build_settings::kUpdaterPubkey);
  return updater;
}

}  // namespace

std::string DevServerUrl::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

bool RgbaIcon::operator==(const RgbaIcon& other) const {
  return width == other.width && height == other.height && std::ranges::equal(rgba, other.rgba);
}

// Labels match exactly, case included. The result points into config.app.windows, so it dangles
// once that vector reallocates or the context is destroyed.
const WindowConfig* AppContext::window(std::string_view label) const {
  const auto& windows = config.app.windows;
  const auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

namespace {

// Entries are compared pairwise in table order and by their stored, still compressed bytes, so
// nothing is decompressed here. The same files in another order count as different.
bool same_assets(const AssetProvider* a, const AssetProvider* b) {
  if (a == nullptr || b == nullptr) {
    // With at least one null pointer, a == b holds only when both are null.
    return a == b;
  }
  const auto ea = a->entries();
  const auto eb = b->entries();
  const bool same_entries = std::ranges::equal(ea, eb, [](const EmbeddedAsset& x, const EmbeddedAsset& y) {
    return x.path == y.path && x.plain_size == y.plain_size && std::ranges::equal(x.stored, y.stored);
  });
  if (!same_entries) {
    return false;
  }
  // The hashes can be read only by page path, so they are asked for under each entry's path, and
  // at the end under "/", which need not be an entry.
  for (const EmbeddedAsset& e : ea) {
    if (a->script_hashes(e.path) != b->script_hashes(e.path)) {
      return false;
    }
  }
  return a->script_hashes("/") == b->script_hashes("/");
}

}  // namespace

// assets is an owning pointer whose own comparison would compare addresses; same_assets looks at
// what it points to, so two separate builds can be equal.
bool operator==(const AppContext& a, const AppContext& b) {
  return a.config == b.config && a.package_info == b.package_info && a.default_window_icon == b.default_window_icon &&
         a.app_icon == b.app_icon && a.tray_icon == b.tray_icon && a.access == b.access &&
         same_assets(a.assets.get(), b.assets.get()) && a.plugin_global_scripts == b.plugin_global_scripts;
}

AppContext build_app_context() {
  const EmbeddedAssetData& assets = generated::embedded_ui_assets();
  // 32 x 32 pixels of 4 bytes are 4096 bytes. The width and height given to the icon below rely on
  // this.
  ZENDRA_INVARIANT(assets.default_icon_rgba.size() == 32u * 32u * 4u, "the default window icon is not 32 x 32 RGBA");
  std::optional<SemanticVersion> version = parse_semantic_version(kVersion);
  ZENDRA_INVARIANT(version.has_value(), "the product version does not parse as a semantic version");

  AppContext ctx;
  AppConfig& config = ctx.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(build_settings::kIdentifier);
  config.app.windows.push_back(main_window());
  config.build.frontend_dist = "../dist";
  config.build.dev_url = parse_dev_server_url(kDevServerUrl);
  config.plugins.emplace("updater", updater_plugin_settings());

  // config.version keeps the text and package_info the parsed form of the same constant. The
  // parsed value is moved out, so version must not be read after this.
  ctx.package_info = PackageInfo{std::string(kProductName), std::move(*version), "you",
                                 "Desktop front end of the Zendra HL7 v2 message broker", "app"};
  ctx.default_window_icon = RgbaIcon{assets.default_icon_rgba, 32, 32};
  ctx.access = build_access_control();
  ctx.assets = std::make_unique<EmbeddedAssetTable>(assets);
  return ctx;
}

Identity identity(const AppContext& context) {
  return Identity{context.config.product_name, context.config.version, context.config.identifier};
}

// A missing "updater" entry, or one that is not an object, gives the default settings. An absent
// key takes the fallback named here, but value() throws a type error for a key that holds the
// wrong type.
UpdaterSettings updater_settings(const AppContext& context) {
  UpdaterSettings out;
  const auto it = context.config.plugins.find("updater");
  if (it == context.config.plugins.end() || !it->second.is_object()) {
    return out;
  }
  const nlohmann::ordered_json& j = it->second;
  out.active = j.value("active", false);
  out.dialog = j.value("dialog", false);
  if (const auto e = j.find("endpoints"); e != j.end() && e->is_array()) {
    for (const auto& endpoint : *e) {
      // Entries that are not strings are skipped; the others keep their order.
      if (endpoint.is_string()) {
        out.endpoints.push_back(endpoint.get<std::string>());
      }
    }
  }
  out.pubkey = j.value("pubkey", std::string());
  return out;
}

AppContext context_thread_main() { return build_app_context(); }

namespace {

// Lives on the stack of build_context_on_thread. The new thread writes it and the caller reads it
// only after pthread_join, so no lock is needed. An empty result means that body threw.
struct ThreadJob {
  std::function<AppContext()> body;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread_entry(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Linux limits a thread name to 15 characters plus the terminator; a longer one is refused and
  // the thread keeps its old name.
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  // An exception that left a thread's start function would end the process, so failures are turned
  // into text for the caller.
  try {
    job->result.emplace(job->body());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Whole mebibytes are shortened: 8388608 gives "8 MiB", while 1000000 gives "1000000 bytes".
std::string describe_stack(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace

common::Result<AppContext, ContextThreadError> build_context_on_thread(std::function<AppContext()> body,
                                                                       std::size_t stack_size) {
  ThreadJob job{std::move(body), std::nullopt, {}};
  const std::string spawn_failed =
      "failed to spawn the context thread with a stack of " + describe_stack(stack_size) + ": ";
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return common::unexpected(
        ContextThreadError{ContextThreadError::Kind::SpawnFailed, spawn_failed + std::system_category().message(rc)});
  }
  pthread_t thread;
  // rc holds the first failure of the two steps, so the attributes are destroyed in one place for
  // success and failure alike. Pthread calls return their error number instead of setting errno,
  // hence message(rc).
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return common::unexpected(
        ContextThreadError{ContextThreadError::Kind::SpawnFailed, spawn_failed + std::system_category().message(rc)});
  }
  // The thread writes to job, a local of this function, so the join must come before any return
  // once the thread has started.
  pthread_join(thread, nullptr);
  if (!job.result) {
    return common::unexpected(ContextThreadError{ContextThreadError::Kind::Failed,
                                                 "the generated context failed during its creation: " + job.failure});
  }
  return std::move(*job.result);
}

common::Result<AppContext, ContextThreadError> build_context_on_thread() {
  return build_context_on_thread(context_thread_main, kContextThreadStackSize);
}

}  // namespace context
