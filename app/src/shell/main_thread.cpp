#include "main_thread.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace app::shell {
namespace {

gboolean run_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct PendingAnswer {
  std::function<void(bool)> answered;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  // Disconnect first: destroying the dialog must not answer a second time.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->answered(dialog_answer(response));
}

}  // namespace

void run_on_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                             free_work);
}

bool dialog_answer(int gtk_response) { return gtk_response == GTK_RESPONSE_OK || gtk_response == GTK_RESPONSE_YES; }

const char* dialog_icon_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info: return "dialog-information-symbolic";
    case DialogKind::Warning: return "dialog-warning-symbolic";
    case DialogKind::Error: return "dialog-error-symbolic";
  }
  return "dialog-information-symbolic";
}

GtkWidget* build_native_dialog(const MessageDialog& dialog) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (dialog.kind) {
    case DialogKind::Info: type = GTK_MESSAGE_INFO; break;
    case DialogKind::Warning: type = GTK_MESSAGE_WARNING; break;
    case DialogKind::Error: type = GTK_MESSAGE_ERROR; break;
  }
  GtkButtonsType buttons = dialog.buttons == DialogButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  // GTK 3 message dialogs no longer draw an icon for their type; the kind is
  // shown by an image of our own beside the text. The theme here carries the
  // symbolic forms.
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
  GtkWidget* row = text ? gtk_widget_get_parent(text) : nullptr;
  if (row && GTK_IS_BOX(row)) {
    GtkWidget* image = gtk_image_new_from_icon_name(dialog_icon_name(dialog.kind), GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
  }
  return widget;
}

void show_native_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
  GtkWidget* widget = build_native_dialog(dialog);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  // A dialog without an owner would otherwise open behind the main window.
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  auto* pending = new PendingAnswer{std::move(answered)};
  g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace app::shell
