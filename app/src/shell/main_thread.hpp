// Hops to the GTK main thread.
//
// Everything that touches GTK or WebKit runs on the main thread, which owns
// the default GLib main context. `run_on_main` queues `work` there (or runs
// it at once when called on the main thread while the loop is idle
// between events: `g_main_context_invoke` semantics) and returns without
// waiting. Results travel back by whatever `work` completes (a callback that
// posts to the awaiting task's executor).
//
// `show_native_dialog` is the window side of `AppHandle::show_message_dialog`:
// a `GtkMessageDialog` without an owner window, shown without a nested main
// loop (never `gtk_dialog_run`), whose response calls `answered` once.
// `build_native_dialog` makes that dialog without showing it: title, text,
// buttons and an icon for its kind (`dialog_icon_name`).
//
// Thread-safety: `run_on_main` from any thread; `show_native_dialog` only on
// the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/hosting/app_handle.hpp"

namespace app::shell {

void run_on_main(std::function<void()> work);

void show_native_dialog(const MessageDialog& dialog, std::function<void(bool)> answered);

// Returned as a floating toplevel the caller shows or destroys.
GtkWidget* build_native_dialog(const MessageDialog& dialog);
const char* dialog_icon_name(DialogKind kind);

// The answer a dialog response stands for: OK and Yes are true; No, a closed
// dialog and anything else false.
bool dialog_answer(int gtk_response);

}  // namespace app::shell
