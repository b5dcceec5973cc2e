#include "application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/commands/launch.hpp"
#include "app/commands/state_store.hpp"
#include "app/hosting/service_mode.hpp"
#include "app/updater/updater.hpp"
#include "common/log.hpp"
#include "context/access.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "main_thread.hpp"
#include "platform/resource_limits.hpp"
#include "process_control.hpp"
#include "shell_services.hpp"
#include "shutdown.hpp"
#include "single_instance.hpp"
#include "window.hpp"
#include "zendra/runtime.hpp"

namespace app::shell {
namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr int kStartupFailure = 101;
static_assert(context::kAssetOrigin == kAppOrigin, "the bridge answers the origin the assets are served on");

[[noreturn]] void fail_startup(const std::string& text) {
  common::log::flush();
  std::fprintf(stderr, "%s\n", text.c_str());
  exit_process(kStartupFailure);
}

// Everything the event loop's callbacks reach; lives until the process ends.
struct Shell {
  context::AppContext context;
  std::unique_ptr<zendra::runtime::Runtime> runtime;
  std::shared_ptr<StateStore> state = std::make_shared<StateStore>();
  std::unique_ptr<MainWindow> window;
  std::shared_ptr<AppHandle> app;
  std::optional<SingleInstanceGuard> guard;
  CommandContext commands;
  int signal_fd = -1;
};

Shell* g_shell = nullptr;

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

void on_second_instance() {
  // The second launch's command line and working directory are not used.
  if (!g_shell->window || g_shell->window->label() != context::kMainWindowLabel) return;
  common::log::info(kTarget, "Another launch was handed over; presenting the main window");
  g_shell->window->present();
}

// How long the guard's watch pauses after it could not accept a waiting
// launch (no descriptor or memory to spare).
constexpr guint kGuardRetryMs = 250;

gboolean on_guard_readable(gint, GIOCondition, gpointer);

void watch_guard() { g_unix_fd_add(g_shell->guard->fd(), G_IO_IN, on_guard_readable, nullptr); }

gboolean resume_guard_watch(gpointer) {
  watch_guard();
  return G_SOURCE_REMOVE;
}

gboolean on_guard_readable(gint, GIOCondition, gpointer) {
  if (g_shell->guard->accept_pending(on_second_instance).could_not_accept == 0) return G_SOURCE_CONTINUE;
  // The launch stays queued, so the socket stays readable and the watch,
  // which is level-triggered, would run again at once, starving the window's
  // redraws. It pauses instead and is added again when the timeout fires.
  g_timeout_add(kGuardRetryMs, resume_guard_watch, nullptr);
  return G_SOURCE_REMOVE;
}

void handle_close_request() {
  zendra::runtime::spawn(g_shell->runtime->executor(), "confirm_exit", confirm_exit(g_shell->app));
}

// One bridge request: plug-in commands against the context's access rule,
// every other name to the application's dispatcher.
void invoke_command(std::string window_label, BridgeMessage message, std::function<void(std::string)> respond) {
  try {
    if (route_of(message.command) == CommandRoute::Plugin) {
      auto access = context::check_command_access(window_label, message.command);
      if (!access.allowed) {
        respond(error_envelope(access.error));
        return;
      }
      if (message.command == kRestartCommand) {
        common::Error failure = restart_process();
        respond(error_envelope(failure.text()));
        return;
      }
      respond(error_envelope(unknown_command_error(message.command)));
      return;
    }
    std::string command = message.command;
    auto unanswered = respond;
    CommandRequest request{command, std::move(message.args), std::move(window_label),
                           [respond = std::move(respond)](CommandReply reply) {
                             respond(reply ? success_envelope(*reply) : error_envelope(reply.error().text()));
                           }};
    if (!dispatch_command(g_shell->commands, std::move(request)))
      unanswered(error_envelope(unknown_command_error(command)));
  } catch (const std::exception& error) {
    // A broken invariant on the main thread ends the process.
    fail_startup(std::string("The application failed while handling a command: ") + error.what());
  }
}

ServedResponse serve(std::string_view path) {
  context::ServedAsset asset = context::serve_asset(g_shell->context.asset_table(), path);
  ServedResponse response;
  response.status = asset.status;
  response.mime_type = std::string(asset.mime_type.empty() ? "text/plain" : asset.mime_type);
  response.body.assign(asset.body.begin(), asset.body.end());
  return response;
}

void quit_application() {
  run_on_main([]() { gtk_main_quit(); });
}

void setup_application() {
  Shell& shell = *g_shell;
  // The service mode is decided before anything that reads it can run; the
  // main thread waits here, inside the runtime whose sockets the probe uses.
  ServiceMode mode = shell.runtime->block_on(detect_service_mode());
  shell.state->manage(mode);
  auto executor = shell.runtime->executor();
  zendra::runtime::spawn(executor, "start_broker_on_launch", start_broker_on_launch(shell.app, mode, shell.state));
  zendra::runtime::spawn(executor, "listen_for_shutdown_signals", listen_for_shutdown_signals(shell.signal_fd));

  ShellServices services;
  services.window = shell.window->window();
  services.web_view = shell.window->web_view();
  services.layout = shell.window->layout();
  services.context = &shell.context;
  services.app = shell.app;
  services.emit_json = shell.window->emitter();
  services.state = shell.state;
  services.executor = executor;
  services.mode = mode;
  services.present_window = []() { run_on_main([]() { g_shell->window->present(); }); };
  services.quit = quit_application;
  services.restart = []() {
    common::Error failure = restart_process();
    common::log::error(kTarget, failure.text());
  };
  auto extras = install_window_extras(services);
  if (!extras) fail_startup("Failed to set up the application: " + extras.error().text());
}

gboolean run_setup_once(gpointer) {
  try {
    setup_application();
  } catch (const std::exception& error) {
    fail_startup(std::string("Failed to set up the application: ") + error.what());
  }
  return G_SOURCE_REMOVE;
}

WindowOptions window_options(const context::AppContext& context, bool automation) {
  WindowOptions options;
  const context::WindowConfig* config = context.window(context::kMainWindowLabel);
  if (config) {
    options.label = config->label;
    options.title = config->title;
    options.width = static_cast<int>(config->inner_size.width);
    options.height = static_cast<int>(config->inner_size.height);
    if (config->min_inner_size) {
      options.min_width = static_cast<int>(config->min_inner_size->width);
      options.min_height = static_cast<int>(config->min_inner_size->height);
    }
    options.resizable = config->resizable;
  }
  options.start_url = std::string(context::kStartUrl);
#ifdef ZENDRA_DESKTOP_DEV_RUN
  // A development run shows the development server's page and answers it.
  options.start_url = context.config.build.dev_url.text;
  options.policy.dev_origin = context.config.build.dev_url.origin();
#endif
  options.automation = automation;
#ifndef NDEBUG
  options.developer_extras = true;
#endif
  options.product_name = context.config.product_name;
  options.version = context.config.version;
  return options;
}

}  // namespace

