// The dispatcher: the eleven names and their kinds, where each command runs,
// how its arguments are taken (stored state, the request's `config`), the
// answer given exactly once, and the two trace spans with their fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/commands/commands.hpp"
#include "commands_test_support.hpp"
#include "common/log.hpp"

namespace app {
namespace {

using common::log::CaptureSink;
using nlohmann::json;
using testing::CommandsTest;
using testing::error_of;
using testing::ReplyBox;
using testing::StubHttpServer;
using testing::StubReply;
using testing::value_of;

class DispatcherTest : public CommandsTest {};

TEST_F(DispatcherTest, TheTableHasTheElevenNamesWithTheirKinds) {
  const std::vector<std::pair<std::string, CommandKind>> want = {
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
  ASSERT_EQ(command_table().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(command_table()[i].name, want[i].first);
    EXPECT_EQ(command_table()[i].kind, want[i].second);
  }

  // Every one of them is taken and answered exactly once, whatever its
  // outcome (external mode: nothing listens, nothing is installed).
  state_->manage(ServiceMode::External);
  state_->manage(EmbeddedServiceState{});
  for (const auto& [name, kind] : want) {
    ReplyBox box;
    json args = name == "save_zendra_configuration" ? json{{"config", json::object()}} : json::object();
    ASSERT_TRUE(call(name, args, &box).has_value()) << name;
    EXPECT_EQ(box.count(), 1u) << name;
  }
}

TEST_F(DispatcherTest, EachNameReachesItsOwnBody) {
  // Embedded mode without a running broker, nothing listening on the
  // broker's address and no broker executable: each body then gives an
  // answer of its own. (The table itself cannot hold a name without a body
  // or two names sharing one: the dispatcher's static_asserts and the type
  // of its entries stop the build.)
  platform::testing::TempDir dir;
  const auto routes = dir.path() / "route";
  std::ofstream(routes) << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                        << "lo\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  settings_.lan_ip.route_table = routes;
  state_->manage(ServiceMode::Embedded);
  state_->manage(EmbeddedServiceState{});
  struct Case {
    std::string name;
    json args;
    json reply;         // the value, when the body succeeds
    std::string error;  // else the start of its error text
  };
  const std::vector<Case> cases = {
      {"get_lan_ip", json::object(), "127.0.0.1", ""},
      {"get_runtime_config", json::object(), {{"zendra_api_url", ""}}, ""},
      {"get_service_mode", json::object(), "embedded", ""},
      {"get_zendra_configuration", json::object(), nullptr, "Embedded service not available"},
      {"save_zendra_configuration", {{"config", json::object()}}, nullptr, "Invalid configuration format: "},
      {"reset_zendra_database", json::object(), nullptr, "Cannot reset database: embedded service not available"},
      {"setup_daemon_service", json::object(), nullptr, "Cannot set up the daemon service: "},
      {"check_service_status", json::object(), R"({"installed":false,"running":false})", ""},
      {"cleanup_daemon_service", json::object(), nullptr, "Cannot uninstall the daemon service: "},
      {"stop_daemon_service_cmd", json::object(), nullptr, "Cannot stop the daemon service: "},
      {"start_daemon_service_cmd", json::object(), nullptr, "Binary not found at:"},
  };
  ASSERT_EQ(cases.size(), command_table().size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(command_table()[i].name, c.name);
    auto reply = call(c.name, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(value_of(reply), c.reply) << c.name;
    } else {
      EXPECT_EQ(error_of(reply).rfind(c.error, 0), 0u) << c.name << ": " << error_of(reply);
    }
  }
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(DispatcherTest, OtherNamesAreNotTakenAndNeverAnswered) {
  state_->manage(ServiceMode::Embedded);
  CaptureSink logs;
  for (std::string name : {"Get_service_mode", "GET_LAN_IP", "get_lan_ip ", " get_lan_ip", "get_lan", "",
                           "get_service_mode\n", "plugin:process|restart"}) {
    bool answered = false;
    CommandRequest request{name, json::object(), "main", [&answered](CommandReply) { answered = true; }};
    EXPECT_FALSE(dispatch_command(context(), std::move(request))) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_FALSE(find_command(std::string("get_lan_ip\0x", 12)).has_value());
  // No body ran: not even a span was entered, nothing was logged.
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(DispatcherTest, SyncCommandsAnswerOnTheCallingThreadBeforeReturningAsyncOnesLater) {
  for (std::string name : {"get_lan_ip", "get_runtime_config"}) {
    ReplyBox box;
    ASSERT_TRUE(dispatch_command(context(), CommandRequest{name, json::object(), "main", box.responder()}));
    EXPECT_EQ(box.count(), 1u) << name;
    EXPECT_EQ(box.thread(), std::this_thread::get_id()) << name;
  }
  EXPECT_EQ(value_of(call("get_runtime_config")), (json{{"zendra_api_url", ""}}));

  // The synchronous commands need no state and answer while the launch
  // task has stored nothing yet.
  auto lan = call("get_lan_ip");
  ASSERT_TRUE(lan && lan->has_value());
  EXPECT_TRUE(lan->value().is_string() || lan->value().is_null());

  state_->manage(ServiceMode::External);
  ReplyBox box;
  ASSERT_TRUE(dispatch_command(context(), CommandRequest{"get_service_mode", json::object(), "main", box.responder()}));
  auto reply = box.wait();
  EXPECT_EQ(value_of(reply), json("external"));
  EXPECT_NE(box.thread(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, MissingStateFailsNamingTheArgumentAndTheCommand) {
  struct Case {
    const char* command;
    const char* argument;
  };
  // Nothing stored at all.
  for (Case c : {Case{"get_service_mode", "mode"}, Case{"get_zendra_configuration", "mode"},
                 Case{"reset_zendra_database", "service"}}) {
    EXPECT_EQ(error_of(call(c.command)), missing_state_error(c.command, c.argument)) << c.command;
  }
  EXPECT_EQ(missing_state_error("reset_zendra_database", "service"),
            "State for argument `service` of command `reset_zendra_database` is not available yet");

  // The mode is stored at setup; the service only once the launch task is
  // done, so until then the commands that take it fail without running.
  state_->manage(ServiceMode::Embedded);
  EXPECT_EQ(value_of(call("get_service_mode")), json("embedded"));
  EXPECT_EQ(error_of(call("get_zendra_configuration")), missing_state_error("get_zendra_configuration", "service"));
  EXPECT_EQ(error_of(call("save_zendra_configuration", {{"config", json::object()}})),
            missing_state_error("save_zendra_configuration", "service"));
  EXPECT_FALSE(std::filesystem::exists(config_file().parent_path()));

  // Once stored, the same call runs its body.
  auto service = std::make_unique<EmbeddedZendraService>(broker_config());
  state_->manage(EmbeddedServiceState{std::make_shared<LockedEmbeddedService>(std::move(service))});
  auto config = call("get_zendra_configuration");
  ASSERT_TRUE(config && config->has_value()) << error_of(config);
  EXPECT_EQ(config->value(), broker_config().to_json_value().value());
}

TEST_F(DispatcherTest, SaveWithoutConfigFailsBeforeItsBodyRunsAndWritesNothing) {
  state_->manage(ServiceMode::Embedded);
  state_->manage(EmbeddedServiceState{});
  CaptureSink logs;
  const std::string want =
      missing_argument_error("save_zendra_configuration", "config", "the request has no member of that name");
  EXPECT_EQ(want,
            "Command `save_zendra_configuration` is missing argument `config`: the request has no member of "
            "that name");
  for (json args : {json::object(), json{{"Config", json::object()}}, json(nullptr), json::array()})
    EXPECT_EQ(error_of(call("save_zendra_configuration", args)), want) << args.dump();
  EXPECT_FALSE(logs.contains("Saving Zendra configuration..."));
  EXPECT_FALSE(std::filesystem::exists(config_file().parent_path()));

  // Any JSON value is taken; reading it as a configuration is the body's work.
  auto bad = call("save_zendra_configuration", {{"config", 42}});
  EXPECT_EQ(error_of(bad).rfind("Invalid configuration format: ", 0), 0u) << error_of(bad);
}

// The span events of one capture, as "name:phase".
std::vector<std::string> span_trace(const CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (const auto* phase = e.field(kSpanPhaseField))
      out.push_back(e.message + ":" + *phase);
    else if (e.message == "answered")
      out.push_back("answered");
  }
  return out;
}

TEST_F(DispatcherTest, SpansCarryTheirFieldsAndWrapTheWork) {
  CaptureSink logs;
  auto answered = [](CommandReply) { common::log::info("test", "answered"); };
  ASSERT_TRUE(dispatch_command(context(), CommandRequest{"get_runtime_config", json::object(), "main", answered}));
  EXPECT_EQ(span_trace(logs),
            (std::vector<std::string>{"ipc::request::handler:enter", "ipc::request::run:enter", "answered",
                                      "ipc::request::run:exit", "ipc::request::handler:exit"}));
  for (const auto& e : logs.events()) {
    if (!e.field(kSpanPhaseField)) continue;
    EXPECT_EQ(e.target, "app_lib");
    EXPECT_EQ(e.level, common::log::Level::Debug);
    if (e.message == kHandlerSpan) {
      EXPECT_EQ(*e.field("cmd"), "get_runtime_config");
      EXPECT_EQ(*e.field("kind"), "sync");
      EXPECT_EQ(*e.field("loc.line"), "0");
      EXPECT_EQ(*e.field("loc.col"), "0");
      EXPECT_EQ(*e.field("is_internal"), "false");
      EXPECT_EQ(e.fields.size(), 6u);
    } else {
      EXPECT_EQ(e.fields.size(), 1u);  // the run span has no fields of its own
    }
  }
}

TEST_F(DispatcherTest, AnAsyncRunSpanIsEnteredAtEachResumeAndTheHandlerSpanLeftAtOnce) {
  // A status probe that waits for a slow answer pauses its task several times.
  StubHttpServer broker([](std::size_t) {
    auto reply = StubReply::healthy();
    reply.delay = std::chrono::milliseconds(30);
    return reply;
  });
  settings_.probe.url.port = broker.port();
  CaptureSink logs;
  ReplyBox box;
  auto responder = box.responder();
  auto answered = [responder](CommandReply reply) {
    common::log::info("test", "answered");
    responder(std::move(reply));
  };
  ASSERT_TRUE(dispatch_command(context(), CommandRequest{"check_service_status", json::object(), "main", answered}));
  auto handler_done = span_trace(logs);
  ASSERT_GE(handler_done.size(), 2u);
  EXPECT_EQ(handler_done.front(), "ipc::request::handler:enter");
  EXPECT_NE(std::find(handler_done.begin(), handler_done.end(), "ipc::request::handler:exit"), handler_done.end());
  EXPECT_EQ(value_of(box.wait()), json(R"({"installed":true,"running":true})"));

  // The run span's events alternate, one resumption at a time, and the
  // answer is given inside one of them.
  std::vector<std::string> run;
  for (const auto& entry : span_trace(logs))
    if (entry.rfind("ipc::request::run", 0) == 0 || entry == "answered") run.push_back(entry);
  // Wait (bounded) for the exit that follows the answer.
  for (int i = 0; i < 500 && (run.empty() || run.back() != "ipc::request::run:exit"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.clear();
    for (const auto& entry : span_trace(logs))
      if (entry.rfind("ipc::request::run", 0) == 0 || entry == "answered") run.push_back(entry);
  }
  std::size_t enters = 0;
  bool inside = false;
  for (const auto& entry : run) {
    if (entry == "answered") {
      EXPECT_TRUE(inside);
      continue;
    }
    bool enter = entry == "ipc::request::run:enter";
    EXPECT_NE(enter, inside) << "unbalanced run span";
    inside = enter;
    if (enter) ++enters;
  }
  EXPECT_FALSE(inside);
  EXPECT_GE(enters, 3u) << "the probe's connect, write and read each resume the task";
  for (const auto& e : logs.find(std::string(kHandlerSpan), "app_lib")) EXPECT_EQ(*e.field("kind"), "async");
}

TEST_F(DispatcherTest, CallsOfOneCommandRunAtTheSameTime) {
  // Four probes reach a broker that never answers: all four are in flight
  // at once before the first gives up.
  StubHttpServer broker([](std::size_t) { return StubReply::hang(); });
  settings_.probe.url.port = broker.port();
  settings_.probe.quick_limit = std::chrono::milliseconds(2000);
  std::vector<std::unique_ptr<ReplyBox>> boxes;
  for (int i = 0; i < 4; ++i) {
    boxes.push_back(std::make_unique<ReplyBox>());
    ASSERT_TRUE(dispatch_command(
        context(), CommandRequest{"check_service_status", json::object(), "main", boxes.back()->responder()}));
  }
  for (int i = 0; i < 1000 && broker.requests() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(broker.requests(), 4u);
  for (auto& box : boxes) EXPECT_EQ(box->count(), 0u);
  for (auto& box : boxes) EXPECT_EQ(value_of(box->wait()), json(R"({"installed":false,"running":false})"));
}

TEST_F(DispatcherTest, WithoutARuntimeAnAsyncCommandIsStillAnswered) {
  auto ctx = context();
  ctx.executor = {};
  ReplyBox box;
  ASSERT_TRUE(dispatch_command(ctx, CommandRequest{"get_service_mode", json::object(), "main", box.responder()}));
  EXPECT_EQ(box.count(), 1u);
  EXPECT_EQ(error_of(box.wait()), "Command `get_service_mode` cannot run: the application has no runtime");
}

TEST(StateStore, HoldsOneValuePerTypeForGood) {
  StateStore store;
  EXPECT_EQ(store.try_get<ServiceMode>(), nullptr);
  EXPECT_TRUE(store.manage(ServiceMode::External));
  EXPECT_FALSE(store.manage(ServiceMode::Embedded));
  ASSERT_NE(store.try_get<ServiceMode>(), nullptr);
  EXPECT_EQ(*store.try_get<ServiceMode>(), ServiceMode::External);
  EXPECT_FALSE(store.contains<EmbeddedServiceState>());
  EXPECT_TRUE(store.manage(EmbeddedServiceState{}));
  EXPECT_TRUE(store.try_get<EmbeddedServiceState>()->empty());
}

}  // namespace
}  // namespace app
