#include "app/hosting/service_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/testing/stub_http_server.hpp"
#include "common/log.hpp"
#include "platform/testing/foreign_listener.hpp"

namespace app {
namespace {
using namespace std::chrono_literals;
using testing::closed_port;
using testing::run_awaitable;
using testing::StubHttpServer;
using testing::StubReply;
using Clock = std::chrono::steady_clock;

ProbeSettings aimed_at(std::uint16_t port) {
  ProbeSettings settings;
  settings.url.port = port;
  return settings;
}

TEST(ServiceMode, DetectionAgainstStubsKeepsItsTimeLimits) {
  struct Case {
    const char* name;
    StubHttpServer::Respond respond;  // null: nothing listens
    ServiceStatus want_status;
    ServiceMode want_mode;
    std::size_t want_requests;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // An answer, or a refused connection, ends the detection at once. Such
  // cases run with both limits at a minute, so that a detection that waited
  // for one would show it by far, while a loaded machine (an ASan build
  // beside others has taken 4.5 s to answer) stays well within the bound.
  constexpr auto kPrompt = 20000ms;
  constexpr auto kLongLimit = 60000ms;
  const Case cases[] = {
      {"nothing listening", nullptr, {false, false}, ServiceMode::Embedded, 0, 0ms, kPrompt},
      {"a healthy broker",
       [](std::size_t) { return StubReply::healthy(); },
       {true, true},
       ServiceMode::External,
       2,
       0ms,
       kPrompt},
      {"404",
       [](std::size_t) { return StubReply::with(404, "not found"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       kPrompt},
      {"500 with the health body",
       [](std::size_t) { return StubReply::with(500, testing::kHealthBody); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       kPrompt},
      {"200 from a web server",
       [](std::size_t) { return StubReply::with(200, "<html>It works!</html>"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       kPrompt},
      {"200 with other JSON",
       [](std::size_t) { return StubReply::with(200, R"({"status":"ok"})"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       kPrompt},
      // The quick probe gives up after its 2 seconds.
      {"accepts and hangs",
       [](std::size_t) { return StubReply::hang(); },
       {false, false},
       ServiceMode::Embedded,
       1,
       1900ms,
       3000ms},
      // The running check gives up after its 5 seconds; the quick answer
      // alone still means an external broker.
      {"answers once, then hangs",
       [](std::size_t i) { return i == 0 ? StubReply::healthy() : StubReply::hang(); },
       {true, false},
       ServiceMode::External,
       2,
       4900ms,
       6500ms},
  };
  for (const auto& c : cases) {
    // Each phase gets a fresh stub, so request indices start at 0 again.
    auto make_stub = [&]() { return c.respond ? std::make_unique<StubHttpServer>(c.respond) : nullptr; };

    // The status, with the limits shortened: only the answers matter here
    // (3 s, not less: a stub's answer on a loaded machine can take a second).
    auto stub = make_stub();
    ProbeSettings quick = aimed_at(stub ? stub->port() : closed_port());
    quick.quick_limit = 3s;
    quick.running_limit = 3s;
    auto status = run_awaitable(probe_service_status(quick));
    ASSERT_TRUE(status) << c.name << ": " << status.error().text();
    EXPECT_EQ(*status, c.want_status) << c.name;
    if (stub) {
      EXPECT_EQ(stub->requests(), c.want_requests) << c.name;
    }

    // The detection with the real limits, or, where the answer alone ends
    // it, with long ones.
    stub = make_stub();
    ProbeSettings settings = aimed_at(stub ? stub->port() : closed_port());
    if (c.below == kPrompt) {
      settings.quick_limit = kLongLimit;
      settings.running_limit = kLongLimit;
    }
    common::log::CaptureSink sink;
    auto started = Clock::now();
    ServiceMode mode = run_awaitable(detect_service_mode(settings));
    auto took = Clock::now() - started;
    EXPECT_EQ(mode, c.want_mode) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    const char* want_log = c.want_mode == ServiceMode::External ? "Detected external Zendra service"
                                                                : "No external service detected, using embedded mode";
    EXPECT_TRUE(sink.contains(want_log, kServiceModeTarget)) << c.name;
  }
}

constexpr const char* kForeignWarning =
    "A program of another user listens on the broker's address; its answer is not taken for this user's broker";
constexpr const char* kUnknownWarning =
    "The owner of the broker's address cannot be told; its answer is not taken for this user's broker";

// A healthy answer counts only when every listener that can serve the
// address is ours or root's; the listeners are given here, the answer comes
// from a stub of ours.
TEST(ServiceMode, AnAnswerCountsOnlyWhenItsListenersAreOursOrRoots) {
  using Found = common::Result<std::vector<platform::TcpListener>>;
  const uid_t self = ::geteuid();
  const uid_t other = self == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    Found listeners;
    ServiceMode want;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"ours", std::vector<platform::TcpListener>{{"127.0.0.1", self}}, ServiceMode::External, nullptr},
      {"root's, dual-stack", std::vector<platform::TcpListener>{{"::", 0}}, ServiceMode::External, nullptr},
      {"another user's", std::vector<platform::TcpListener>{{"0.0.0.0", other}}, ServiceMode::Embedded,
       kForeignWarning},
      {"ours and another user's", std::vector<platform::TcpListener>{{"127.0.0.1", self}, {"::", other}},
       ServiceMode::Embedded, kForeignWarning},
      {"none found", std::vector<platform::TcpListener>{}, ServiceMode::Embedded, kUnknownWarning},
      {"the tables cannot be read", common::unexpected(common::Error{"Cannot read /proc/net/tcp: Permission denied"}),
       ServiceMode::Embedded, kUnknownWarning},
  };
  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  for (const auto& c : cases) {
    ProbeSettings settings = aimed_at(broker.port());
    std::vector<std::uint16_t> asked;
    settings.listeners = [&](std::uint16_t port) {
      asked.push_back(port);
      return c.listeners;
    };
    common::log::CaptureSink sink;
    EXPECT_EQ(run_awaitable(detect_service_mode(settings)), c.want) << c.name;
    const bool ours = c.want == ServiceMode::External;
    // Both probes ask, each while its own connection is open.
    EXPECT_EQ(asked, std::vector<std::uint16_t>(ours ? 2 : 1, broker.port())) << c.name;
    EXPECT_EQ(run_awaitable(check_running(settings)), ours) << c.name;
    if (!c.warning) {
      EXPECT_TRUE(sink.find(kForeignWarning).empty() && sink.find(kUnknownWarning).empty()) << c.name;
      continue;
    }
    auto warned = sink.find(c.warning, kServiceInstallerTarget);
    ASSERT_FALSE(warned.empty()) << c.name;
    EXPECT_EQ(warned[0].level, common::log::Level::Warn) << c.name;
    const std::string* url = warned[0].field("url");
    EXPECT_TRUE(url && *url == settings.url.to_string()) << c.name;
    if (c.warning == kForeignWarning) {
      const std::string* uid = warned[0].field("uid");
      EXPECT_TRUE(uid && *uid == std::to_string(other)) << c.name;
    }
    EXPECT_TRUE(sink.contains("No external service detected, using embedded mode", kServiceModeTarget)) << c.name;
  }
}

// The real case: as root, a child of user 65534 listens first on the
// broker's port, on each address that serves 127.0.0.1, and answers as a
// broker does. No probe takes it for ours, and the warning names its user;
// the same child as our own user is our broker.
TEST(ServiceMode, ABrokerOfAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const std::string reply = platform::testing::http_json_reply(testing::kHealthBody);
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    platform::testing::ForeignListener foreign(address, 0, 65534, reply);
    if (!foreign.error().empty() && std::string(address) == "::") continue;  // no IPv6 here
    ASSERT_EQ(foreign.error(), "") << address;
    ProbeSettings settings = aimed_at(foreign.port());
    settings.health_tries = 2;
    settings.health_interval = 1ms;

    common::log::CaptureSink sink;
    EXPECT_EQ(run_awaitable(detect_service_mode(settings)), ServiceMode::Embedded) << address;
    auto warned = sink.find(kForeignWarning, kServiceInstallerTarget);
    ASSERT_EQ(warned.size(), 1u) << address;
    EXPECT_EQ(*warned[0].field("uid"), "65534") << address;
    EXPECT_EQ(*warned[0].field("address"), address) << address;
    auto status = run_awaitable(probe_service_status(settings));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ServiceStatus{false, false})) << address;
    auto waited = run_awaitable(wait_for_healthy(nullptr, settings));
    ASSERT_FALSE(waited) << address;
    EXPECT_EQ(waited.error().text(), "Service failed to become healthy within 10 seconds");
  }
  platform::testing::ForeignListener own("127.0.0.1", 0, ::geteuid(), reply);
  ASSERT_EQ(own.error(), "");
  EXPECT_EQ(run_awaitable(detect_service_mode(aimed_at(own.port()))), ServiceMode::External);
}

TEST(ServiceMode, WaitForHealthyCountsTries) {
  // Unhealthy for the first five requests, healthy from the sixth.
  StubHttpServer stub([](std::size_t i) { return i < 5 ? StubReply::with(503, "starting") : StubReply::healthy(); });
  ProbeSettings settings = aimed_at(stub.port());
  settings.health_interval = 10ms;
  auto app = std::make_shared<RecordingAppHandle>();
  auto waited = run_awaitable(wait_for_healthy(app, settings));
  EXPECT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(stub.requests(), 6u);
  EXPECT_EQ(
      app->events(),
      (std::vector<RecordingAppHandle::Event>{{"service:health_check", "Waiting for service to become healthy"}}));

  StubHttpServer never([](std::size_t) { return StubReply::with(503, "starting"); });
  ProbeSettings failing = aimed_at(never.port());
  failing.health_interval = 1ms;
  auto gave_up = run_awaitable(wait_for_healthy(nullptr, failing));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().text(), "Service failed to become healthy within 10 seconds");
  EXPECT_EQ(never.requests(), 20u) << "no probe before the first sleep, exactly 20 tries";
}

TEST(ServiceMode, StatusJson) {
  EXPECT_EQ(serialize_service_status({false, false}), R"({"installed":false,"running":false})");
  EXPECT_EQ(serialize_service_status({true, false}), R"({"installed":true,"running":false})");
  EXPECT_EQ(serialize_service_status({true, true}), R"({"installed":true,"running":true})");
  EXPECT_EQ(broker_liveness_url().to_string(), "http://127.0.0.1:7888/livez");
}

}  // namespace
}  // namespace app
