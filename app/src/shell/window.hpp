// The main window: a GTK window holding the WebKit web view of the UI.
//
// `MainWindow` owns the window labelled "main", its web view, the web
// context with the `zendra://` scheme, the command bridge and the
// navigation rule. It knows nothing of the commands or the assets: the
// application hands it `WindowHooks`, so this file is only GTK and WebKit.
//
// - Layout: a vertical box with the web view filling it; the window menu is
//   added to the top of that box (`layout()`).
// - Scheme: `zendra://localhost/...` is answered by `hooks.serve`; the scheme
//   is registered secure and CORS-enabled, so the page's requests to the
//   broker's API carry `Origin: zendra://localhost`. Other hosts get 404.
// - Bridge: requests from the page reach `hooks.invoke` only when the web
//   view's main frame shows an origin the `BridgePolicy` allows; the bridge
//   script is injected into that frame only. Every navigation, in the main
//   frame or a subframe, to another origin is refused, and new windows are
//   never opened, so no other page can reach a command.
// - Automation: with `automation` set, WebKit automation is allowed and the
//   automation session is given this window's web view. Without it the
//   environment variables that make WebKit open an inspector server are
//   removed before the web context exists (see application.cpp).
// - Close: a close request keeps the window open and calls
//   `hooks.close_requested`.
// - Events: `emit_json` dispatches a DOM `CustomEvent` on the page
//   only while the page is one the window's `BridgePolicy` allows (the
//   development server's origin included, in a development build).
//   `emitter()` is the one way there from other threads: every event of the
//   application handle, the tray and the updater goes through it.
// - Web process: when WebKit's web process ends, the page is reloaded up
//   to three times within 60 s (`CrashReloadLimit`); after that an error
//   dialog names the cause and the window stays open without its page.
//
// Thread-safety: every member on the main thread only, after gtk_init,
// except the emitter that `emitter()` returns and `WindowAppHandle`, which
// any thread may call. The window lives until the process ends.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/hosting/app_handle.hpp"
#include "bridge.hpp"
#include "crash_reload.hpp"

namespace app::shell {

struct WindowOptions {
  std::string label = "main";
  std::string title = "Zendra";
  int width = 1200;
  int height = 800;
  int min_width = 1000;
  int min_height = 700;
  bool resizable = true;
  // The address opened at start: the root of our own origin, or the
  // development server in a development build.
  std::string start_url = "zendra://localhost/";
  BridgePolicy policy;
  bool automation = false;
  bool developer_extras = false;
  std::string product_name = "Zendra";
  std::string version = "0.1.0";
};

struct ServedResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
};

// Answers one bridge request; `respond` is called exactly once, from any
// thread, with the reply envelope text (see bridge.hpp).
using BridgeInvoke = std::function<void(std::string window_label, BridgeMessage message,
                                        std::function<void(std::string envelope)> respond)>;

// Sends `event` with `json` (a complete JSON text from this program, such
// as "null" or an object) as its detail; callable from any thread.
using JsonEmitter = std::function<void(std::string_view event, std::string_view json)>;

struct WindowHooks {
  // The response for a request path of our origin (never fails: the serving
  // rule falls back to the start page).
  std::function<ServedResponse(std::string_view path)> serve;
  BridgeInvoke invoke;
  std::function<void()> close_requested;
};

class MainWindow {
 public:
  static std::unique_ptr<MainWindow> create(WindowOptions options, WindowHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return options_.label; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // The vertical box that holds the web view; menus go at its top.
  GtkBox* layout() const { return layout_; }

  void load_start_page();
  void show();
  // Show, give focus, restore from the minimised state: three requests,
  // each made whatever the others did.
  void present();
  // Dispatches a DOM CustomEvent with `json` as its detail on the page when
  // the window's policy allows the page.
  void emit_json(std::string_view event, std::string_view json);
  // `emit_json` from any thread: each call hops to the main thread.
  JsonEmitter emitter();

 private:
  MainWindow(WindowOptions options, WindowHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}
  void build();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  WindowOptions options_;
  WindowHooks hooks_;
  CrashReloadLimit reloads_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkBox* layout_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The application handle over the window: events go through the window's
// emitter, dialogs are the shell's native dialogs; every call hops to the
// main thread and returns at once.
class WindowAppHandle final : public AppHandle {
 public:
  explicit WindowAppHandle(JsonEmitter emit_json) : emit_json_(std::move(emit_json)) {}
  void emit(std::string_view event, std::string_view payload) override;
  void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) override;

 private:
  JsonEmitter emit_json_;
};

}  // namespace app::shell
