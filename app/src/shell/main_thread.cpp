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

void show_native_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (dialog.kind) {
    case DialogKind::Info: type = GTK_MESSAGE_INFO; break;
    case DialogKind::Warning: type = GTK_MESSAGE_WARNING; break;
    case DialogKind::Error: type = GTK_MESSAGE_ERROR; break;
  }
  GtkButtonsType buttons = dialog.buttons == DialogButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  // A dialog without an owner would otherwise open behind the main window.
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  auto* pending = new PendingAnswer{std::move(answered)};
  g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace app::shell
