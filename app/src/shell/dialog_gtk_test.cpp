// The native dialogs under a display (Xvfb in CI): each kind carries its own
// icon beside the text, and the title, text and buttons are the dialog's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main_thread.hpp"

namespace app::shell {
namespace {

// Lists the widget before its children, depth first, so the results keep the order in which
// containers return their children. A widget that is no container ends the recursion.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* list = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = list; l; l = l->next) collect(GTK_WIDGET(l->data), out);
  // The list is ours to free, but the widgets in it still belong to the container.
  g_list_free(list);
}

std::vector<std::string> icon_names(GtkWidget* dialog) {
  std::vector<GtkWidget*> all;
  collect(dialog, all);
  std::vector<std::string> names;
  for (GtkWidget* w : all) {
    if (!GTK_IS_IMAGE(w) || !gtk_widget_get_visible(w)) continue;
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(w), &name, nullptr);
    // An image that was not set from an icon name leaves `name` null and is left out.
    if (name) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<GtkWidget*> all;
  collect(dialog, all);
  std::vector<std::string> labels;
  for (GtkWidget* w : all)
    if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(w)));
  return labels;
}

TEST(NativeDialog, EachKindShowsItsIconBesideTheText) {
  struct Case {
    DialogKind kind;
    DialogButtons buttons;
    const char* icon;
    std::vector<std::string> labels;
  };
  // The underscore in a label marks the keyboard mnemonic and is part of what
  // `gtk_button_get_label` returns.
  const Case cases[] = {
      {DialogKind::Info, DialogButtons::Ok, "dialog-information-symbolic", {"_OK"}},
      {DialogKind::Warning, DialogButtons::YesNo, "dialog-warning-symbolic", {"_No", "_Yes"}},
      {DialogKind::Error, DialogButtons::Ok, "dialog-error-symbolic", {"_OK"}},
  };
  for (const Case& c : cases) {
    MessageDialog dialog;
    dialog.title = "Confirm Exit";
    dialog.message = "Are you sure?";
    dialog.kind = c.kind;
    dialog.buttons = c.buttons;
    GtkWidget* widget = build_native_dialog(dialog);
    // Showing comes before the checks because both helpers skip widgets whose visible flag is not
    // set.
    gtk_widget_show_all(widget);
    EXPECT_EQ(icon_names(widget), std::vector<std::string>{c.icon}) << c.icon;
    EXPECT_EQ(button_labels(widget), c.labels) << c.icon;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(widget)), "Confirm Exit");
    // The icon is drawn from the installed theme, not a missing-image stand-in.
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon)) << c.icon;
    // GTK keeps its own reference to a top-level window, so each dialog stays until it is
    // destroyed explicitly.
    gtk_widget_destroy(widget);
  }
}

}  // namespace
}  // namespace app::shell

int main(int argc, char** argv) {
  // Widgets need a display, so a missing one ends the run with code 1 before any test starts.
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
