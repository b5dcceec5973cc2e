/*
 * Builds the GTK window around one WebKit view and ties the page to the native side.
 * MainWindow::create runs build(), which wires the scheme handler, bridge and policy callbacks
 * before load_start_page can load anything. Requests for the application's scheme are answered by
 * hooks_.serve; bridge messages are checked, parsed and passed to hooks_.invoke, whose envelope
 * travels back through PendingReply. Events go the other way, as scripts evaluated in the page.
 * GTK and WebKit objects belong to the main thread, so work that may start elsewhere goes through
 * run_on_main. The signal callbacks get the MainWindow itself as their data pointer.
 */
#include "window.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.hpp"
#include "main_thread.hpp"

namespace app::shell {
namespace {

constexpr std::string_view kTarget = "app_lib::window";
constexpr std::string_view kCrashDialogTitle = "Zendra Window Error";

// WebKit getters may return null, for example for the URI of a view that has loaded nothing, and a
// std::string must not be built from null; null becomes an empty string here.
std::string as_text(const char* text) { return text ? std::string(text) : std::string(); }

// Holds the page's pending reply until the answer comes back from whichever
// thread the command ended on.
struct PendingReply {
  // Takes its own reference on both objects, because the signal handler only borrows them and the
  // answer may come long after it has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would drop the same two references a second time; sharing goes through a shared_ptr
  // instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Must run on the main thread. The text is passed as a C string, so it ends at the first NUL
  // byte.
  void answer(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  // The last owner may be a runtime thread (the command's responder); WebKit
  // objects are released on the main thread only.
  ~PendingReply() {
    // Captures copies of the two pointers rather than `this`: when the release is queued, this
    // object is already gone by the time it runs.
    auto release = [reply = reply, context = context]() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // True only while the calling thread holds the default main context, as it does inside
    // callbacks of the main loop; any other caller hands the release over.
    if (g_main_context_is_owner(g_main_context_default())) {
      release();
    } else {
      run_on_main(release);
    }
  }
};

}  // namespace

// The object is on the heap before build() runs, since build() registers its address with several
// signals; the address must not change afterwards.
std::unique_ptr<MainWindow> MainWindow::create(WindowOptions options, WindowHooks hooks) {
  std::unique_ptr<MainWindow> window(new MainWindow(std::move(options), std::move(hooks)));
  window->build();
  return window;
}

// Destroying the toplevel also takes down the layout and the view inside it, so neither is
// released separately. The content manager and the context, which the view was created with, go
// after it; these two unrefs give back the references that build() received on creating them.
MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void MainWindow::build() {
  context_ = webkit_web_context_new();
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  // The temporary std::string supplies the terminating NUL that a string_view does not promise,
  // and lives until the call returns.
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure makes WebKit treat the scheme like https, for instance for features limited to secure
  // contexts; CORS-enabled lets cross-origin requests to it take part in CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(kBridgeHandlerName).c_str(), nullptr);
  // The detail after "::" limits the handler to messages posted under the bridge's name. No view
  // exists yet, so no message can arrive between the registration above and the connection below.
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  // The bridge script goes only into the top frame of an allowed origin.
  // WebKit's patterns name no port; the development server's port is held
  // by the navigation rule and the handler's own origin check instead.
  std::vector<std::string> patterns{std::string(kAppOrigin) + "/*"};
  if (!options_.policy.dev_origin.empty()) {
    std::string origin = options_.policy.dev_origin;
    auto port = origin.rfind(':');
    if (port != std::string::npos && port > origin.find("://") + 2) origin.resize(port);
    patterns.push_back(origin + "/*");
  }
  // Borrows the character data of `patterns`, which must therefore not change until the script is
  // created; WebKit finds the end of the list by the null pointer.
  std::vector<const char*> allow;
  for (const auto& pattern : patterns) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  std::string script_text(kBridgeScript);
  // Injection at document start puts the bridge in place before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  // The context, the content manager and the automation flag can be set only at construction. The
  // new view has a floating reference, which the box takes over when the view is packed below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_extras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_widget_set_name(GTK_WIDGET(window_), options_.label.c_str());
  gtk_window_set_role(window_, options_.label.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_window_set_resizable(window_, options_.resizable ? TRUE : FALSE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  GdkGeometry geometry{};
  geometry.min_width = options_.min_width;
  geometry.min_height = options_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);

  layout_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // The window manager honours the hints; the size request also holds where
  // there is none (a bare X server), since GTK never allocates less.
  gtk_widget_set_size_request(GTK_WIDGET(layout_), options_.min_width, options_.min_height);
  // Expand and fill give the view all the height that other children of the box leave over.
  gtk_box_pack_end(layout_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(layout_));
}

void MainWindow::load_start_page() { webkit_web_view_load_uri(view_, options_.start_url.c_str()); }

// Shows the children as well, which present() does not, so this has to come first for the view to
// appear. The focus then sends key presses to the page.
void MainWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Brings back a window that is hidden, behind others or minimised; the three calls cover these
// cases in turn.
void MainWindow::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  gtk_window_deiconify(window_);
}

// Main thread only. An event is dropped, not kept for later, while the view has no URI or shows a
// page the policy does not allow, so no foreign page receives it. Without a callback, a failure of
// the script goes unnoticed here.
void MainWindow::emit_json(std::string_view event, std::string_view json) {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !options_.policy.allows(uri)) return;
  std::string script = json_event_script(event, json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

JsonEmitter MainWindow::emitter() {
  // The window lives until the process ends, so the pointer stays good.
  return [this](std::string_view event, std::string_view json) {
    // Copies both views into strings, since the caller's buffers may be gone when the main loop
    // runs this.
    run_on_main([this, event = std::string(event), json = std::string(json)]() { emit_json(event, json); });
  };
}

// The payload is plain text and is encoded as a JSON string first, because the emitter expects
// finished JSON.
void WindowAppHandle::emit(std::string_view event, std::string_view payload) {
  emit_json_(event, json_string(payload));
}

void WindowAppHandle::show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
  run_on_main([dialog, answered = std::move(answered)]() mutable { show_native_dialog(dialog, std::move(answered)); });
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  std::string uri = as_text(webkit_uri_scheme_request_get_uri(request));
  auto origin = origin_of(uri);
  // The scheme alone is not enough: a URI with the same scheme but another host has a different
  // origin and ends as "not found" without reaching the serve hook.
  if (!origin || *origin != kAppOrigin) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  ServedResponse served = self->hooks_.serve(as_text(webkit_uri_scheme_request_get_path(request)));
  // Copies the body, so the stream stays valid after `served` goes out of scope, when WebKit may
  // still be reading.
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served.mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs on the main thread. Returning TRUE tells WebKit that the reply is handled, now or later, so
// each early exit answers with an error envelope first; otherwise the page's promise would be left
// waiting.
gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Shared, because the responder given to the invoke hook and the task queued for the main thread
  // both need it; the last one to let go releases the WebKit references.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Judges the sender by the address the view itself reports, not by anything the message claims.
  std::string page = as_text(webkit_web_view_get_uri(self->view_));
  if (!self->options_.policy.allows(page)) {
    common::log::warn(kTarget, "Refused a bridge request from a foreign page", {{"uri", page}});
    pending->answer(error_envelope("Commands are only available to the application's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->answer(error_envelope("Malformed bridge request: expected a JSON text"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_bridge_message(text ? text : "");
  g_free(text);
  if (!message) {
    pending->answer(error_envelope(message.error().text()));
    return TRUE;
  }
  // The responder may be called on any thread, so it only moves the envelope to the main thread
  // and answers there.
  self->hooks_.invoke(self->options_.label, std::move(*message), [pending](std::string envelope) {
    run_on_main([pending, envelope = std::move(envelope)]() { pending->answer(envelope); });
  });
  return TRUE;
}

// FALSE leaves the decision to WebKit's default handling, TRUE means it was settled here. Requests
// for a new window are ignored whatever their address, and decisions about responses are left to
// WebKit.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = as_text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // about:blank is the empty document every frame starts with; it carries
  // its parent's origin, so it is not a way out.
  if (uri == "about:blank" || self->options_.policy.allows(uri)) return FALSE;
  common::log::warn(kTarget, "Refused a navigation away from the application", {{"uri", uri}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The hook may be unset; a close request then does nothing, since the TRUE below keeps GTK from
  // destroying the window.
  if (self->hooks_.close_requested) self->hooks_.close_requested();
  return TRUE;  // the window stays open; the confirmation decides
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that do not parse keep their zero: "2.1" gives 2, 1, 0, and "1.4.2-beta" gives 1, 4, 2.
  std::sscanf(self->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
  common::log::info(kTarget, "Automation session started");
}

// WebKit expects a view created as controlled by automation, which build() arranges under the same
// option that allows sessions.
WebKitWebView* MainWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The application has one window; a session drives that one.
  return static_cast<MainWindow*>(data)->view_;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Crashed is the fallback: a reason other than the two tested below is reported as a crash. The
  // value is used only for the dialog text.
  WebProcessEnd cause = WebProcessEnd::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) cause = WebProcessEnd::ExceededMemoryLimit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) cause = WebProcessEnd::TerminatedByApi;
  // `reloads_` decides whether another reload is allowed; a refusal breaks the loop of a page that
  // ends its process each time it loads, and the user gets the dialog instead.
  if (self->reloads_.allow_reload()) {
    common::log::error(kTarget, "The web content process ended; reloading the page",
                       {{"reason", static_cast<int>(reason)}});
    webkit_web_view_reload(view);
    return;
  }
  common::log::error(kTarget, "The web content process ended again; the page is not reloaded",
                     {{"reason", static_cast<int>(reason)}});
  MessageDialog dialog;
  dialog.title = std::string(kCrashDialogTitle);
  dialog.message = crash_dialog_text(cause);
  dialog.kind = DialogKind::Error;
  show_native_dialog(dialog, [](bool) {});
}

}  // namespace app::shell
