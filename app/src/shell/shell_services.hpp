// What the running shell offers to the parts that the setup step installs
// (window menu, tray, update check).
//
// `install_window_extras` is the one place where those parts join the
// window: setup calls it on the main thread after the service mode is
// stored and the broker start, the signal listener and the dispatcher are
// running. It builds the window menu (added at the top of `layout`), the
// tray with its menu handlers, and spawns the update check. An error ends
// start-up with exit code 101, as a failed setup does.
//
// Thread-safety: `install_window_extras` and every GTK pointer here on the
// main thread; `app`, `state` and `executor` from any thread; `quit` and
// `present_window` hop to the main thread themselves.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "app/commands/state_store.hpp"
#include "app/hosting/app_handle.hpp"
#include "app/hosting/service_mode.hpp"
#include "app/updater/desktop_app.hpp"
#include "common/result.hpp"
#include "context/app_context.hpp"

namespace app::shell {

struct ShellServices {
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  // The window's vertical box; the web view fills it below anything packed
  // at its start.
  GtkBox* layout = nullptr;
  const context::AppContext* context = nullptr;
  std::shared_ptr<AppHandle> app;
  // Sends an event whose payload is any JSON value (the tray's null, the
  // update progress object) through the window's own event path, which
  // `app` uses for its text payloads too; from any thread.
  std::function<void(std::string_view event, std::string_view json)> emit_json;
  std::shared_ptr<StateStore> state;
  boost::asio::any_io_executor executor;
  ServiceMode mode = ServiceMode::Embedded;
  // Shows, focuses and restores the main window.
  std::function<void()> present_window;
  // Ends the event loop and the application without the close confirmation.
  std::function<void()> quit;
  // Restarts the application (re-executes our own executable).
  std::function<void()> restart;
};

// Window menu, tray and update check (see above).
common::Result<void> install_window_extras(const ShellServices& services);

// What the window menu, the tray and the updater are given of `services`.
DesktopApp desktop_app(const ShellServices& services);

}  // namespace app::shell
