#include "app/menus/service_menu_tasks.hpp"

#include <string>

#include "app/commands/commands.hpp"

namespace app {
namespace {

// Each awaited operation in this file is named first (GCC 12: see zendra/runtime.hpp).

boost::asio::awaitable<void> tell(std::shared_ptr<AppHandle> handle, std::string title, std::string text,
                                  DialogKind kind) {
  auto shown = show_dialog(std::move(handle), std::move(title), std::move(text), kind, DialogButtons::Ok);
  co_await std::move(shown);
}

// The stop and uninstall tasks differ only in their texts and in the
// command whose procedure they run.
struct KillTask {
  const char* confirm_title;
  const char* confirm_text;
  const char* success_text;
  const char* failure_prefix;
  boost::asio::awaitable<common::Result<void>> (*end)(ServiceMode mode, ExternalBrokerSettings settings);
};

boost::asio::awaitable<void> kill_from_menu(DesktopApp app, KillTask task) {
  auto confirm =
      show_dialog(app.handle, task.confirm_title, task.confirm_text, DialogKind::Warning, DialogButtons::YesNo);
  if (!co_await std::move(confirm)) co_return;
  // The command's procedure: in embedded mode it touches no process, and
  // its refusal is the failure shown.
  auto end = task.end(app.mode, app.broker);
  common::Result<void> ended = co_await std::move(end);
  if (ended) {
    auto done = tell(app.handle, "Success", task.success_text, DialogKind::Info);
    co_await std::move(done);
  } else {
    auto failed = tell(app.handle, "Error", task.failure_prefix + ended.error().text(), DialogKind::Error);
    co_await std::move(failed);
  }
}

}  // namespace

boost::asio::awaitable<void> install_service_from_menu(DesktopApp app) {
  auto confirm =
      show_dialog(app.handle, "Install Service",
                  "Install Zendra as a system service? It will start automatically and run in the background.",
                  DialogKind::Info, DialogButtons::YesNo);
  if (!co_await std::move(confirm)) co_return;
  // The same procedure as the command's, with its refusal in embedded mode.
  auto run = setup_daemon_service_cmd(app.handle, app.mode, app.broker);
  common::Result<void> setup = co_await std::move(run);
  if (setup) {
    auto done = tell(app.handle, "Success", "Zendra service installed successfully!", DialogKind::Info);
    co_await std::move(done);
  } else {
    auto failed = tell(app.handle, "Error", "Failed to install service: " + setup.error().text(), DialogKind::Error);
    co_await std::move(failed);
  }
}

boost::asio::awaitable<void> uninstall_service_from_menu(DesktopApp app) {
  auto run = kill_from_menu(
      std::move(app), {"Uninstall Service", "Uninstall Zendra service? This will stop all running services.",
                       "Zendra service uninstalled successfully.", "Failed to uninstall: ", cleanup_daemon_service});
  co_await std::move(run);
}

boost::asio::awaitable<void> start_service_from_menu(DesktopApp app) {
  // No confirmation, and no handle: the start emits no event.
  auto start = start_external_broker(nullptr, app.broker);
  auto started = co_await std::move(start);
  if (started) {
    auto done = tell(app.handle, "Success", "Zendra service started successfully.", DialogKind::Info);
    co_await std::move(done);
  } else {
    auto failed = tell(app.handle, "Error", "Failed to start service: " + started.error().text(), DialogKind::Error);
    co_await std::move(failed);
  }
}

boost::asio::awaitable<void> stop_service_from_menu(DesktopApp app) {
  auto run = kill_from_menu(std::move(app),
                            {"Stop Service", "Stop Zendra service? All running services will be stopped.",
                             "Zendra service stopped successfully.", "Failed to stop: ", stop_daemon_service_cmd});
  co_await std::move(run);
}

}  // namespace app
