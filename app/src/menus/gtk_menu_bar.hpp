// GTK widgets for the menu data of menus.hpp.
//
// `build_gtk_menu_bar` makes the window's GtkMenuBar: plain items report
// their id through `on_event` (the shell passes every event to the
// application-wide handler list), and the four Edit items are GTK's
// standard Cut, Copy, Paste and Select All (stock mnemonic labels, Ctrl+X,
// Ctrl+C, Ctrl+V and Ctrl+A, added to `accel_group`) running WebKit's
// editing commands on `view`, which act on the page's selection or its
// focused input field. `build_gtk_menu` makes a popup menu (the tray's) in
// the same way, its predefined Quit item calling `on_quit`.
//
// Thread-safety: GTK's main thread only. The callbacks live as long as the
// widgets (they are freed with them).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

#include "app/menus/menus.hpp"
#include "common/result.hpp"

namespace app {

using MenuEventSink = std::function<void(const MenuEvent&)>;

common::Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& bar, WebKitWebView* view, GtkAccelGroup* accel_group,
                                              MenuEventSink on_event);

common::Result<GtkWidget*> build_gtk_menu(const std::vector<MenuItem>& items, MenuEventSink on_event,
                                          std::function<void()> on_quit);

// The WebKit editing command of a predefined Edit item, or nullptr.
const char* editing_command(PredefinedItem which);

}  // namespace app
