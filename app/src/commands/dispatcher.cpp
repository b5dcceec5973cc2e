// The dispatcher: one table of the eleven commands, each row with its name,
// its kind and its body. A request is looked up by its exact name and runs
// its row's body, at once (sync) or as a task (async); a name that is not in
// the table is not taken, and there is no other way to reach a body.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "app/commands/commands.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "spans.hpp"
#include "zendra/runtime.hpp"

namespace app {

namespace asio = boost::asio;
namespace log = common::log;
using nlohmann::json;

namespace {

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

// What a command's body is given: the request's arguments and what the
// dispatcher's context holds. Each body takes its own arguments from it, in
// the order of the table of the commands.
struct CommandCall {
  std::string command;
  json args;
  std::shared_ptr<StateStore> store;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<const CommandSettings> settings;
};

// A synchronous body runs on the dispatcher's thread and answers before the
// dispatcher returns; an asynchronous one is a task on the runtime. The two
// are different types, so no entry can hold a body of the other kind.
using SyncBody = CommandReply (*)(const CommandCall& call);
using AsyncBody = asio::awaitable<CommandReply> (*)(CommandCall call);

// One row of the table: the name, the kind and the body. The only ways to
// make one are `sync` and `async`, each with a body of its own kind, and
// there is no empty entry (no default constructor), so a name without a
// body does not compile.
class CommandEntry {
 public:
  // A null body makes the table ill-formed: the throw cannot run at
  // compile time.
  static consteval CommandEntry sync(std::string_view name, SyncBody body) {
    if (body == nullptr) throw "every command needs its body";
    return CommandEntry({name, CommandKind::Sync}, body);
  }
  static consteval CommandEntry async(std::string_view name, AsyncBody body) {
    if (body == nullptr) throw "every command needs its body";
    return CommandEntry({name, CommandKind::Async}, body);
  }

  constexpr const CommandInfo& info() const { return info_; }
  constexpr const std::variant<SyncBody, AsyncBody>& body() const { return body_; }

 private:
  constexpr CommandEntry(CommandInfo info, std::variant<SyncBody, AsyncBody> body) : info_(info), body_(body) {}

  CommandInfo info_;
  std::variant<SyncBody, AsyncBody> body_;
};

// ---- argument sources ------------------------------------------------------

template <typename T>
common::Result<std::shared_ptr<const T>> take_state(const CommandCall& call, std::string_view argument) {
  auto value = call.store ? call.store->template try_get<T>() : nullptr;
  if (!value) return fail(missing_state_error(call.command, argument));
  return value;
}

common::Result<json> take_request_argument(const CommandCall& call, const std::string& argument) {
  if (!call.args.is_object() || !call.args.contains(argument))
    return fail(missing_argument_error(call.command, argument, "the request has no member of that name"));
  return call.args[argument];
}

// ---- the bodies, one for each command ----------------------------------------

CommandReply lan_ip_body(const CommandCall& call) { return get_lan_ip(call.settings->lan_ip); }

CommandReply runtime_config_body(const CommandCall& /*call*/) { return get_runtime_config(); }

asio::awaitable<CommandReply> service_mode_body(CommandCall call) {
  auto mode = take_state<ServiceMode>(call, "mode");
  if (!mode) co_return fail(mode.error().text());
  co_return json(get_service_mode(**mode));
}

asio::awaitable<CommandReply> get_configuration_body(CommandCall call) {
  auto mode = take_state<ServiceMode>(call, "mode");
  if (!mode) co_return fail(mode.error().text());
  auto service = take_state<EmbeddedServiceState>(call, "service");
  if (!service) co_return fail(service.error().text());
  co_return co_await get_zendra_configuration(**mode, **service);
}

asio::awaitable<CommandReply> save_configuration_body(CommandCall call) {
  auto config = take_request_argument(call, "config");
  if (!config) co_return fail(config.error().text());
  auto mode = take_state<ServiceMode>(call, "mode");
  if (!mode) co_return fail(mode.error().text());
  auto service = take_state<EmbeddedServiceState>(call, "service");
  if (!service) co_return fail(service.error().text());
  auto lookup = call.settings->config_path ? call.settings->config_path : get_config_path;
  co_return null_reply(co_await save_zendra_configuration(std::move(*config), **mode, **service, lookup));
}

asio::awaitable<CommandReply> reset_database_body(CommandCall call) {
  auto service = take_state<EmbeddedServiceState>(call, "service");
  if (!service) co_return fail(service.error().text());
  co_return null_reply(co_await reset_zendra_database(**service, call.settings->console));
}

// The mode decides whether the liveness address is our own broker's. Setup
// stores it before any command can run; it is not one of the install's,
// clean-up's or stop's arguments, so without it they act as in external
// mode.
ServiceMode stored_mode(const CommandCall& call) {
  auto mode = call.store ? call.store->try_get<ServiceMode>() : nullptr;
  return mode ? *mode : ServiceMode::External;
}

asio::awaitable<CommandReply> setup_daemon_body(CommandCall call) {
  co_return null_reply(co_await setup_daemon_service_cmd(call.app, stored_mode(call), call.settings->external));
}

asio::awaitable<CommandReply> service_status_body(CommandCall call) {
  auto status = co_await check_service_status(call.settings->probe);
  if (!status) co_return fail(status.error().text());
  // A text reply becomes a JSON string.
  co_return json(std::move(*status));
}

asio::awaitable<CommandReply> cleanup_daemon_body(CommandCall call) {
  co_return null_reply(co_await cleanup_daemon_service(stored_mode(call), call.settings->external));
}

asio::awaitable<CommandReply> stop_daemon_body(CommandCall call) {
  co_return null_reply(co_await stop_daemon_service_cmd(stored_mode(call), call.settings->external));
}

asio::awaitable<CommandReply> start_daemon_body(CommandCall call) {
  co_return null_reply(co_await start_daemon_service_cmd(call.settings->external));
}

// ---- the table -----------------------------------------------------------------

constexpr std::array kCommands = {
    CommandEntry::sync("get_lan_ip", lan_ip_body),
    CommandEntry::sync("get_runtime_config", runtime_config_body),
    CommandEntry::async("get_service_mode", service_mode_body),
    CommandEntry::async("get_zendra_configuration", get_configuration_body),
    CommandEntry::async("save_zendra_configuration", save_configuration_body),
    CommandEntry::async("reset_zendra_database", reset_database_body),
    CommandEntry::async("setup_daemon_service", setup_daemon_body),
    CommandEntry::async("check_service_status", service_status_body),
    CommandEntry::async("cleanup_daemon_service", cleanup_daemon_body),
    CommandEntry::async("stop_daemon_service_cmd", stop_daemon_body),
    CommandEntry::async("start_daemon_service_cmd", start_daemon_body),
};

// No two entries share a name (the first would hide the second) or a body
// (one of them would run the other's command).
consteval bool names_and_bodies_distinct() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].info().name == kCommands[j].info().name || kCommands[i].body() == kCommands[j].body())
        return false;
  return true;
}
static_assert(kCommands.size() == 11, "the application has eleven commands");
static_assert(names_and_bodies_distinct(), "every command has a name and a body of its own");

