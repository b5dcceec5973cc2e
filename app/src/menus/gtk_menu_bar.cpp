/*
 * Turns a tree of menu items into GTK widgets. Both public builders pack their arguments into one
 * Context and walk the tree through make_item and make_menu, which call each other for nested
 * submenus. The Context lives only during the build, so each activation handler keeps its own
 * copies of what it needs, in an Action tied to its item. A failure at any depth destroys the
 * partly built menus on its way up and reaches the caller as the original error.
 */
#include "gtk_menu_bar.hpp"

#include <memory>
#include <string>

namespace app {
namespace {

// What an item does when it is activated; owned by the item's widget.
struct Action {
  std::function<void()> run;
};

// An empty function is skipped, since calling one would throw std::bad_function_call into GTK's C
// code.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<Action*>(data);
  if (action->run) action->run();
}

// Call this once per item: a second call would replace the data under the same key and free the
// Action that the first handler still points to.
void attach(GtkWidget* item, std::function<void()> run) {
  auto* action = new Action{std::move(run)};
  g_object_set_data_full(G_OBJECT(item), "zendra-action", action, [](gpointer p) { delete static_cast<Action*>(p); });
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), action);
}

struct Accelerator {
  guint key;
  GdkModifierType mods;
};

// A key of 0 means no shortcut, which make_item tests before it registers one.
Accelerator standard_accelerator(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Cut: return {GDK_KEY_x, GDK_CONTROL_MASK};
    case PredefinedItem::Copy: return {GDK_KEY_c, GDK_CONTROL_MASK};
    case PredefinedItem::Paste: return {GDK_KEY_v, GDK_CONTROL_MASK};
    case PredefinedItem::SelectAll: return {GDK_KEY_a, GDK_CONTROL_MASK};
    case PredefinedItem::Quit: return {GDK_KEY_q, GDK_CONTROL_MASK};
    case PredefinedItem::None: break;
  }
  return {0, GdkModifierType(0)};
}

// A popup menu that closes over the web view leaves the page's pixels
// below it unpainted where WebKit composites the page itself (an X server
// without a compositing manager): the view is asked to draw again.
void repaint_when_hidden(GtkWidget* menu, WebKitWebView* view) {
  // Connecting with the view as the object drops the handler when the view is finalized, so a menu
  // that outlives it never draws on a dangling pointer.
  g_signal_connect_object(menu, "hide",
                          G_CALLBACK(+[](GtkWidget*, gpointer view) { gtk_widget_queue_draw(GTK_WIDGET(view)); }), view,
                          GConnectFlags(0));
}

// A null view or accel_group and an empty callback are all valid; the step that would use them is
// left out.
struct Context {
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  MenuEventSink on_event;
  std::function<void()> on_quit;
};

common::Result<GtkWidget*> make_item(const MenuItem& item, const Context& ctx);

common::Result<GtkWidget*> make_menu(const std::vector<MenuItem>& items, const Context& ctx) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return common::unexpected(common::Error{"cannot create a menu"});
  if (ctx.accel_group) gtk_menu_set_accel_group(GTK_MENU(menu), ctx.accel_group);
  for (const auto& child : items) {
    auto widget = make_item(child, ctx);
    if (!widget) {
      // Destroying the menu also destroys the children appended so far.
      gtk_widget_destroy(menu);
      return widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), *widget);
  }
  return menu;
}

common::Result<GtkWidget*> make_item(const MenuItem& item, const Context& ctx) {
  switch (item.kind) {
    case MenuItemKind::Separator: return gtk_separator_menu_item_new();
    case MenuItemKind::Submenu: {
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(item.text.c_str());
      auto menu = make_menu(item.items, ctx);
      if (!menu) {
        gtk_widget_destroy(widget);
        return menu;
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), *menu);
      gtk_widget_set_sensitive(widget, item.enabled);
      if (ctx.view) repaint_when_hidden(*menu, ctx.view);
      return widget;
    }
    case MenuItemKind::Plain: {
      // No mnemonic here, so an underscore in the text is shown as it is; in the submenu and
      // predefined labels it marks the access key.
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_name(widget, item.id.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      attach(widget, [sink = ctx.on_event, id = item.id] {
        if (sink) sink(MenuEvent{id});
      });
      return widget;
    }
    case MenuItemKind::Predefined: {
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(item.text.c_str());
      auto accel = standard_accelerator(item.predefined);
      if (item.predefined == PredefinedItem::Quit) {
        attach(widget, [quit = ctx.on_quit] {
          if (quit) quit();
        });
        return widget;
      }
      // Quit has already returned above, so of the listed values only None gets a null command and
      // ends in the error.
      const char* command = editing_command(item.predefined);
      if (!command) {
        gtk_widget_destroy(widget);
        return common::unexpected(common::Error{"unknown predefined menu item"});
      }
      if (ctx.accel_group && accel.key)
        gtk_widget_add_accelerator(widget, "activate", ctx.accel_group, accel.key, accel.mods, GTK_ACCEL_VISIBLE);
      WebKitWebView* view = ctx.view;
      // The view is captured as a plain pointer without a reference, so it must outlive any
      // activation of the item.
      attach(widget, [view, command] {
        if (view) webkit_web_view_execute_editing_command(view, command);
      });
      return widget;
    }
  }
  return common::unexpected(common::Error{"unknown menu item kind"});
}

}  // namespace

const char* editing_command(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

common::Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& bar, WebKitWebView* view, GtkAccelGroup* accel_group,
                                              MenuEventSink on_event) {
  // The bar has no quit callback, so activating a predefined Quit item in it does nothing.
  Context ctx{view, accel_group, std::move(on_event), {}};
  GtkWidget* menubar = gtk_menu_bar_new();
  if (!menubar) return common::unexpected(common::Error{"cannot create the menu bar"});
  for (const auto& menu : bar.menus) {
    auto widget = make_item(menu, ctx);
    if (!widget) {
      gtk_widget_destroy(menubar);
      return widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), *widget);
  }
  return menubar;
}

common::Result<GtkWidget*> build_gtk_menu(const std::vector<MenuItem>& items, MenuEventSink on_event,
                                          std::function<void()> on_quit) {
  // Without a view or an accelerator group, editing items are still built but have no shortcut and
  // no effect.
  Context ctx{nullptr, nullptr, std::move(on_event), std::move(on_quit)};
  return make_menu(items, ctx);
}

}  // namespace app
