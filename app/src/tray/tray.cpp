/*
 * Describes the tray's tooltip and menu as plain data for a service mode, and turns what the user
 * does there into calls on the callbacks of DesktopApp. A menu choice is matched by its exact id:
 * one id shows the window, the four service ids emit an event, and any other is ignored. Nothing
 * here keeps state between calls, and a callback that is not set is skipped.
 */
#include "app/tray/tray.hpp"

namespace app {
namespace {

struct TrayEvent {
  std::string_view id;
  std::string_view event;
};
constexpr TrayEvent kTrayEvents[] = {
    {kStartServiceId, "tray:start_service_requested"},
    {kStopServiceId, "tray:stop_service_requested"},
    {kInstallServiceId, "tray:install_service_requested"},
    {kUninstallServiceId, "tray:uninstall_service_requested"},
};

void show_window(const DesktopApp& app) {
  if (app.show_main_window) app.show_main_window();
}

}  // namespace

TrayModel build_tray_model(ServiceMode mode) {
  // A mode other than External is treated as embedded.
  const bool external = mode == ServiceMode::External;
  TrayModel model;
  model.tooltip = std::string("Zendra - ") + (external ? "external" : "embedded") + " mode";
  auto& items = model.items;
  items.push_back(MenuItem::plain(kModeIndicatorId, external ? "Mode: External \U0001F517" : "Mode: Embedded \u26A1",
                                  /*enabled=*/false));
  items.push_back(MenuItem::separator());
  if (external) {
    items.push_back(MenuItem::plain(kStartServiceId, "Start Service"));
    items.push_back(MenuItem::plain(kStopServiceId, "Stop Service"));
    items.push_back(MenuItem::plain(kUninstallServiceId, "Uninstall Service"));
  } else {
    items.push_back(MenuItem::plain(kInstallServiceId, "Install as Service"));
  }
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::plain(kShowWindowId, "Show Window"));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::standard(PredefinedItem::Quit, "Quit"));
  return model;
}

void handle_tray_menu_event(const DesktopApp& app, const MenuEvent& event) {
  if (event.id == kShowWindowId) {
    show_window(app);
    return;
  }
  for (const auto& e : kTrayEvents) {
    if (event.id != e.id) continue;
    // The event carries no data, so its payload is the JSON text null.
    if (app.emit_json) app.emit_json(e.event, "null");
    return;
  }
}

// A press and its release are separate events; acting on the release alone shows the window once
// per click.
void handle_tray_icon_event(const DesktopApp& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Released)
    show_window(app);
}

}  // namespace app