constexpr auto kCommandInfos = [] {
  std::array<CommandInfo, kCommands.size()> infos{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) infos[i] = kCommands[i].info();
  return infos;
}();

const CommandEntry* find_entry(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.info().name == name) return &entry;
  return nullptr;
}

CommandReply failure_of(const std::string& command, const std::exception& e) {
  log::error(kCommandsTarget, "Command failed unexpectedly", {{"cmd", command}, {"error", e.what()}});
  return fail("Command `" + command + "` failed: " + e.what());
}

// An asynchronous command's task: its body, then its one answer.
asio::awaitable<void> command_task(AsyncBody body, CommandCall call, CommandResponder respond) {
  const std::string command = call.command;
  ReplyOnce reply(std::move(respond), command);
  CommandReply outcome = fail("Command `" + command + "` failed");
  try {
    outcome = co_await body(std::move(call));
  } catch (const std::exception& e) {
    outcome = failure_of(command, e);
  }
  reply.send(std::move(outcome));
}

// Runs a synchronous body inside the run span and answers before returning.
void run_sync(SyncBody body, const CommandCall& call, CommandResponder respond, const detail::Span& run) {
  ReplyOnce reply(std::move(respond), call.command);
  detail::SpanScope run_scope(&run);
  CommandReply outcome = fail("Command `" + call.command + "` failed");
  try {
    outcome = body(call);
  } catch (const std::exception& e) {
    outcome = failure_of(call.command, e);
  }
  reply.send(std::move(outcome));
}

// Spawns an asynchronous body on a strand of its own whose executor enters
// the run span around every resumption.
void spawn_async(AsyncBody body, CommandCall call, CommandResponder respond, const asio::any_io_executor& runtime,
                 std::shared_ptr<const detail::Span> run) {
  if (!runtime) {
    ReplyOnce reply(std::move(respond), call.command);
    reply.send(fail("Command `" + call.command + "` cannot run: the application has no runtime"));
    return;
  }
  auto strand = asio::make_strand(zendra::runtime::unstranded(runtime));
  auto executor = detail::with_span(strand, std::move(run));
  std::string command = call.command;
  auto task = command_task(body, std::move(call), std::move(respond));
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
}

std::shared_ptr<const CommandSettings> default_settings() {
  static const auto settings = std::make_shared<const CommandSettings>();
  return settings;
}

}  // namespace

std::span<const CommandInfo> command_table() { return kCommandInfos; }

std::optional<CommandInfo> find_command(std::string_view name) {
  const CommandEntry* entry = find_entry(name);
  if (!entry) return std::nullopt;
  return entry->info();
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
  const CommandEntry* entry = find_entry(request.command);
  if (!entry) return false;
  const CommandInfo& info = entry->info();

  detail::Span handler(kCommandsTarget, kHandlerSpan,
                       {{"cmd", std::string(info.name)},
                        {"kind", kind_name(info.kind)},
                        {"loc.line", 0},
                        {"loc.col", 0},
                        {"is_internal", false}});
  detail::SpanScope handler_scope(&handler);
  auto run = std::make_shared<const detail::Span>(kCommandsTarget, kRunSpan);
  CommandCall call{std::string(info.name), std::move(request.args), context.state, context.app,
                   context.settings ? context.settings : default_settings()};
  // Both kinds are handled here and nothing else: every entry has a body.
  std::visit(common::Overloaded{
                 [&](SyncBody body) { run_sync(body, call, std::move(request.respond), *run); },
                 [&](AsyncBody body) {
                   spawn_async(body, std::move(call), std::move(request.respond), context.executor, run);
                 },
             },
             entry->body());
  return true;
}

}  // namespace app
