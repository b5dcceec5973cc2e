// zendra: the headless broker.
//
// Loads (or, on first run, creates) the per-user configuration, lays the
// command-line flags over it, runs the pre-flight checks and the whole
// broker in this process, and stops it in order on SIGINT or SIGTERM. It is
// also the external broker executable that the desktop application
// launches, probes and ends.
//
// Exit codes: 0 after an orderly stop or --help, 1 when the configuration
// or the start fails, 2 for a command line that cannot be read.
#include <poll.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/hosting/config_bootstrap.hpp"
#include "app/hosting/embedded_service.hpp"
#include "common/log.hpp"
#include "platform/resource_limits.hpp"
#include "platform/signals.hpp"
#include "zendra/config.hpp"
#include "zendra/runtime.hpp"

namespace {

// The help text: one line for each setting the command line can replace,
// from the configuration's table of overrides, and one for --help.
std::string usage() {
  std::string text =
      "Usage: zendra [OPTION]...\n"
      "Runs the Zendra HL7 broker with the per-user configuration until SIGINT or SIGTERM.\n"
      "\n"
      "Options (each replaces one setting of the configuration file):\n";
  auto line = [&text](std::string left, std::string_view help) {
    constexpr std::size_t kHelpColumn = 31;
    text += "  " + left;
    if (!help.empty())
      text += std::string(kHelpColumn - std::min(kHelpColumn - 1, left.size()), ' ') + std::string(help);
    text += '\n';
  };
  for (const zendra::OverrideField& row : zendra::override_fields()) {
    line(std::string(row.option) + " " + std::string(row.value_name), row.help);
  }
  line("--help", "show this text");
  return text;
}

template <typename N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Sets the override of `row` from an option's value; false when the value
// does not fit the setting.
bool set_option(zendra::ConfigOverrides& o, const zendra::OverrideField& row, std::string_view value) {
  return std::visit(
      [&](auto member) {
        using T = typename std::remove_reference_t<decltype(o.*member)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          if (value != "true" && value != "false") return false;
          o.*member = value == "true";
        } else if constexpr (std::is_same_v<T, std::string>) {
          o.*member = std::string(value);
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
          if (value.empty()) return false;
          o.*member = std::filesystem::path(std::string(value));
        } else {
          auto n = parse_number<T>(value);
          if (!n) return false;
          o.*member = *n;
        }
        return true;
      },
      row.member);
}

const zendra::OverrideField* find_option(std::string_view name) {
  for (const zendra::OverrideField& row : zendra::override_fields()) {
    if (row.option == name) return &row;
  }
  return nullptr;
}

struct CommandLine {
  zendra::ConfigOverrides overrides;
  bool help = false;
};

// Reads "--name value" and "--name=value" pairs. An unknown option, a
// missing value or one that does not fit its setting is an error text.
common::Result<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const zendra::OverrideField* option = find_option(name);
    if (!option) return common::unexpected(common::Error{"unknown option '" + std::string(arg) + "'"});
    if (!value) {
      if (i + 1 >= argc) return common::unexpected(common::Error{"option '" + std::string(name) + "' needs a value"});
      value = std::string_view(argv[++i]);
    }
    if (!set_option(line.overrides, *option, *value))
      return common::unexpected(
          common::Error{"invalid value '" + std::string(*value) + "' for option '" + std::string(name) + "'"});
  }
  return line;
}

// How long a stop signal that arrives during the start waits for the start
// to finish before the process ends without its orderly stop.
constexpr std::chrono::seconds kStartInterruptGrace{5};

}  // namespace

