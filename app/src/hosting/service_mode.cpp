// Service mode detection and the liveness probe (see service_mode.hpp).
#include "app/hosting/service_mode.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "zendra/runtime.hpp"

namespace app {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = common::log;

namespace {

// The health answer is a few dozen bytes; anything much larger is not one.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

bool is_health_body(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return false;
  auto status = json.find("status");
  return status != json.end() && status->is_string() && status->get<std::string>() == "healthy";
}

// Why the listeners that can serve `endpoint` do not make its answer this
// user's broker's, or nothing when they do. Every one of them must belong
// to us or to root: which of several took the connection cannot be told,
// and another user who holds the port can keep our broker off it anyway, so
// refusing theirs takes nothing from us that they could not take. None
// found means that the one that answered is gone or cannot be seen: not
// ours either.
struct Refusal {
  std::string text;
  log::Fields fields;
};

std::optional<Refusal> not_ours(const asio::ip::tcp::endpoint& endpoint, const LivenessUrl& url,
                                const common::Result<std::vector<platform::TcpListener>>& listeners) {
  auto unknown = [&](std::string reason) {
    return Refusal{"The owner of the broker's address cannot be told; its answer is not taken for this user's broker",
                   {{"url", url.to_string()}, {"reason", std::move(reason)}}};
  };
  if (endpoint.address() != asio::ip::make_address_v4("127.0.0.1"))
    return unknown("only the listeners of 127.0.0.1 are known, not those of " + endpoint.address().to_string());
  if (!listeners) return unknown(listeners.error().text());
  if (listeners->empty()) return unknown("no listener of the port was found");
  for (const auto& listener : *listeners)
    if (listener.uid != ::geteuid() && listener.uid != 0)
      return Refusal{
          "A program of another user listens on the broker's address; its answer is not taken for this "
          "user's broker",
          {{"url", url.to_string()}, {"uid", listener.uid}, {"address", listener.address}}};
  return std::nullopt;
}

// One GET of the liveness URL within `limit`. True when a broker of ours
// answered; an error only when the client (its socket) cannot be made.
asio::awaitable<common::Result<bool>> probe_liveness(ProbeSettings settings, std::chrono::milliseconds limit) {
  const LivenessUrl& url = settings.url;
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || endpoints.empty()) {
    log::debug(kServiceInstallerTarget, "Liveness probe failed", {{"url", url.to_string()}, {"error", ec.message()}});
    co_return false;
  }
  const auto endpoint = endpoints.begin()->endpoint();

  beast::tcp_stream stream(executor);
  stream.socket().open(endpoint.protocol(), ec);
  if (ec) co_return common::unexpected(common::Error{"Failed to create HTTP client: " + ec.message()});
  // One deadline for the whole exchange: connect, request, head and body.
  stream.expires_after(limit);

  std::string outcome;
  bool healthy = false;
  std::optional<common::Result<std::vector<platform::TcpListener>>> listeners;
  co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    // Looked up while our connection is open, so the listener that took it
    // is still there to be seen.
    auto lookup = [find = settings.listeners,
                   port = endpoint.port()]() -> common::Result<std::vector<platform::TcpListener>> {
      if (!find) return common::unexpected(common::Error{"no listener lookup"});
      return find(port);
    };
    listeners = co_await zendra::runtime::run_blocking(std::move(lookup));
  }
  if (!ec) {
    http::request<http::empty_body> request{http::verb::get, url.path, 11};
    request.set(http::field::host, url.host + ":" + std::to_string(url.port));
    request.set(http::field::user_agent, "zendra-desktop");
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      const auto& response = parser.get();
      const unsigned status = response.result_int();
      healthy = status >= 200 && status <= 299 && is_health_body(response.body());
      outcome = "status " + std::to_string(status) + (healthy ? ", healthy" : ", not a broker's health answer");
    }
  }
  if (ec) outcome = ec.message();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (healthy) {
    if (auto refusal = not_ours(endpoint, url, *listeners)) {
      log::warn(kServiceInstallerTarget, refusal->text, std::move(refusal->fields));
      healthy = false;
      outcome += ", not this user's broker";
    }
  }
  log::debug(kServiceInstallerTarget, "Liveness probe", {{"url", url.to_string()}, {"outcome", outcome}});
  co_return healthy;
}

}  // namespace

std::string LivenessUrl::to_string() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

LivenessUrl broker_liveness_url() { return LivenessUrl{"127.0.0.1", 7888, "/livez"}; }

asio::awaitable<common::Result<bool>> check_installed(ProbeSettings settings) {
  // Named before it is awaited (GCC 12: see zendra/runtime.hpp).
  auto probe = probe_liveness(settings, settings.quick_limit);
  co_return co_await std::move(probe);
}

asio::awaitable<bool> check_running(ProbeSettings settings) {
  auto probe = probe_liveness(settings, settings.running_limit);
  auto answered = co_await std::move(probe);
  co_return answered&&* answered;
}

asio::awaitable<common::Result<ServiceStatus>> probe_service_status(ProbeSettings settings) {
  auto installed = co_await check_installed(settings);
  if (!installed) co_return common::unexpected(std::move(installed).error());
  ServiceStatus status;
  status.installed = *installed;
  if (status.installed) status.running = co_await check_running(settings);
  co_return status;
}

std::string serialize_service_status(const ServiceStatus& status) {
  return std::string("{\"installed\":") + (status.installed ? "true" : "false") +
         ",\"running\":" + (status.running ? "true" : "false") + "}";
}

asio::awaitable<common::Result<void>> wait_for_healthy(std::shared_ptr<AppHandle> app, ProbeSettings settings) {
  if (app) app->emit("service:health_check", "Waiting for service to become healthy");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < settings.health_tries; ++attempt) {
    timer.expires_after(settings.health_interval);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (co_await check_running(settings)) co_return common::ok();
  }
  co_return common::unexpected(common::Error{"Service failed to become healthy within 10 seconds"});
}

asio::awaitable<ServiceMode> detect_service_mode(ProbeSettings settings) {
  auto status = co_await probe_service_status(settings);
  if (status && (status->installed || status->running)) {
    log::info(kServiceModeTarget, "Detected external Zendra service");
    co_return ServiceMode::External;
  }
  log::info(kServiceModeTarget, "No external service detected, using embedded mode");
  co_return ServiceMode::Embedded;
}

}  // namespace app
