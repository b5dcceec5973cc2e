// The GTK menu bar and tray under a display (Xvfb in CI): the widgets carry
// the items of the menu data, the Edit items run the web view's editing
// commands (Copy puts the page's selection on the clipboard and starts no
// task), and the tray's items reach the one handler list.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtk_menu_bar.hpp"
#include "gtk_tray.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {

// Runs the main loop until `done` or the time limit.
template <typename Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit. Time is checked only between passes, so a `done` that itself blocks can run past the
  // limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the pass return at once when nothing is pending. A blocking pass could sleep
    // beyond the deadline, and the 1 ms pause keeps the loop from using a whole core.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::vector<GtkWidget*> children(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Only the list nodes belong to us. The widgets stay owned by their container, so the returned
  // pointers hold only as long as the menu does.
  g_list_free(list);
  return out;
}

std::string label_of(GtkWidget* item) {
  // A separator is a GtkMenuItem too, so it must be recognised before the label is read.
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return label ? label : "";
}

// The accelerator added to `item`, as GTK names it ("<Primary>c").
std::string accel_of(GtkWidget* item) {
  std::string out;
  // The first closure that leads to a key wins, and an item without a shortcut gives "". The list
  // is ours to free, but the closures in it and the key found below belong to GTK.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* l = closures; l && out.empty(); l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    if (!group) continue;
    GtkAccelKey* key = gtk_accel_group_find(
        group, +[](GtkAccelKey*, GClosure* c, gpointer wanted) -> gboolean { return c == wanted; }, closure);
    if (!key) continue;
    gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
    out = name;
    g_free(name);
  }
  g_list_free(closures);
  return out;
}

class GtkMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body is then not run, so no widget is created
    // without a display.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

TEST_F(GtkMenus, TheMenuBarHasFileEditAndHelpAndCopyCopiesTheSelection) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  // We hold our own reference besides the window's, which is why it is dropped separately at the
  // end of the test.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  std::vector<std::string> events;
  auto bar = build_app_menu();
  ASSERT_TRUE(bar);
  auto menubar = build_gtk_menu_bar(*bar, view, accel, [&](const MenuEvent& e) { events.push_back(e.id); });
  ASSERT_TRUE(menubar) << menubar.error().text();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), *menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);

  // One row per item in menu order. `items` runs in step with it: 0 to 3 are File, 4 to 7 Edit and
  // 8 Help, and the activations below rely on these positions.
  std::vector<std::string> rows;
  std::vector<GtkWidget*> items;
  for (GtkWidget* top : children(*menubar)) {
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    ASSERT_NE(sub, nullptr);
    for (GtkWidget* item : children(sub)) {
      EXPECT_TRUE(gtk_widget_get_sensitive(item));
      rows.push_back(label_of(top) + " | " + label_of(item) + " | " + accel_of(item));
      items.push_back(item);
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "File | Install Zendra Service | ",
                      "File | Uninstall Zendra Service | ",
                      "File | Start Zendra Service | ",
                      "File | Stop Zendra Service | ",
                      "Edit | Cu_t | <Primary>x",
                      "Edit | _Copy | <Primary>c",
                      "Edit | _Paste | <Primary>v",
                      "Edit | Select _All | <Primary>a",
                      "Help | Check for Updates... | ",
                  }));
  // Activation emits its signal synchronously, so the ids can be compared without running the main
  // loop. Positions 3 and 8 are Stop Zendra Service and Check for Updates.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[8]));
  EXPECT_EQ(events, (std::vector<std::string>{"stop_service", "check_updates"}));

  bool loaded = false;
  // The unary plus turns the lambda into the plain function pointer that G_CALLBACK casts. The
  // signal also fires for earlier stages of a load, so only the finished stage sets the flag.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<html><body><p id='t'>Hello clipboard</p></body></html>", "about:blank");
  ASSERT_TRUE(pump_until([&] { return loaded; }));
  bool selected = false;
  // The flag says only that the script has ended, not that it worked. That the selection took is
  // shown by the clipboard text further down.
  webkit_web_view_evaluate_javascript(
      view,
      "var r = document.createRange(); r.selectNodeContents(document.getElementById('t'));"
      "var s = window.getSelection(); s.removeAllRanges(); s.addRange(r); s.toString()",
      -1, nullptr, nullptr, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
      &selected);
  ASSERT_TRUE(pump_until([&] { return selected; }));

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known text goes in first, so earlier clipboard content cannot pass for the copy. Clearing
  // `events` drops the two ids from above, so the check after the copy is about Copy alone.
  gtk_clipboard_set_text(clipboard, "before", -1);
  events.clear();
  gtk_menu_item_activate(GTK_MENU_ITEM(items[5]));  // Copy
  std::string copied;
  // The web view copies asynchronously, so the clipboard is polled. `copied` lives outside the
  // lambda so that a failure prints the last text seen.
  ASSERT_TRUE(pump_until([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text ? text : "";
    g_free(text);
    return copied == "Hello clipboard";
  })) << copied;
  EXPECT_TRUE(events.empty());  // Copy starts no task

  // The shortcuts run the same commands: Ctrl+A selects the whole page,
  // Ctrl+C copies it.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<html><body><p>One</p><p>Two</p></body></html>", "about:blank");
  // The flag is still true from the first load. Without this reset the wait would end at once and
  // the shortcuts could act on the old page.
  loaded = false;
  ASSERT_TRUE(pump_until([&] { return loaded; }));
  gtk_clipboard_set_text(clipboard, "before", -1);
  // The lookup goes through the accelerator groups attached to the window, and TRUE means that a
  // closure took the key. Both paragraphs must turn up below, since "One" alone would not prove
  // that everything was selected.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_a, GDK_CONTROL_MASK));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_c, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text ? text : "";
    g_free(text);
    return copied.find("One") != std::string::npos && copied.find("Two") != std::string::npos;
  })) << copied;
  gtk_widget_destroy(window);
  g_object_unref(accel);
}