int main(int argc, char** argv) {
  // A reader of our output that has gone away (`zendra | tee log` ended with
  // Ctrl-C) must not end the process before its orderly stop: with SIGPIPE
  // ignored the write fails with EPIPE and the text is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked before any thread starts, so that every
  // thread inherits the mask and a signal only ever reaches the signalfd.
  auto signals = platform::StopSignals::open();
  if (!signals) {
    std::cerr << "zendra: cannot watch for stop signals: " << signals.error().text() << "\n";
    return 1;
  }
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    common::log::warn("zendra", "Could not raise the open file limit", {{"error", raised.error().text()}});
  }

  auto line = parse_command_line(argc, argv);
  if (!line) {
    std::cerr << "zendra: " << line.error().text() << "\n\n" << usage();
    return 2;
  }
  if (line->help) {
    std::cout << usage();
    return 0;
  }

  auto config = app::load_or_create_config(line->overrides);
  // The lines logged so far go out before each text of our own below, so
  // that the two read in the order they happened.
  common::log::flush();
  if (!config) {
    std::cerr << "✗ " << config.error().text() << "\n";
    return 1;
  }

  // A stop asked for while the configuration was read ends here.
  if (auto early = signals->take()) {
    std::cout << "Received signal " << *early << ", shutting down...\n" << std::flush;
    return 0;
  }

  zendra::runtime::Runtime runtime;
  app::EmbeddedZendraService service(std::move(config).value());
  // The start is awaited beside the stop signals, so a SIGTERM during a
  // long start (a database being repaired) is honoured: the start is given
  // a moment to finish and is then stopped in order, or the process ends.
  // (A future needs a default-constructible value; an optional is one.)
  auto start = [](app::EmbeddedZendraService& service) -> boost::asio::awaitable<std::optional<common::Result<void>>> {
    co_return co_await service.start();
  };
  auto starting =
      boost::asio::co_spawn(boost::asio::make_strand(runtime.context()), start(service), boost::asio::use_future);
  std::optional<int> early_signal;
  while (starting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    pollfd watched{signals->fd(), POLLIN, 0};
    (void)::poll(&watched, 1, 50);
    if ((early_signal = signals->take())) break;
  }
  common::log::flush();
  if (early_signal) {
    std::cout << "Received signal " << *early_signal << " during the start, shutting down...\n" << std::flush;
    if (starting.wait_for(kStartInterruptGrace) != std::future_status::ready) {
      common::log::flush();
      std::cout << "Zendra stopped (the start did not end in time)\n" << std::flush;
      // Lines other threads logged meanwhile.
      common::log::flush();
      std::_Exit(0);
    }
  }
  auto started = *starting.get();
  common::log::flush();
  if (!started && early_signal) {
    runtime.shutdown();
    return 0;
  }
  if (!started) {
    std::cerr << "✗ Failed to start Zendra: " << started.error().text() << "\n";
    runtime.shutdown();
    return 1;
  }
  if (!early_signal) {
    const auto& ports = service.listening();
    std::cout << "✓ Zendra is running";
    if (ports.tcp) std::cout << " (MLLP on port " << *ports.tcp << ")";
    if (ports.api) std::cout << " (API on http://" << service.config().api.host << ":" << *ports.api << ")";
    std::cout << "\n" << std::flush;
    int signal_number = signals->wait();
    common::log::flush();
    std::cout << "Received signal " << signal_number << ", shutting down...\n" << std::flush;
  }
  runtime.block_on(service.stop());
  // `stop` waits 10 s; the run task goes on waiting up to its own limit for
  // a delivery or a request under way, then abandons the deliveries still
  // under way (their records go back to Pending) and closes the queue a
  // moment later. The process waits for it too, so the queue is closed
  // cleanly and the next start needs no repair.
  bool ended = true;
  if (const auto& released = service.queue_released(); released && !released->fired()) {
    auto wait = [](zendra::runtime::StopSignal signal,
                   std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
      co_await signal.sleep_for(limit);
      co_return signal.fired();
    };
    ended = runtime.block_on(wait(*released, service.timings().parts_stop_limit));
  }
  common::log::flush();
  if (!ended) {
    // Something still holds the runtime past every limit: end without
    // tearing down tasks that are still running.
    std::cout << "Zendra stopped (some tasks did not end in time)\n" << std::flush;
    // Lines other threads logged meanwhile.
    common::log::flush();
    std::_Exit(0);
  }
  runtime.shutdown();
  common::log::flush();
  std::cout << "Zendra stopped\n" << std::flush;
  return 0;
}
