/*
 * Builds the tray icon and its menu on top of one of two backends that share the GtkTray
 * interface. The tray model for the current mode becomes a GTK menu first, then the image becomes
 * a pixbuf, and only then is a backend picked, by the caller or by asking the session bus for a
 * StatusNotifier host. The indicator path needs the image as a file on disk; when that file cannot
 * be written, control falls through to the status icon. Menu items dispatch to the caller's
 * handler list on either path, while mouse clicks are seen only by the status icon.
 */
#include "gtk_tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "gtk_menu_bar.hpp"
#include "platform/dirs.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::tray";

GdkPixbuf* pixbuf_of(const TrayIconImage& icon) {
  // The sign test comes first because a negative size cast to size_t would become huge. The
  // factors are widened before multiplying so the product is not computed in int; a 32x32 image
  // must have exactly 32 * 32 * 4 = 4096 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return nullptr;
  // A copy: the pixbuf may outlive the caller's buffer.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Alpha is on, with 8 bits per channel and no padding between rows, so the row stride is width *
  // 4, for example 128 bytes for 32 pixels.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes, so only the local one is dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

// A private folder for the indicator's icon: "zendra-tray" below the user's
// runtime folder (a per-user tmpfs, emptied at log-out), reused by every run
// since only one instance runs; else a fresh folder below the temporary
// folder. A name there that is not our own folder is not used.
common::Result<fs::path> icon_folder() {
  // An empty variable counts as unset; otherwise the folder would become a path relative to the
  // working directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    fs::path dir = fs::path(runtime) / "zendra-tray";
    struct stat st {};
    // When the name already exists, lstat looks at the entry itself, so a symbolic link fails the
    // directory test even if it points to a folder. The order matters: errno is read right after
    // mkdir, and st only after lstat has filled it.
    if (::mkdir(dir.c_str(), 0700) == 0 ||
        (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()))
      return dir;
  }
  return platform::make_unique_temp_dir("zendra-tray-");
}

// Takes over the caller's reference to the indicator and the folder that holds its icon file.
class IndicatorTray final : public GtkTray {
 public:
  IndicatorTray(AppIndicator* indicator, GtkWidget* menu, fs::path icon_dir)
      : indicator_(indicator), menu_(menu), icon_dir_(std::move(icon_dir)) {}
  // The file goes before the folder, since fs::remove deletes a directory only when it is empty.
  // Errors land in ec and are dropped, so a destructor never throws over a folder that is already
  // gone.
  ~IndicatorTray() override {
    g_object_unref(indicator_);
    std::error_code ec;
    fs::remove(icon_dir_ / "zendra-tray.png", ec);
    fs::remove(icon_dir_, ec);
  }
  TrayBackend backend() const override { return TrayBackend::AppIndicator; }
  GtkWidget* menu() const override { return menu_; }
  std::string tooltip() const override {
    const char* title = app_indicator_get_title(indicator_);
    return title ? title : "";
  }
  GObject* clickable() const override { return nullptr; }

 private:
  AppIndicator* indicator_;
  // Not released by the destructor: the menu was handed to the indicator with
  // app_indicator_set_menu.
  GtkWidget* menu_;
  fs::path icon_dir_;
};

// GtkStatusIcon is deprecated in GTK 3, so the warnings are muted around the class that wraps it.
// The class owns one reference each to the icon and the menu, and passes its own address to the
// signal handlers, so an instance must stay at one address while it is connected.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class StatusIconTray final : public GtkTray {
 public:
  StatusIconTray(GtkStatusIcon* icon, GtkWidget* menu, DesktopApp app)
      : icon_(icon), menu_(menu), app_(std::move(app)) {
    // A new GtkMenu has a floating reference; sinking it makes this object an owner, which the
    // unref in the destructor balances.
    g_object_ref_sink(menu_);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIconTray::on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIconTray::on_release), this);
  }
  ~StatusIconTray() override {
    // The handlers carry a raw pointer to this object, so they are cut before anything is
    // released, even if someone else still holds the icon.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    // Destroying makes other holders let go of the widget; the unref after it gives up the
    // reference taken in the constructor.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  TrayBackend backend() const override { return TrayBackend::StatusIcon; }
  GtkWidget* menu() const override { return menu_; }
  std::string tooltip() const override {
    // GTK returns a newly allocated string here, or null when no tooltip is set, so it is copied
    // and then freed.
    gchar* text = gtk_status_icon_get_tooltip_text(icon_);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  GObject* clickable() const override { return G_OBJECT(icon_); }

 private:
  static MouseButton button_of(guint button) {
    // X numbers the buttons 1 left, 2 middle, 3 right; anything else, such as a side button 8, is
    // also reported as Middle.
    return button == 1 ? MouseButton::Left : (button == 3 ? MouseButton::Right : MouseButton::Middle);
  }
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<StatusIconTray*>(self_ptr);
    // GDK sends a double click as an extra GDK_2BUTTON_PRESS after the normal second press, so the
    // handler sees both a Click and a DoubleClick for it. The type test below keeps that extra
    // event from opening the menu again.
    TrayIconEvent e{event->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click,
                    button_of(event->button), ButtonState::Pressed};
    handle_tray_icon_event(self->app_, e);
    // The right button opens the menu at once; the left one on release,
    // after the window was brought forward.
    if (event->button == 3 && event->type == GDK_BUTTON_PRESS)
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<StatusIconTray*>(self_ptr);
    // The event is handled before the popup, so the window is asked to show before the menu opens.
    handle_tray_icon_event(self->app_, {TrayIconEventKind::Click, button_of(event->button), ButtonState::Released});
    if (event->button == 1) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  GtkStatusIcon* icon_;
  GtkWidget* menu_;
  DesktopApp app_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Asks in two steps: does the watcher's name have an owner, and if so, does the watcher report a
// registered host. A watcher without a host gives false, as does any failed call.
bool status_notifier_host_present(int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool present = false;
  // The bus daemon itself answers this, so an absent watcher is neither called nor started by the
  // question.
  GVariant* owner =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (owner) {
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    if (has) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The reply type "(v)" only fixes the outer shape; the value inside the variant can be of
        // any type, so it is checked before it is read as a boolean.
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
      }
    }
  }
  g_object_unref(bus);
  return present;
}