void run_application(int argc, char** argv) {
  remember_command_line(argc, argv);
  // Before anything runs the broker: an update that was cut short leaves
  // zendra-desktop and zendra of one release again.
  recover_interrupted_update();
  bool automation = has_flag(argc, argv, "--automation");
  if (!automation) {
    // These would make WebKit open an inspection server on a local port,
    // through which any local process could drive the window and every
    // command. Only a session started for automation may be driven.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: the embedded broker's MLLP intake sizes its
  // connection cap from the soft limit.
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    common::log::warn(kTarget, "Could not raise the open file limit", {{"error", raised.error().text()}});
  }

  auto* shell = new Shell();  // lives until the process ends
  g_shell = shell;
  auto signals = install_shutdown_signals();
  if (signals) {
    shell->signal_fd = *signals;
  } else {
    // The application runs on without the signal road (the listener reports it).
    std::fprintf(stderr, "%s\n", signals.error().text().c_str());
  }

  auto built = context::build_context_on_thread();
  if (!built) fail_startup("Failed to start the application: " + built.error().text());
  shell->context = std::move(*built);

  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  auto claim =
      claim_single_instance(instance_address(shell->context.config.identifier), remembered_command_line(), cwd);
  if (!claim) fail_startup("Failed to run the application: single-instance guard: " + claim.error().text());
  if (std::holds_alternative<HandedOver>(*claim)) {
    common::log::info(kTarget, "Handed this launch over to the running instance");
    exit_process(0);
  }
  shell->guard.emplace(std::move(std::get<SingleInstanceGuard>(*claim)));

  if (!gtk_init_check(&argc, &argv)) {
    fail_startup("Failed to run the application: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  shell->runtime = std::make_unique<zendra::runtime::Runtime>();
  shell->window = MainWindow::create(window_options(shell->context, automation),
                                     WindowHooks{serve, invoke_command, handle_close_request});
  shell->app = std::make_shared<WindowAppHandle>(shell->window->emitter());
  shell->commands.executor = shell->runtime->executor();
  shell->commands.state = shell->state;
  shell->commands.app = shell->app;
  shell->commands.settings = std::make_shared<CommandSettings>();

  watch_guard();
  shell->window->show();
  shell->window->load_start_page();
  g_idle_add_full(G_PRIORITY_HIGH, run_setup_once, nullptr, nullptr);
  gtk_main();
  // Only the tray's Quit ends the loop: the application ends without the
  // confirmation and without tearing down running tasks.
  exit_process(0);
}

}  // namespace app::shell
