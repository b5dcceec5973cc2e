#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <string>
#include <utility>

#include "app/commands.hpp"
#include "common/log.hpp"
#include "spans.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;
namespace log = common::log;
using nlohmann::json;

namespace {

const std::vector<CommandInfo> kCommands = {
    {"get_lan_ip", CommandKind::Sync},
    {"get_runtime_config", CommandKind::Sync},
    {"get_service_mode", CommandKind::Async},
    {"get_zendra_configuration", CommandKind::Async},
    {"save_zendra_configuration", CommandKind::Async},
    {"reset_zendra_database", CommandKind::Async},
    {"setup_daemon_service", CommandKind::Async},
    {"check_service_status", CommandKind::Async},
    {"cleanup_daemon_service", CommandKind::Async},
    {"stop_daemon_service_cmd", CommandKind::Async},
    {"start_daemon_service_cmd", CommandKind::Async},
};

common::Unexpected<common::Error> fail(std::string text) { return common::unexpected(common::Error{std::move(text)}); }

CommandReply null_reply(const common::Result<void>& outcome) {
  if (!outcome) return fail(outcome.error().text());
  return json(nullptr);
}

// Answers the request exactly once: with the command's reply, or, when the
// task is destroyed before it got that far (the runtime shut down under
// it), with an error.
class ReplyOnce {
 public:
  ReplyOnce(CommandResponder respond, std::string command)
      : respond_(std::move(respond)), command_(std::move(command)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (respond_) send(fail("Command `" + command_ + "` was cancelled before it finished"));
  }

  void send(CommandReply reply) {
    auto respond = std::exchange(respond_, nullptr);
    if (!respond) return;
    try {
      respond(std::move(reply));
    } catch (const std::exception& e) {
      log::error(kCommandsTarget, "Failed to answer a command", {{"cmd", command_}, {"error", e.what()}});
    }
  }

 private:
  CommandResponder respond_;
  std::string command_;
};

template <typename T>
common::Result<std::shared_ptr<const T>> take_state(const StateStore* store, std::string_view command,
                                                    std::string_view argument) {
  auto value = store ? store->template try_get<T>() : nullptr;
  if (!value) return fail(missing_state_error(command, argument));
  return value;
}

CommandReply run_sync(const CommandInfo& info, const CommandSettings& settings) {
  if (info.name == "get_lan_ip") return get_lan_ip(settings.lan_ip);
  return get_runtime_config();
}

// The body of an asynchronous command with its arguments taken in the
// order of the dispatcher's table.
asio::awaitable<CommandReply> run_async(std::string command, json args, std::shared_ptr<StateStore> store,
                                        std::shared_ptr<AppHandle> handle,
                                        std::shared_ptr<const CommandSettings> settings) {
  if (command == "get_service_mode") {
    auto mode = take_state<ServiceMode>(store.get(), command, "mode");
    if (!mode) co_return fail(mode.error().text());
    co_return json(get_service_mode(**mode));
  }
  if (command == "get_zendra_configuration") {
    auto mode = take_state<ServiceMode>(store.get(), command, "mode");
    if (!mode) co_return fail(mode.error().text());
    auto service = take_state<EmbeddedServiceState>(store.get(), command, "service");
    if (!service) co_return fail(service.error().text());
    co_return co_await get_zendra_configuration(**mode, **service);
  }
  if (command == "save_zendra_configuration") {
    if (!args.is_object() || !args.contains("config"))
      co_return fail(missing_argument_error(command, "config", "the request has no member of that name"));
    json config = args["config"];
    auto mode = take_state<ServiceMode>(store.get(), command, "mode");
    if (!mode) co_return fail(mode.error().text());
    auto service = take_state<EmbeddedServiceState>(store.get(), command, "service");
    if (!service) co_return fail(service.error().text());
    auto lookup = settings->config_path ? settings->config_path : get_config_path;
    co_return null_reply(co_await save_zendra_configuration(std::move(config), **mode, **service, lookup));
  }
  if (command == "reset_zendra_database") {
    auto service = take_state<EmbeddedServiceState>(store.get(), command, "service");
    if (!service) co_return fail(service.error().text());
    co_return null_reply(co_await reset_zendra_database(**service, settings->console));
  }
  if (command == "setup_daemon_service") {
    // The mode decides whether the liveness address is our own broker's.
    auto mode = store ? store->try_get<ServiceMode>() : nullptr;
    co_return null_reply(
        co_await setup_daemon_service_cmd(handle, mode ? *mode : ServiceMode::External, settings->external));
  }
  if (command == "check_service_status") {
    auto status = co_await check_service_status(settings->probe);
    if (!status) co_return fail(status.error().text());
    // A text reply becomes a JSON string.
    co_return json(std::move(*status));
  }
  if (command == "cleanup_daemon_service") co_return null_reply(co_await cleanup_daemon_service(settings->external));
  if (command == "stop_daemon_service_cmd") co_return null_reply(co_await stop_daemon_service_cmd(settings->external));
  co_return null_reply(co_await start_daemon_service_cmd(settings->external));
}

asio::awaitable<void> command_task(std::string command, CommandRequest request, std::shared_ptr<StateStore> store,
                                   std::shared_ptr<AppHandle> handle, std::shared_ptr<const CommandSettings> settings) {
  ReplyOnce reply(std::move(request.respond), command);
  CommandReply outcome = fail("Command `" + command + "` failed");
  try {
    outcome =
        co_await run_async(command, std::move(request.args), std::move(store), std::move(handle), std::move(settings));
  } catch (const std::exception& e) {
    log::error(kCommandsTarget, "Command failed unexpectedly", {{"cmd", command}, {"error", e.what()}});
    outcome = fail("Command `" + command + "` failed: " + e.what());
  }
  reply.send(std::move(outcome));
}

std::shared_ptr<const CommandSettings> default_settings() {
  static const auto settings = std::make_shared<const CommandSettings>();
  return settings;
}

}  // namespace