common::Result<std::unique_ptr<GtkTray>> create_tray(const DesktopApp& app, MenuEventHandlers& handlers,
                                                     const TrayIconImage& icon, std::function<void()> quit,
                                                     std::optional<TrayBackend> backend) {
  TrayModel model = build_tray_model(app.mode);
  // The handler keeps its own copy of app, so it does not depend on the caller's reference staying
  // valid.
  handlers.add([app](const MenuEvent& e) { handle_tray_menu_event(app, e); });
  if (!quit) quit = [] { gtk_main_quit(); };
  // Items hold a pointer to the list rather than a copy, so handlers added after this call are
  // reached too.
  MenuEventHandlers* list = &handlers;
  auto menu = build_gtk_menu(
      model.items, [list](const MenuEvent& e) { list->dispatch(e); }, std::move(quit));
  if (!menu) return common::unexpected(menu.error());
  gtk_widget_show_all(*menu);
  GdkPixbuf* pixbuf = pixbuf_of(icon);
  if (!pixbuf) {
    gtk_widget_destroy(*menu);
    return common::unexpected(common::Error{"the tray icon's image is not a valid RGBA image"});
  }
  TrayBackend chosen =
      backend.value_or(status_notifier_host_present() ? TrayBackend::AppIndicator : TrayBackend::StatusIcon);
  if (chosen == TrayBackend::AppIndicator) {
    // AppIndicator takes an icon by name from a folder, which the tray host
    // reads whenever it draws the icon: the default icon is written into a
    // folder of ours that lives as long as the tray.
    auto dir = icon_folder();
    if (dir) {
      fs::path file = *dir / "zendra-tray.png";
      // Writing under another name and renaming within the same folder swaps the icon in one step:
      // a tray host reading the final name finds a whole PNG, even when a file from an earlier run
      // is replaced.
      fs::path partial = *dir / "zendra-tray.png.part";
      GError* error = nullptr;
      if (gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr) &&
          ::rename(partial.c_str(), file.c_str()) == 0) {
        // The icon name is the file name without ".png"; the theme path set next tells the host
        // which folder to look in.
        AppIndicator* indicator = app_indicator_new("zendra", "zendra-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator, dir->c_str());
        app_indicator_set_icon_full(indicator, "zendra-tray", model.tooltip.c_str());
        // The indicator has no tooltip; its title carries the text.
        app_indicator_set_title(indicator, model.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(*menu));
        // A new indicator starts out passive, that is hidden, so it is made active last, once
        // icon, title and menu are in place.
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        g_object_unref(pixbuf);
        return std::unique_ptr<GtkTray>(std::make_unique<IndicatorTray>(indicator, *menu, *dir));
      }
      // Null when the save worked and the rename failed, hence the test before the message is
      // read.
      if (error) {
        common::log::warn(kTarget, "Cannot write the tray icon", {{"error", error->message}});
        g_error_free(error);
      }
      std::error_code ec;
      fs::remove(partial, ec);
    }
    // Without an icon file the status icon serves instead.
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_tooltip_text(status, model.tooltip.c_str());
  gtk_status_icon_set_title(status, model.tooltip.c_str());
  gtk_status_icon_set_visible(status, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  // The status icon's reference passes to the new object, whose constructor connects the click
  // signals.
  return std::unique_ptr<GtkTray>(std::make_unique<StatusIconTray>(status, *menu, app));
}

}  // namespace app
