/*
 * Answers read-only questions about the application: its mode, runtime settings, configuration
 * path and broker configuration. In external mode that configuration is a fixed object; in
 * embedded mode it is read from the running service under its asynchronous lock, so the reply
 * waits for the current holder.
 */
#include "app/commands/commands.hpp"
#include "app/hosting/config_bootstrap.hpp"

namespace app {

namespace asio = boost::asio;
using nlohmann::json;

std::string get_service_mode(ServiceMode mode) { return mode == ServiceMode::External ? "external" : "embedded"; }

json get_runtime_config() { return json{{"zendra_api_url", ""}}; }

common::Result<std::filesystem::path> get_config_path() {
  auto folders = user_folders();
  if (!folders) return common::unexpected(common::Error{"Could not determine project directories"});
  return folders->config_file;
}

json external_mode_configuration() {
  return json{{"tcp", {{"host", "0.0.0.0"}, {"port", 7700}, {"enabled", true}}},
              {"watcher", {{"enabled", false}}},
              {"msh_overrides", json::object()},
              {"sinks", json::array()}};
}

asio::awaitable<common::Result<json>> get_zendra_configuration(ServiceMode mode, EmbeddedServiceState service) {
  if (mode == ServiceMode::External) co_return external_mode_configuration();
  if (service.empty()) co_return common::unexpected(common::Error{"Embedded service not available"});
  auto locked = service.service;
  // The guard is declared after the shared pointer, so it is destroyed first and gives the lock
  // back while the service still exists.
  auto guard = co_await locked->lock();
  auto value = guard->config().to_json_value();
  if (!value) co_return common::unexpected(common::Error{"Failed to serialize config: " + value.error().text()});
  co_return std::move(*value);
}

}  // namespace app