const std::vector<CommandInfo>& command_table() { return kCommands; }

std::optional<CommandInfo> find_command(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return entry;
  return std::nullopt;
}

std::string_view kind_name(CommandKind kind) { return kind == CommandKind::Sync ? "sync" : "async"; }

std::string missing_state_error(std::string_view command, std::string_view argument) {
  return "State for argument `" + std::string(argument) + "` of command `" + std::string(command) +
         "` is not available yet";
}

std::string missing_argument_error(std::string_view command, std::string_view argument, std::string_view reason) {
  return "Command `" + std::string(command) + "` is missing argument `" + std::string(argument) +
         "`: " + std::string(reason);
}

bool dispatch_command(const CommandContext& context, CommandRequest request) {
  auto info = find_command(request.command);
  if (!info) return false;
  auto settings = context.settings ? context.settings : default_settings();

  detail::Span handler(kCommandsTarget, kHandlerSpan,
                       {{"cmd", std::string(info->name)},
                        {"kind", kind_name(info->kind)},
                        {"loc.line", 0},
                        {"loc.col", 0},
                        {"is_internal", false}});
  detail::SpanScope handler_scope(&handler);
  auto run = std::make_shared<const detail::Span>(kCommandsTarget, kRunSpan);
  std::string command(info->name);

  if (info->kind == CommandKind::Sync) {
    ReplyOnce reply(std::move(request.respond), command);
    CommandReply outcome = fail("Command `" + command + "` failed");
    {
      detail::SpanScope run_scope(run.get());
      try {
        outcome = run_sync(*info, *settings);
      } catch (const std::exception& e) {
        log::error(kCommandsTarget, "Command failed unexpectedly", {{"cmd", command}, {"error", e.what()}});
        outcome = fail("Command `" + command + "` failed: " + e.what());
      }
      reply.send(std::move(outcome));
    }
    return true;
  }

  if (!context.executor) {
    ReplyOnce reply(std::move(request.respond), command);
    reply.send(fail("Command `" + command + "` cannot run: the application has no runtime"));
    return true;
  }
  // The task runs on a strand of its own whose executor enters the run span
  // around every resumption.
  auto strand = asio::make_strand(zendra::runtime::unstranded(context.executor));
  auto executor = detail::with_span(strand, run);
  auto task = command_task(command, std::move(request), context.state, context.app, std::move(settings));
  asio::co_spawn(executor, std::move(task), [command](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(kCommandsTarget, "Command task ended by an exception", {{"cmd", command}, {"error", e.what()}});
    } catch (...) {
      log::error(kCommandsTarget, "Command task ended by an exception", {{"cmd", command}});
    }
  });
  return true;
}

}  // namespace app
