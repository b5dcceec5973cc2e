// The broker start on launch.
//
// The shell's setup step determines the `ServiceMode` and spawns
// `start_broker_on_launch` on the shared runtime. In embedded mode the task
// prepares the configuration and starts the embedded broker; in external
// mode it waits until the external broker answers. It reports progress as UI
// events, prints progress lines to standard output and failures to standard
// error, shows an error dialog (awaited with `app::ask`, so no thread waits
// for the user) when the embedded broker cannot be brought up, and stores
// `EmbeddedServiceState` in the state store at most once: holding the
// service after an embedded start, empty in external mode, and never after
// an embedded failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "app/commands/commands.hpp"
#include "app/commands/state_store.hpp"
#include "app/hosting/app_handle.hpp"
#include "app/hosting/config_bootstrap.hpp"
#include "app/hosting/embedded_service.hpp"
#include "app/hosting/service_mode.hpp"
#include "common/result.hpp"
#include "zendra/config.hpp"

namespace app {

inline constexpr std::string_view kInitializationErrorTitle = "Zendra Initialization Error";
inline constexpr std::string_view kServiceErrorTitle = "Zendra Service Error";

struct LaunchSettings {
  // The pause before anything starts.
  std::chrono::milliseconds start_delay{200};
  // Prepares the configuration (production: `load_or_create_config()`).
  std::function<common::Result<zendra::Config>()> load_config;  // null: load_or_create_config
  EmbeddedServiceTimings timings;
  // The external broker's health wait.
  ProbeSettings probe;
  Console console = Console::standard();
};

// The dialog texts ("\n" line feeds, none at the end).
std::string initialization_failure_text(std::string_view error);
std::string start_failure_text(std::string_view error);

// Brings the broker up as above. `app` may be null (no events or dialogs).
boost::asio::awaitable<void> start_broker_on_launch(std::shared_ptr<AppHandle> app, ServiceMode mode,
                                                    std::shared_ptr<StateStore> state, LaunchSettings settings = {});

}  // namespace app
