// External broker process control: finding, launching and ending the
// headless broker executable, and the setup procedure that brings one up.
//
// The external broker is the `zendra` program. It is looked for, in this
// order, in the build layout ("binaries/zendra-x86_64-unknown-linux-gnu"
// two levels above the resource folder) and beside the application
// ("zendra" in the resource folder). A candidate counts only on a safe path
// (see platform/process.hpp: no link on it, the file and every folder above
// it owned by root or us and writable by no one else); one that is present
// but unsafe is skipped with a warning naming the entry at fault. What starts
// is the file that was checked, from its descriptor. Nothing is registered
// with the system: installing means launching the executable detached, and
// stopping means ending its processes.
//
// Ending is narrow: only processes of our own user whose executable is one
// of the two candidate paths (also as it was before an update replaced the
// file), never this process; SIGTERM, then SIGKILL after a grace period, then
// a wait for them to exit. Launching and
// starting, stopping and ending report success only when the broker's state
// changed as asked: after a start the liveness route must answer, after a
// stop it must not.
//
// Progress events go to the application handle when one is given (a null
// handle emits nothing). Log events carry "app_lib::service_installer".
//
// Thread-safety: the operations keep no state and may run at once; nothing
// serialises them. Launching and ending run their blocking system calls on
// the runtime's blocking pool (ending waits there up to the grace period and
// the kill wait), so they hold no runtime thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hosting/app_handle.hpp"
#include "app/hosting/service_mode.hpp"
#include "common/result.hpp"

namespace app {

inline constexpr std::string_view kBrokerExecutableName = "zendra";
inline constexpr std::string_view kBuildLayoutExecutableName = "zendra-x86_64-unknown-linux-gnu";

// The two candidate executables for `resource_dir`, joined without
// normalising: the build layout's first, then the one beside us.
std::vector<std::filesystem::path> broker_candidates(const std::filesystem::path& resource_dir);

// The folder of this process's own executable, which is the resource folder
// of an installed application.
common::Result<std::filesystem::path> default_resource_dir();

struct ExternalBrokerSettings {
  ProbeSettings probe;
  // The shell's resource-folder lookup.
  std::function<common::Result<std::filesystem::path>()> resource_dir = default_resource_dir;
  // Arguments for the launched broker; it gets none in production.
  std::vector<std::string> args;
  std::chrono::milliseconds kill_grace{5000};
  std::chrono::milliseconds kill_wait{5000};
};

// The refusal of an operation on the external broker in embedded mode, where
// the liveness address is answered by the application's own broker:
// "Cannot {action}: the broker runs inside the application (embedded mode)".
common::Error embedded_mode_refusal(std::string_view action);

struct KillOutcome {
  std::size_t ended = 0;   // broker processes that are gone now
  std::size_t forced = 0;  // of those, the ones that needed SIGKILL
  // "No broker process was running", or "Ended {n} broker process(es)".
  std::string summary() const;
};

// Launches `exe` detached. Emits `service:installing` and `service:starting`
// before, `service:started` after a successful launch. Fails with
// "Failed to start zendra process: {cause}", also for an executable on an
// unsafe path (a link on it, or it or a folder above it owned by another user
// than us or root or writable by others).
boost::asio::awaitable<common::Result<void>> launch_broker_process(std::filesystem::path exe,
                                                                   std::shared_ptr<AppHandle> app,
                                                                   ExternalBrokerSettings settings = {});

// Makes the external broker run: succeeds at once when it already answers,
// otherwise launches the first present candidate on a safe path and waits
// until it is healthy. Emits `service:starting` first.
boost::asio::awaitable<common::Result<void>> start_external_broker(std::shared_ptr<AppHandle> app,
                                                                   ExternalBrokerSettings settings = {});

// Ends the broker processes (see above). Fails with "Failed to stop zendra
// process: {cause}" when the resource folder is unknown, when a process
// survives, or when a broker still answers afterwards.
boost::asio::awaitable<common::Result<KillOutcome>> kill_external_broker(ExternalBrokerSettings settings = {});

// Reuses a broker that answers, tries to start one that answered only the
// quick probe, and otherwise launches a candidate and waits until it is
// healthy, reporting each step to `app`.
boost::asio::awaitable<common::Result<void>> setup_daemon_service(std::shared_ptr<AppHandle> app,
                                                                  ExternalBrokerSettings settings = {});

}  // namespace app