TEST_F(GtkMenus, TheTrayMenuReachesTheHandlerListAndQuitEndsTheLoop) {
  std::vector<std::string> log;
  DesktopApp app;
  app.mode = ServiceMode::External;
  app.show_main_window = [&] { log.push_back("show"); };
  app.emit_json = [&](std::string_view event, std::string_view json) {
    log.push_back(std::string(event) + " " + std::string(json));
  };
  MenuEventHandlers handlers;
  // Four bytes for each of 32 x 32 pixels, 4096 in all.
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0x80);
  TrayIconImage icon{pixels, 32, 32};
  // Each backend gets a fresh handler list and an empty log, because `create_tray` adds its own
  // handler to the list and the size check expects exactly one.
  for (auto backend : {TrayBackend::StatusIcon, TrayBackend::AppIndicator}) {
    SCOPED_TRACE(static_cast<int>(backend));
    log.clear();
    MenuEventHandlers list;
    bool quit = false;
    auto tray = create_tray(
        app, list, icon, [&] { quit = true; }, backend);
    ASSERT_TRUE(tray) << tray.error().text();
    EXPECT_EQ((*tray)->tooltip(), "Zendra - external mode");
    ASSERT_EQ(list.size(), 1u);  // the tray's handler comes first
    // Added after the tray's handler, so for each activated item the "app" entry follows the
    // tray's own entry in the log.
    list.add([&](const MenuEvent& e) { log.push_back("app " + e.id); });
    std::vector<std::string> rows;
    std::vector<GtkWidget*> items = children((*tray)->menu());
    for (GtkWidget* item : items)
      rows.push_back(label_of(item) + (gtk_widget_get_sensitive(item) ? "" : " (disabled)"));
    EXPECT_EQ(rows,
              (std::vector<std::string>{"Mode: External \U0001F517 (disabled)", "---", "Start Service", "Stop Service",
                                        "Uninstall Service", "---", "Show Window", "---", "Quit"}));
    // Positions count the separators: 0 is the mode line, 3 Stop Service, 6 Show Window and 8
    // Quit.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[6]));
    EXPECT_EQ(log, (std::vector<std::string>{"tray:stop_service_requested null", "app stop_service", "show",
                                             "app show_window"}));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[8]));
    EXPECT_TRUE(quit);
  }
}

TEST_F(GtkMenus, OnlyAReleasedLeftClickOnTheStatusIconShowsTheWindow) {
  std::vector<std::string> log;
  DesktopApp app;
  app.show_main_window = [&] { log.push_back("show"); };
  MenuEventHandlers list;
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0x80);
  auto tray = create_tray(app, list, TrayIconImage{pixels, 32, 32}, {}, TrayBackend::StatusIcon);
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ((*tray)->tooltip(), "Zendra - embedded mode");
  GObject* icon = (*tray)->clickable();
  ASSERT_NE(icon, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  // Builds a button event by hand and emits it straight on the icon, so the tray's handler runs
  // before this returns. The result tells whether the handler claimed the event.
  auto click = [&](GdkEventType type, guint button) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    // Without it the root window would lose one on every click.
    event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gboolean handled = FALSE;
    // GDK delivers single and double presses through the same press signal, so only a release
    // takes the other name.
    g_signal_emit_by_name(icon, type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event", event,
                          &handled);
    gdk_event_free(event);
    // A click may have opened the menu, so it is closed before the next case.
    gtk_menu_popdown(GTK_MENU((*tray)->menu()));
    return handled == TRUE;
  };
  struct Case {
    GdkEventType type;
    guint button;
  };
  // Every press and release of the three buttons but the left release, plus the left double press.
  // All must be claimed, though none may show the window.
  const Case ignored[] = {{GDK_BUTTON_PRESS, 1},   {GDK_2BUTTON_PRESS, 1}, {GDK_BUTTON_PRESS, 3},
                          {GDK_BUTTON_RELEASE, 3}, {GDK_BUTTON_PRESS, 2},  {GDK_BUTTON_RELEASE, 2}};
  for (const auto& c : ignored) EXPECT_TRUE(click(c.type, c.button));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(click(GDK_BUTTON_RELEASE, 1));
  EXPECT_EQ(log, (std::vector<std::string>{"show"}));
}

