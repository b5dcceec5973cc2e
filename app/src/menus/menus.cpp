#include "app/menus/menus.hpp"

#include <string>

#include "app/menus/service_menu_tasks.hpp"
#include "app/updater/updater.hpp"
#include "zendra/runtime.hpp"

namespace app {
namespace {

using Task = boost::asio::awaitable<void> (*)(DesktopApp);

// The window menu's tasks by item id, with the name the runtime logs them by.
struct Route {
  std::string_view id;
  std::string_view name;
  Task task;
};
constexpr Route kRoutes[] = {
    {kInstallServiceId, "install_service_from_menu", &install_service_from_menu},
    {kUninstallServiceId, "uninstall_service_from_menu", &uninstall_service_from_menu},
    {kStartServiceId, "start_service_from_menu", &start_service_from_menu},
    {kStopServiceId, "stop_service_from_menu", &stop_service_from_menu},
    {kCheckUpdatesId, "menu_update_check", &menu_update_check},
};

}  // namespace

MenuItem MenuItem::plain(std::string_view id, std::string_view text, bool enabled) {
  MenuItem item;
  item.kind = MenuItemKind::Plain;
  item.id = std::string(id);
  item.text = std::string(text);
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = MenuItemKind::Separator;
  return item;
}

MenuItem MenuItem::standard(PredefinedItem which, std::string_view text) {
  MenuItem item;
  item.kind = MenuItemKind::Predefined;
  item.predefined = which;
  item.text = std::string(text.empty() ? standard_text(which) : text);
  return item;
}

MenuItem MenuItem::submenu(std::string_view title, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItemKind::Submenu;
  item.text = std::string(title);
  item.items = std::move(items);
  return item;
}

std::string_view standard_text(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Cut: return "Cu_t";
    case PredefinedItem::Copy: return "_Copy";
    case PredefinedItem::Paste: return "_Paste";
    case PredefinedItem::SelectAll: return "Select _All";
    case PredefinedItem::Quit: return "_Quit";
    case PredefinedItem::None: break;
  }
  return {};
}

common::Result<MenuBar> build_app_menu() {
  // The items in the order they are made; none can fail to build as data,
  // the toolkit's own failures are the GTK glue's.
  MenuItem check_updates = MenuItem::plain(kCheckUpdatesId, "Check for Updates...");
  MenuItem install = MenuItem::plain(kInstallServiceId, "Install Zendra Service");
  MenuItem uninstall = MenuItem::plain(kUninstallServiceId, "Uninstall Zendra Service");
  MenuItem start = MenuItem::plain(kStartServiceId, "Start Zendra Service");
  MenuItem stop = MenuItem::plain(kStopServiceId, "Stop Zendra Service");
  MenuBar bar;
  bar.menus.push_back(MenuItem::submenu("File", {install, uninstall, start, stop}));
  bar.menus.push_back(MenuItem::submenu(
      "Edit", {MenuItem::standard(PredefinedItem::Cut), MenuItem::standard(PredefinedItem::Copy),
               MenuItem::standard(PredefinedItem::Paste), MenuItem::standard(PredefinedItem::SelectAll)}));
  bar.menus.push_back(MenuItem::submenu("Help", {check_updates}));
  return bar;
}

void handle_app_menu_event(const DesktopApp& app, const MenuEvent& event) {
  for (const auto& route : kRoutes) {
    if (event.id != route.id) continue;
    // Each task on a strand of its own; a broken invariant inside it ends
    // that task only, and the runtime logs it by the task's name.
    zendra::runtime::spawn(app.runtime, std::string(route.name), route.task(app));
    return;
  }
}

}  // namespace app
