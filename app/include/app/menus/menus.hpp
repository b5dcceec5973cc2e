// The window menu and the one list of application-wide menu-event handlers.
//
// Menus are plain data here (`MenuItem`), built without any GUI toolkit, so
// their items, ids, order and texts are checked without a display; the GTK
// glue (app/src/menus/gtk_menu_bar.hpp) turns them into widgets. Every menu
// event, of the window menu and of the tray menu alike, goes to every
// handler of `MenuEventHandlers` in the order of registration: the tray's
// `handle_tray_menu_event` first, then `handle_app_menu_event`. So a File
// item also makes the tray emit its `tray:*_requested` event, and a tray
// broker item also starts the window menu's task of the same id.
//
// Thread-safety: `MenuEventHandlers`, `build_app_menu` and
// `handle_app_menu_event` are used on the main thread. The tasks that
// `handle_app_menu_event` spawns run on the runtime's threads; any number of
// them may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater/desktop_app.hpp"
#include "common/result.hpp"

namespace app {

inline constexpr std::string_view kInstallServiceId = "install_service";
inline constexpr std::string_view kUninstallServiceId = "uninstall_service";
inline constexpr std::string_view kStartServiceId = "start_service";
inline constexpr std::string_view kStopServiceId = "stop_service";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";

enum class MenuItemKind : std::uint8_t { Plain, Separator, Predefined, Submenu };
// The toolkit's own items: their text, shortcut and action are the
// platform's standard ones (GTK's stock labels and accelerators; Cut, Copy,
// Paste and Select All run the web view's editing commands).
enum class PredefinedItem : std::uint8_t { None, Cut, Copy, Paste, SelectAll, Quit };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Plain;
  std::string id;    // plain items: the id carried by their menu events
  std::string text;  // the label; "_" before the access key (GTK's mnemonic form)
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::None;
  std::vector<MenuItem> items;  // a submenu's items

  static MenuItem plain(std::string_view id, std::string_view text, bool enabled = true);
  static MenuItem separator();
  static MenuItem standard(PredefinedItem which, std::string_view text = {});
  static MenuItem submenu(std::string_view title, std::vector<MenuItem> items);
  bool operator==(const MenuItem&) const = default;
};

// GTK's standard label of a predefined item ("Cu_t", "_Copy", "_Paste",
// "Select _All", "_Quit").
std::string_view standard_text(PredefinedItem which);

struct MenuBar {
  std::vector<MenuItem> menus;  // submenus, in order
};

// File (the four broker items), Edit (Cut, Copy, Paste, Select All) and
// Help ("Check for Updates..."), all enabled.
common::Result<MenuBar> build_app_menu();

struct MenuEvent {
  std::string id;
};

// The application-wide handlers, called in registration order for every
// menu event of every menu.
class MenuEventHandlers {
 public:
  using Handler = std::function<void(const MenuEvent&)>;
  void add(Handler handler) { handlers_.push_back(std::move(handler)); }
  void dispatch(const MenuEvent& event) const {
    for (const auto& handler : handlers_) handler(event);
  }
  std::size_t size() const { return handlers_.size(); }

 private:
  std::vector<Handler> handlers_;
};

// Starts the task of the five ids (compared exactly, case-sensitively) on
// `app.runtime` with its own copy of `app`, without waiting for it; any other
// id is ignored.
void handle_app_menu_event(const DesktopApp& app, const MenuEvent& event);

}  // namespace app