// A StatusNotifier watcher with a registered host, on its own connection and
// thread, as a panel of the desktop would offer it.
class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Waits until the thread has finished its set-up, whether or not it got the name, so the
    // creator must check `owned()`. The predicate also covers a notification sent before the wait
    // began.
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    // `run()` uses the members until it returns, so the thread has to end before they are
    // destroyed.
    thread_.join();
  }
  // Written before `ready_` is set under the mutex, so its value is final once the constructor
  // returns.
  bool owned() const { return owned_; }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus dispatches calls on a registered object to the context that was the thread's default
    // at registration. Pushing ours first lets this thread answer while the test's thread blocks
    // in its query.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection of its own, so the test's calls really cross the bus.
    GDBusConnection* own = nullptr;
    if (bus) {
      own = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (own) {
      static const char* xml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          nullptr,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
            // The interface has a single property, so the getter need not look at the name it is
            // asked for.
            return g_variant_new_boolean(TRUE);
          },
          nullptr,
          {}};
      // The object is registered before the name is requested, so whoever sees the name can
      // already read the property.
      g_dbus_connection_register_object(own, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                        nullptr);
      // Flag 4 asks the bus not to queue us behind a current owner. Only reply 1, primary owner,
      // sets `owned_`; another reply or a failed call leaves it false.
      GVariant* reply =
          g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;
        g_variant_unref(reply);
      }
      g_dbus_node_info_unref(info);
    }
    {
      std::lock_guard lock(mutex_);
      // Set on the failure paths too, or the constructor would wait forever where there is no bus.
      ready_ = true;
    }
    ready_cv_.notify_all();
    // The loop runs even without a connection, so the destructor ends the thread the same way in
    // both cases.
    g_main_loop_run(loop_);
    if (own) {
      // Closing the connection makes the bus release the name, so the watcher disappears with this
      // object.
      g_dbus_connection_close_sync(own, nullptr, nullptr);
      g_object_unref(own);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
};

TEST_F(GtkMenus, TheIndicatorIsChosenOnlyWhereAStatusNotifierHostIsRegistered) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  // Needs a session bus on which no other watcher runs, such as a private one started for the
  // test.
  EXPECT_FALSE(status_notifier_host_present(1000));
  DesktopApp app;
  MenuEventHandlers list;
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0x40);
  {
    // No backend is passed, so `create_tray` chooses by itself. The block destroys this tray
    // before the watcher appears.
    auto tray = create_tray(app, list, TrayIconImage{pixels, 32, 32});
    ASSERT_TRUE(tray) << tray.error().text();
    EXPECT_EQ((*tray)->backend(), TrayBackend::StatusIcon);
  }
  FakeWatcher watcher;
  // Without the name the checks below would fail for a reason that has nothing to do with the
  // tray.
  ASSERT_TRUE(watcher.owned());
  EXPECT_TRUE(status_notifier_host_present(1000));
  auto tray = create_tray(app, list, TrayIconImage{pixels, 32, 32});
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ((*tray)->backend(), TrayBackend::AppIndicator);
  // A broken icon is the one thing that fails the tray.
  auto broken = create_tray(app, list, TrayIconImage{std::span<const std::uint8_t>(pixels).first(10), 32, 32});
  // Ten bytes cannot hold the 4096 that a 32 x 32 image needs, so the result carries an error
  // instead of a tray.
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  // A fresh home for GTK's and WebKit's files.
  platform::testing::TempDir home;
  // The variables are set before the tests start GTK, because GLib reads these folders once and
  // keeps the answer. `home` is declared first and outlives the test run.
  setenv("HOME", home.path().c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    std::filesystem::path sub = home.path() / v;
    std::filesystem::create_directories(sub);
    // The runtime folder must be accessible to its owner only, and the other folders simply get
    // the same mode.
    std::filesystem::permissions(sub, std::filesystem::perms(0700));
    setenv(v, sub.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
