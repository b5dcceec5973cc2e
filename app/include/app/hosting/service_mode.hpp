// Service mode detection and the liveness probe of the external broker.
//
// At start-up the desktop application decides whether it hosts the broker
// itself (embedded mode) or uses a broker that already answers on the local
// API port (external mode). The probes here ask the broker's liveness route,
// `broker_liveness_url` (http://127.0.0.1:7888/livez, whatever API port the
// configuration names). An answer counts only when it is a broker's: a
// success status and the broker's health JSON ("status":"healthy") as the
// body. Something else that happens to listen on the port (another web
// server, a proxy's error page) is not taken for a broker.
//
// Nor is a broker of another user: any local user may bind the port first,
// so an answer counts only when every listener that can serve the address
// belongs to this user or to root (`platform::loopback_listeners`, looked
// up while the probe's connection is open). A listener of another user, no
// listener found, or a lookup that fails makes the answer no broker's, with
// a warning that says why (the other user's uid and the listener's
// address). Every caller gets that: detection gives embedded mode (whose
// start then finds the port taken), and the status, the install's probes
// and the health wait see no broker. The web UI still talks to the address
// itself; what answers there is not checked by it.
//
// Every request has a time limit, so a peer that accepts and never answers
// cannot hold start-up: the quick installed check 2 s, the running check
// 5 s, each covering connect, request, response head and body. Each probe
// builds its own client and connection; nothing is reused or kept.
//
// The operations are Asio coroutines; any number may run at once on any
// executor. `ProbeSettings` exists so tests can aim the probes at a stub and
// shorten the waits; production code uses the defaults.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hosting/app_handle.hpp"
#include "common/result.hpp"
#include "platform/net.hpp"

namespace app {

inline constexpr std::string_view kServiceModeTarget = "app_lib::service_mode";
inline constexpr std::string_view kServiceInstallerTarget = "app_lib::service_installer";

enum class ServiceMode : std::uint8_t { Embedded = 0, External = 1 };

struct ServiceStatus {
  bool installed = false;  // the quick probe found a healthy broker
  bool running = false;    // a second probe did too; false when not installed
  bool operator==(const ServiceStatus&) const = default;
};

struct LivenessUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  // "http://{host}:{port}{path}" (an IPv6 host in brackets).
  std::string to_string() const;
};

// http://127.0.0.1:7888/livez
LivenessUrl broker_liveness_url();

struct ProbeSettings {
  LivenessUrl url = broker_liveness_url();
  std::chrono::milliseconds quick_limit{2000};
  std::chrono::milliseconds running_limit{5000};
  int health_tries = 20;
  std::chrono::milliseconds health_interval{500};
  // The listeners that can serve 127.0.0.1 on a port, with their owners.
  std::function<common::Result<std::vector<platform::TcpListener>>(std::uint16_t port)> listeners =
      [](std::uint16_t port) { return platform::loopback_listeners(port); };
};

// Whether a broker answers within the quick limit. The only error is
// "Failed to create HTTP client: {cause}"; no answer is false.
boost::asio::awaitable<common::Result<bool>> check_installed(ProbeSettings settings = {});

// Whether a broker answers within the running limit. Never fails.
boost::asio::awaitable<bool> check_running(ProbeSettings settings = {});

// check_installed, then check_running only when installed.
boost::asio::awaitable<common::Result<ServiceStatus>> probe_service_status(ProbeSettings settings = {});

// {"installed":<bool>,"running":<bool>}
std::string serialize_service_status(const ServiceStatus& status);

// Up to `health_tries` times: sleep `health_interval`, then check_running.
// Emits `service:health_check` first when `app` is given. Fails with
// "Service failed to become healthy within 10 seconds".
boost::asio::awaitable<common::Result<void>> wait_for_healthy(std::shared_ptr<AppHandle> app,
                                                              ProbeSettings settings = {});

// External when a broker answers the quick probe, else Embedded. Never fails.
boost::asio::awaitable<ServiceMode> detect_service_mode(ProbeSettings settings = {});

}  // namespace app
