// The window menu, the tray and the update check join the window here.
#include "app/menus/menus.hpp"
#include "app/tray/tray.hpp"
#include "app/updater/updater.hpp"
#include "gtk_menu_bar.hpp"
#include "gtk_tray.hpp"
#include "shell_services.hpp"
#include "zendra/runtime.hpp"

namespace app::shell {

DesktopApp desktop_app(const ShellServices& s) {
  DesktopApp app;
  app.handle = s.app;
  app.runtime = s.executor;
  app.mode = s.mode;
  app.emit_json = s.emit_json;
  // "Show Window" and the tray click: show, then focus; unlike a second
  // launch, no restore from the minimised state is asked for.
  GtkWindow* window = s.window;
  app.show_main_window = [window]() {
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_focus(gdk, gtk_get_current_event_time());
  };
  if (s.context) {
    context::UpdaterSettings updater = context::updater_settings(*s.context);
    // An inactive updater has no endpoint, so it cannot be built and the
    // checks end silently.
    if (updater.active) app.updater.endpoints = updater.endpoints;
    app.updater.pubkey = updater.pubkey;
    app.updater.current_version = s.context->config.version;
  }
  // `app.restart` stays empty: the updater restarts through the one restart
  // of the tree, as the page's restart does.
  return app;
}

common::Result<void> install_window_extras(const ShellServices& services) {
  DesktopApp app = desktop_app(services);
  // Both live until the process ends, like the window they belong to.
  auto* handlers = new MenuEventHandlers();

  ZENDRA_TRY_ASSIGN(MenuBar bar, build_app_menu());
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(services.window, accel);
  ZENDRA_TRY_ASSIGN(GtkWidget * menubar, build_gtk_menu_bar(bar, services.web_view, accel,
                                                            [handlers](const MenuEvent& e) { handlers->dispatch(e); }));
  gtk_box_pack_start(services.layout, menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(services.layout, menubar, 0);
  gtk_widget_show_all(menubar);

  if (!services.context) return common::unexpected(common::Error{"Failed to create the tray: no application context"});
  const context::RgbaIcon& icon = services.context->default_window_icon;
  TrayIconImage image{icon.rgba, static_cast<int>(icon.width), static_cast<int>(icon.height)};
  auto tray = create_tray(app, *handlers, image, services.quit);
  if (!tray) return common::unexpected(common::Error{"Failed to create the tray: " + tray.error().text()});
  tray->release();  // lives until the process ends

  handlers->add([app](const MenuEvent& e) { handle_app_menu_event(app, e); });
  zendra::runtime::spawn(services.executor, "startup_update_check", startup_update_check(app));
  return common::ok();
}

}  // namespace app::shell
