/*
 * Waits out a start delay, then either probes a broker that runs elsewhere or starts one inside
 * the application, and reports progress to the console and as `service:*` events. Both modes hand
 * their result to the commands through the shared StateStore: the external path stores an empty
 * EmbeddedServiceState, the embedded path one that holds the started service. The embedded path
 * loads the configuration, builds the service and starts it, in that order. A failed load or start
 * shows a dialog, ends the launch once that is answered, and stores nothing.
 */
#include "app/commands/launch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

void emit(const std::shared_ptr<AppHandle>& app, std::string_view event, std::string_view payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
    // A failed emission changes nothing for the broker.
  }
}

// The answer is dropped, as Ok leaves no choice. `title` is only a view, copied when the coroutine
// first runs, so its characters must live until the call is awaited.
asio::awaitable<void> show_error(std::shared_ptr<AppHandle> app, std::string_view title, std::string text) {
  auto shown = show_dialog(std::move(app), std::string(title), std::move(text), DialogKind::Error, DialogButtons::Ok);
  (void)co_await std::move(shown);
}

}  // namespace

std::string initialization_failure_text(std::string_view error) {
  return "Failed to initialize embedded service: " + std::string(error) +
         "\n\nPlease check:\n- Application has permission to create directories\n- User profile directory is "
         "accessible\n- Configuration file syntax is correct";
}

std::string start_failure_text(std::string_view error) {
  // The ports in the hint are fixed text. A start refused on another port still lists 7700 and
  // 7888; the port concerned shows only if `error` names it.
  return "Failed to start embedded service: " + std::string(error) +
         "\n\nPlease check:\n- Directory permissions for config and data directories\n- Port 7700 (TCP) and 7888 "
         "(API) are not in use\n- No firewall is blocking the application\n- Sufficient disk space is "
         "available";
}

asio::awaitable<void> start_broker_on_launch(std::shared_ptr<AppHandle> app, ServiceMode mode,
                                             std::shared_ptr<StateStore> state, LaunchSettings settings) {
  // Refers into `settings`, which the coroutine frame owns, so it stays valid across the
  // suspensions below.
  const Console& console = settings.console;
  {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, settings.start_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }

  if (mode == ServiceMode::External) {
    console.print("🚀 Connecting to external Zendra service");
    emit(app, "service:starting", "Connecting to external Zendra service...");
    auto healthy = co_await wait_for_healthy(app, settings.probe);
    if (healthy) {
      console.print("✅ Connected to external Zendra service");
      emit(app, "service:ready", "Connected to external Zendra service!");
    } else {
      console.eprint("External Zendra service not healthy: " + healthy.error().text());
      emit(app, "service:error", "External service not healthy: " + healthy.error().text());
    }
    // Stored whichever way the wait went: an empty state lets the reset command answer that the
    // embedded service is not available, instead of failing on a missing state.
    if (state) state->manage(EmbeddedServiceState{});
    co_return;
  }

  console.print("🚀 Starting Zendra in embedded mode");
  emit(app, "service:starting", "Starting embedded Zendra service...");

  // Preparing the folders and the file makes blocking calls.
  auto load = settings.load_config ? settings.load_config : [] { return load_or_create_config(); };
  auto config = co_await zendra::runtime::run_blocking(std::move(load));
  if (!config) {
    const std::string& error = config.error().text();
    console.eprint("❌ Failed to initialize embedded service: " + error);
    console.eprint("   Error details: " + error);
    std::string text = initialization_failure_text(error);
    // Sent before the dialog, which suspends the launch until the user answers and takes `text` by
    // move.
    emit(app, "service:error", text);
    co_await show_error(app, kInitializationErrorTitle, std::move(text));
    co_return;
  }
  console.print("✅ Embedded service initialized, starting components...");

  auto service = std::make_unique<EmbeddedZendraService>(std::move(*config), settings.timings);
  auto started = co_await service->start();
  if (!started) {
    const std::string& error = started.error().text();
    console.eprint("❌ Failed to start embedded service: " + error);
    console.eprint("   Error details: " + error);
    std::string text = start_failure_text(error);
    emit(app, "service:error", text);
    // Destroyed now and not at the end of the coroutine, because the dialog may stay open for any
    // length of time. `text` is its own string and does not depend on the service.
    service.reset();
    co_await show_error(app, kServiceErrorTitle, std::move(text));
    co_return;
  }

  // Stored before the ready event, so a page that reacts to the event at
  // once finds the state.
  auto stored = EmbeddedServiceState{std::make_shared<LockedEmbeddedService>(std::move(service))};
  // A null `state` skips both the store and the warning.
  if (state && !state->manage(std::move(stored)))
    common::log::warn(kCommandsTarget, "The embedded service state was stored already");
  console.print("✅ Embedded Zendra service started successfully");
  emit(app, "service:ready", "Embedded Zendra service is ready!");
}

}  // namespace app
