#include "app/service_mode.hpp"

#include <gtest/gtest.h>

#include "app/testing/stub_http_server.hpp"
#include "common/log.hpp"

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
  const Case cases[] = {
      {"nothing listening", nullptr, {false, false}, ServiceMode::Embedded, 0, 0ms, 1000ms},
      {"a healthy broker",
       [](std::size_t) { return StubReply::healthy(); },
       {true, true},
       ServiceMode::External,
       2,
       0ms,
       1000ms},
      {"404",
       [](std::size_t) { return StubReply::with(404, "not found"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       1000ms},
      {"500 with the health body",
       [](std::size_t) { return StubReply::with(500, testing::kHealthBody); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       1000ms},
      {"200 from a web server",
       [](std::size_t) { return StubReply::with(200, "<html>It works!</html>"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       1000ms},
      {"200 with other JSON",
       [](std::size_t) { return StubReply::with(200, R"({"status":"ok"})"); },
       {false, false},
       ServiceMode::Embedded,
       1,
       0ms,
       1000ms},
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

    // The status, with the limits shortened: only the answers matter here.
    auto stub = make_stub();
    ProbeSettings quick = aimed_at(stub ? stub->port() : closed_port());
    quick.quick_limit = 300ms;
    quick.running_limit = 300ms;
    auto status = run_awaitable(probe_service_status(quick));
    ASSERT_TRUE(status) << c.name << ": " << status.error().text();
    EXPECT_EQ(*status, c.want_status) << c.name;
    if (stub) {
      EXPECT_EQ(stub->requests(), c.want_requests) << c.name;
    }

    // The detection with the real limits.
    stub = make_stub();
    ProbeSettings settings = aimed_at(stub ? stub->port() : closed_port());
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
