// The application's named commands and their dispatcher.
//
// The web UI reaches the application through eleven named commands. The
// shell's bridge hands every request that is not one of its own plug-in
// commands to `dispatch_command`, on the main thread. The dispatcher matches
// the name exactly (case-sensitive), runs the two synchronous commands
// (`get_lan_ip`, `get_runtime_config`) at once on the calling thread and every
// other command as a task on the shared runtime, fills each command's
// arguments (stored state from the `StateStore`, `config` from the request,
// the application handle) and answers the request exactly once, with the
// command's JSON reply or its error text.
//
// Each recognised request is traced in two spans at DEBUG with the target
// "app_lib": "ipc::request::handler" (fields `cmd`, `kind`, `loc.line`,
// `loc.col`, `is_internal`) and, inside it, "ipc::request::run" around the
// command's own work. A span is entered and left as log events of the common
// facade (see `kSpanPhaseField`), so a test capture sees each span's fields
// and when it was entered and left. The run span of an asynchronous command
// is entered each time its task resumes and left each time it pauses.
//
// Everything a command needs beyond its arguments is in `CommandContext`: the
// runtime's executor, the state store, the application handle and the
// settings (production defaults; tests aim them at stubs and temporary
// folders). There are no globals.
//
// Thread-safety: `dispatch_command` may be called from any thread (the shell
// calls it on the main thread). Asynchronous commands run in parallel with
// each other; the two that use the embedded broker meet at its lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/embedded_service_state.hpp"
#include "app/commands/state_store.hpp"
#include "app/hosting/app_handle.hpp"
#include "app/hosting/console.hpp"
#include "app/hosting/service_installer.hpp"
#include "app/hosting/service_mode.hpp"
#include "common/result.hpp"

namespace app {

// The log target of the spans and of the commands' own events.
inline constexpr std::string_view kCommandsTarget = "app_lib";
inline constexpr std::string_view kHandlerSpan = "ipc::request::handler";
inline constexpr std::string_view kRunSpan = "ipc::request::run";
// Every span event carries this field: "enter" or "exit".
inline constexpr std::string_view kSpanPhaseField = "span.phase";

// ---- replies -------------------------------------------------------------

// A command's answer: its JSON reply, or its error text.
using CommandReply = common::Result<nlohmann::json>;
// Called exactly once per taken request, from any thread.
using CommandResponder = std::function<void(CommandReply)>;

struct CommandRequest {
  std::string command;
  // The request's arguments object, as the page sent it.
  nlohmann::json args = nlohmann::json::object();
  // The label of the window the request came from.
  std::string window_label;
  CommandResponder respond;
};

enum class CommandKind : std::uint8_t { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// The names and kinds of the eleven commands, in the order of the
// dispatcher's table (which also holds each command's body).
std::span<const CommandInfo> command_table();
// The entry named exactly `name`, or none.
std::optional<CommandInfo> find_command(std::string_view name);
std::string_view kind_name(CommandKind kind);  // "sync" or "async"

// The dispatcher's own error texts.
// "State for argument `{argument}` of command `{command}` is not available yet"
std::string missing_state_error(std::string_view command, std::string_view argument);
// "Command `{command}` is missing argument `{argument}`: {reason}"
std::string missing_argument_error(std::string_view command, std::string_view argument, std::string_view reason);

// ---- settings ------------------------------------------------------------

struct LanIpSettings {
  // The kernel's IPv4 routing table.
  std::filesystem::path route_table = "/proc/net/route";
  // Where the fallback's UDP socket is connected (nothing is sent).
  std::string probe_address = "8.8.8.8";
  std::uint16_t probe_port = 80;
};

struct CommandSettings {
  // The configuration file lookup of the save command.
  std::function<common::Result<std::filesystem::path>()> config_path;  // null: get_config_path
  LanIpSettings lan_ip;
  // The status probe of `check_service_status`.
  ProbeSettings probe;
  // External broker control of the five external commands.
  ExternalBrokerSettings external;
  Console console = Console::standard();
};

struct CommandContext {
  // The shared runtime; asynchronous commands are spawned on it.
  boost::asio::any_io_executor executor;
  std::shared_ptr<StateStore> state;
  // The application handle (for `setup_daemon_service`); may be null.
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<const CommandSettings> settings;  // null: defaults
};

// ---- the dispatcher ------------------------------------------------------

// True when `request` named one of the eleven commands: it is then answered
// exactly once (at once for the synchronous ones, later for the others).
// False for any other name: the request is dropped unanswered and the shell
// rejects the call with its own error.
bool dispatch_command(const CommandContext& context, CommandRequest request);

// ---- the commands' bodies ------------------------------------------------

// "embedded" or "external".
std::string get_service_mode(ServiceMode mode);

// {"zendra_api_url":""}
nlohmann::json get_runtime_config();

// The first IPv4 address of the default route's interface, else the source
// address the system picks for outgoing traffic, else null.
nlohmann::json get_lan_ip(const LanIpSettings& settings = {});

// The per-user `config.yaml`, or "Could not determine project directories".
common::Result<std::filesystem::path> get_config_path();

// The fixed reply of external mode.
nlohmann::json external_mode_configuration();

// The running embedded broker's configuration (or the external reply).
boost::asio::awaitable<common::Result<nlohmann::json>> get_zendra_configuration(ServiceMode mode,
                                                                                EmbeddedServiceState service);

// Validates `config` and writes it to the configuration file through a
// temporary file and a rename, keeping a backup of the file it replaces
// (written the same way). A failed rename leaves the file as it was. A
// configuration file that is a symbolic link is written through to the
// regular file it leads to and stays a link. Overlapping saves run one after
// the other.
boost::asio::awaitable<common::Result<void>> save_zendra_configuration(
    nlohmann::json config, ServiceMode mode, EmbeddedServiceState service,
    std::function<common::Result<std::filesystem::path>()> config_path = get_config_path);

// Stops the embedded broker, deletes its queue database once the broker
// has closed it (waiting for that within the stop's limit), and starts the
// broker again; also after a failure past the stop, whose reply then says
// whether the broker runs again.
boost::asio::awaitable<common::Result<void>> reset_zendra_database(EmbeddedServiceState service,
                                                                   Console console = Console::standard());

// The external broker commands: thin wrappers over external broker control.
// The install, the clean-up and the stop refuse in embedded mode, where the
// liveness address is answered by the application's own broker, with
// "Cannot {set up | uninstall | stop} the daemon service: the broker runs
// inside the application (embedded mode)", touching no process.
boost::asio::awaitable<common::Result<void>> setup_daemon_service_cmd(std::shared_ptr<AppHandle> app, ServiceMode mode,
                                                                      ExternalBrokerSettings settings = {});
// The status as its JSON text ({"installed":..,"running":..}).
boost::asio::awaitable<common::Result<std::string>> check_service_status(ProbeSettings settings = {});
boost::asio::awaitable<common::Result<void>> cleanup_daemon_service(ServiceMode mode,
                                                                    ExternalBrokerSettings settings = {});
boost::asio::awaitable<common::Result<void>> stop_daemon_service_cmd(ServiceMode mode,
                                                                     ExternalBrokerSettings settings = {});
boost::asio::awaitable<common::Result<void>> start_daemon_service_cmd(ExternalBrokerSettings settings = {});

}  // namespace app
