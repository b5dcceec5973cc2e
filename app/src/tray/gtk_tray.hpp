// The tray icon on a Linux desktop.
//
// Where a StatusNotifier host is registered on the session bus (KDE, GNOME
// with the AppIndicator extension, most panels), the icon is an
// AppIndicator (libayatana-appindicator3); elsewhere it is a GtkStatusIcon
// (the XEmbed tray). A desktop with neither simply shows no icon: start-up
// never fails for a missing tray host.
//
// GtkStatusIcon reports mouse buttons, so its clicks go to
// `handle_tray_icon_event`: a released left click shows the window and then
// opens the menu, a right click opens the menu only. AppIndicator reports
// no clicks (the host opens the menu on any click), so there the menu's
// "Show Window" item stands in for the left click.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/menus/menus.hpp"
#include "app/tray/tray.hpp"
#include "common/result.hpp"

namespace app {

// The default window icon: straight-alpha RGBA rows, top to bottom.
struct TrayIconImage {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

enum class TrayBackend : std::uint8_t { AppIndicator, StatusIcon };

class GtkTray {
 public:
  virtual ~GtkTray() = default;
  virtual TrayBackend backend() const = 0;
  // The tray's menu (for tests: its items, in order).
  virtual GtkWidget* menu() const = 0;
  // The text shown on hovering: the status icon's tooltip, or the
  // indicator's title, which stands in for the tooltip it does not have.
  virtual std::string tooltip() const = 0;
  // The object whose mouse signals reach `handle_tray_icon_event` (the
  // GtkStatusIcon), or nullptr where the backend reports no clicks.
  virtual GObject* clickable() const = 0;
};

// Whether a StatusNotifier host is registered on the session bus; false
// without a session bus. Waits at most `timeout_ms` for the bus.
bool status_notifier_host_present(int timeout_ms = 500);

// Builds the tray for `app.mode` and registers `handle_tray_menu_event` on
// `handlers` (it must be the first registration). Menu items dispatch to
// `handlers`, which the caller keeps alive as long as the tray; Quit calls
// `quit` (default: gtk_main_quit).
common::Result<std::unique_ptr<GtkTray>> create_tray(const DesktopApp& app, MenuEventHandlers& handlers,
                                                     const TrayIconImage& icon, std::function<void()> quit = {},
                                                     std::optional<TrayBackend> backend = std::nullopt);

}  // namespace app
