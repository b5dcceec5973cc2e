// External broker process control (see service_installer.hpp).
#include "app/hosting/service_installer.hpp"

#include "common/log.hpp"
#include "platform/process.hpp"
#include "zendra/runtime.hpp"

namespace app {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

common::Result<std::vector<fs::path>> candidates_of(const ExternalBrokerSettings& settings) {
  auto dir = settings.resource_dir
                 ? settings.resource_dir()
                 : common::Result<fs::path>(common::unexpected(common::Error{"no resource folder lookup"}));
  if (!dir) return fail("Failed to get resource dir: " + dir.error().text());
  return broker_candidates(*dir);
}

// The first candidate that the file system reports an entry for and that
// lies on a safe path, opened for its launch. A present candidate on an
// unsafe path is skipped with a warning that names the entry at fault.
common::Result<platform::TrustedExecutable> locate_broker(const ExternalBrokerSettings& settings) {
  auto candidates = candidates_of(settings);
  if (!candidates) return common::unexpected(std::move(candidates).error());
  for (const auto& candidate : *candidates) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    auto checked = platform::open_trusted_executable(candidate);
    if (checked) return std::move(checked).value();
    log::warn(kServiceInstallerTarget, "Skipping a broker executable on an unsafe path",
              {{"path", candidate.string()}, {"reason", checked.error().text()}});
  }
  return fail("Binary not found at:\n  " + (*candidates)[0].string() + "\n  " + (*candidates)[1].string());
}

void emit(const std::shared_ptr<AppHandle>& app, std::string_view event, std::string_view payload) {
  if (app) app->emit(event, payload);
}

}  // namespace

std::vector<fs::path> broker_candidates(const fs::path& resource_dir) {
  return {resource_dir / ".." / ".." / "binaries" / kBuildLayoutExecutableName, resource_dir / kBrokerExecutableName};
}

common::Result<fs::path> default_resource_dir() {
  auto self = platform::own_executable_path();
  if (!self) return common::unexpected(std::move(self).error());
  return self->parent_path();
}

common::Error embedded_mode_refusal(std::string_view action) {
  return common::Error{"Cannot " + std::string(action) + ": the broker runs inside the application (embedded mode)"};
}

std::string KillOutcome::summary() const {
  if (ended == 0) return "No broker process was running";
  std::string text = "Ended " + std::to_string(ended) + (ended == 1 ? " broker process" : " broker processes");
  if (forced > 0) text += " (" + std::to_string(forced) + " forcibly)";
  return text;
}

namespace {

// Starts the checked file on the blocking pool: the fork and the wait for
// the child's exec hold no runtime thread.
asio::awaitable<common::Result<void>> launch_checked(common::Result<platform::TrustedExecutable> exe,
                                                     std::shared_ptr<AppHandle> app, std::vector<std::string> args) {
  emit(app, "service:installing", "Installing daemon service");
  emit(app, "service:starting", "Starting zendra as background process");
  if (!exe) co_return fail("Failed to start zendra process: " + exe.error().text());
  auto path = exe->path();
  auto launch = [exe = std::move(exe).value(), args = std::move(args)] { return platform::launch_detached(exe, args); };
  auto pid = co_await zendra::runtime::run_blocking(std::move(launch));
  if (!pid) co_return fail("Failed to start zendra process: " + pid.error().text());
  log::info(kServiceInstallerTarget, "Zendra started as background process", {{"pid", *pid}, {"path", path.string()}});
  emit(app, "service:started", "Zendra started as background process");
  co_return common::ok();
}

}  // namespace

asio::awaitable<common::Result<void>> launch_broker_process(fs::path exe, std::shared_ptr<AppHandle> app,
                                                            ExternalBrokerSettings settings) {
  // Named before it is awaited (GCC 12: see zendra/runtime.hpp).
  auto launch = launch_checked(platform::open_trusted_executable(exe), std::move(app), std::move(settings.args));
  co_return co_await std::move(launch);
}

asio::awaitable<common::Result<void>> start_external_broker(std::shared_ptr<AppHandle> app,
                                                            ExternalBrokerSettings settings) {
  emit(app, "service:starting", "Starting daemon service");
  if (co_await check_running(settings.probe)) {
    log::info(kServiceInstallerTarget, "External broker already running");
    co_return common::ok();
  }
  auto exe = locate_broker(settings);
  if (!exe) co_return common::unexpected(std::move(exe).error());
  // The launch's own events belong to the install steps; a start reports
  // only that it starts and then its health wait.
  auto launch = launch_checked(std::move(exe), nullptr, settings.args);
  auto launched = co_await std::move(launch);
  if (!launched) co_return launched;
  co_return co_await wait_for_healthy(app, settings.probe);
}

asio::awaitable<common::Result<KillOutcome>> kill_external_broker(ExternalBrokerSettings settings) {
  auto candidates = candidates_of(settings);
  if (!candidates) co_return fail("Failed to stop zendra process: " + candidates.error().text());

  // The grace period and the waits run on the blocking pool.
  auto end = [exes = *candidates, grace = settings.kill_grace, wait = settings.kill_wait] {
    return platform::end_processes_by_exe(exes, grace, wait);
  };
  auto report = co_await zendra::runtime::run_blocking(std::move(end));
  for (pid_t pid : report.terminated) log::info(kServiceInstallerTarget, "Ended broker process", {{"pid", pid}});
  for (pid_t pid : report.killed)
    log::warn(kServiceInstallerTarget, "Killed broker process after the grace period", {{"pid", pid}});
  if (!report.survivors.empty()) {
    std::string pids;
    for (pid_t pid : report.survivors) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    co_return fail("Failed to stop zendra process: broker processes did not exit: " + pids);
  }
  // Ending our processes is not the goal in itself: the broker must be gone.
  if (co_await check_running(settings.probe))
    co_return fail("Failed to stop zendra process: a broker still answers on " + settings.probe.url.to_string() +
                   " and it is not one of this user's processes of " + (*candidates)[0].string() + " or " +
                   (*candidates)[1].string());
  KillOutcome outcome{report.terminated.size() + report.killed.size(), report.killed.size()};
  log::info(kServiceInstallerTarget, outcome.summary());
  co_return outcome;
}

asio::awaitable<common::Result<void>> setup_daemon_service(std::shared_ptr<AppHandle> app,
                                                           ExternalBrokerSettings settings) {
  emit(app, "service:checking", "Checking service status");
  auto installed = co_await check_installed(settings.probe);
  if (installed && *installed) {
    if (co_await check_running(settings.probe)) {
      emit(app, "service:ready", "Service already running");
      co_return common::ok();
    }
    // start_external_broker already waits until the broker is healthy.
    if (co_await start_external_broker(app, settings)) {
      emit(app, "service:ready", "Service started");
      co_return common::ok();
    }
    emit(app, "service:installing", "Reinstalling service");
  }

  emit(app, "service:installing", "Installing service");
  auto exe = locate_broker(settings);
  if (!exe) co_return common::unexpected(std::move(exe).error());
  auto launch = launch_checked(std::move(exe), app, settings.args);
  auto launched = co_await std::move(launch);
  if (!launched) co_return launched;
  // The launch has started the broker; what is left of the start step is
  // its report. Launching again here would start a second broker.
  emit(app, "service:starting", "Starting daemon service");
  auto healthy = co_await wait_for_healthy(app, settings.probe);
  if (!healthy) co_return healthy;
  emit(app, "service:ready", "Service ready");
  co_return common::ok();
}

}  // namespace app
