#include "app/commands/commands.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

// The stop and the clean-up. In embedded mode the broker on the liveness
// address is our own, which no process of the external broker is: ending
// those would leave it answering and report it as a stranger. Nothing is
// touched there; the refusal names what was asked.
asio::awaitable<common::Result<void>> end_external_broker(ServiceMode mode, std::string_view action,
                                                          ExternalBrokerSettings settings) {
  if (mode == ServiceMode::Embedded) co_return common::unexpected(embedded_mode_refusal(action));
  auto outcome = co_await kill_external_broker(std::move(settings));
  if (!outcome) co_return common::unexpected(outcome.error());
  co_return common::ok();
}

}  // namespace

asio::awaitable<common::Result<void>> setup_daemon_service_cmd(std::shared_ptr<AppHandle> app, ServiceMode mode,
                                                               ExternalBrokerSettings settings) {
  // In embedded mode our own broker answers the liveness address, so the
  // install would report a broker that it never launched.
  if (mode == ServiceMode::Embedded) co_return common::unexpected(embedded_mode_refusal("set up the daemon service"));
  co_return co_await setup_daemon_service(std::move(app), std::move(settings));
}

asio::awaitable<common::Result<std::string>> check_service_status(ProbeSettings settings) {
  auto status = co_await probe_service_status(std::move(settings));
  if (!status) co_return common::unexpected(status.error());
  co_return serialize_service_status(*status);
}

asio::awaitable<common::Result<void>> cleanup_daemon_service(ServiceMode mode, ExternalBrokerSettings settings) {
  auto run = end_external_broker(mode, "uninstall the daemon service", std::move(settings));
  co_return co_await std::move(run);
}

asio::awaitable<common::Result<void>> stop_daemon_service_cmd(ServiceMode mode, ExternalBrokerSettings settings) {
  auto run = end_external_broker(mode, "stop the daemon service", std::move(settings));
  co_return co_await std::move(run);
}

asio::awaitable<common::Result<void>> start_daemon_service_cmd(ExternalBrokerSettings settings) {
  // Without a handle: this command reports nothing. The empty handle is
  // named first (GCC 12: see zendra/runtime.hpp).
  std::shared_ptr<AppHandle> no_handle;
  co_return co_await start_external_broker(std::move(no_handle), std::move(settings));
}

}  // namespace app
