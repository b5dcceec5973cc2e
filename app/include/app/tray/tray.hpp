// The tray icon's model and handlers, without any GUI toolkit.
//
// `build_tray_model` gives the tooltip and the menu for the service mode of
// this run; the GTK glue (app/src/tray/gtk_tray.hpp) shows them through
// AppIndicator or a GtkStatusIcon. `handle_tray_menu_event` is registered
// first on the application-wide list of menu-event handlers (menus.hpp):
// "Show Window" shows and focuses the window, the four broker items emit
// their `tray:*_requested` events with a null payload. The Quit item is the
// toolkit's own and ends the event loop; no handler sees it.
// `handle_tray_icon_event` acts only on a released left click.
//
// Thread-safety: main thread only, like the toolkit that calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/menus/menus.hpp"
#include "app/updater/desktop_app.hpp"

namespace app {

inline constexpr std::string_view kShowWindowId = "show_window";
inline constexpr std::string_view kModeIndicatorId = "mode_indicator";

struct TrayModel {
  std::string tooltip;          // "Zendra - {mode} mode"
  std::vector<MenuItem> items;  // top to bottom
};

TrayModel build_tray_model(ServiceMode mode);

void handle_tray_menu_event(const DesktopApp& app, const MenuEvent& event);

enum class TrayIconEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Pressed, Released };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

void handle_tray_icon_event(const DesktopApp& app, const TrayIconEvent& event);

}  // namespace app
