// What the window menu, the tray and the updater need of the running
// desktop application, as one value that each task copies.
//
// The shell fills it in once during setup: the application handle (dialogs
// and events with a text payload), an emitter for events whose payload is
// any JSON value (the tray's null, the update progress object), the request
// that shows and focuses the window "main", the shared asynchronous runtime
// on which menu tasks run, the service mode of this run, and the settings of
// external broker control and of the updater. Tests fill it with recording
// stand-ins and local stubs; nothing here needs a display.
//
// Thread-safety: the value is copied into every task; each member must be
// callable from any thread, except `show_main_window`, which the tray calls
// on the main thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hosting/app_handle.hpp"
#include "app/hosting/console.hpp"
#include "app/hosting/service_installer.hpp"
#include "app/hosting/service_mode.hpp"

namespace app {

// The updater's settings: the endpoint and the public key come from the
// generated context; the rest are fixed limits that tests may lower.
struct UpdaterSettings {
  // Manifest addresses, tried in order; "{{target}}" and "{{arch}}" are
  // replaced with `target` and `arch`.
  std::vector<std::string> endpoints;
  // The minisign public key in the context's form (see updater/README.md).
  std::string pubkey;
  std::string current_version = "0.1.0";
  // This program's platform: filled into the endpoints, and the one a
  // release's signed trusted comment must name.
  std::string target = "linux";
  std::string arch = "x86_64";
  // The folder of the installed `zendra-desktop` and `zendra`; empty means
  // the folder of this process's executable.
  std::filesystem::path install_dir;
  // Plain http is refused except, with this on, for a loopback host (tests).
  bool allow_loopback_http = false;
  std::uint64_t manifest_limit = 64 * 1024;
  std::uint64_t package_limit = 512ull * 1024 * 1024;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds package_timeout{15 * 60'000};
};

struct DesktopApp {
  std::shared_ptr<AppHandle> handle;
  // Emits `event` with `json` (a complete JSON text such as "null") as its
  // payload; a failed emit is the emitter's to drop. Empty: nothing is sent.
  std::function<void(std::string_view event, std::string_view json)> emit_json;
  // Shows the window "main" and then gives it the focus, ignoring errors;
  // does nothing when there is no such window.
  std::function<void()> show_main_window;
  boost::asio::any_io_executor runtime;
  ServiceMode mode = ServiceMode::Embedded;
  ExternalBrokerSettings broker;
  UpdaterSettings updater;
  // Replaces this process with `executable`; returns only when that failed,
  // with the reason. Empty: the real restart (updater.hpp).
  std::function<std::string(const std::filesystem::path& executable)> restart;
  // Where the update check prints its lines.
  Console console = Console::standard();
};

}  // namespace app
