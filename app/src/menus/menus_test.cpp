// The window menu and the File menu's tasks without a display: the menu's
// items, and every dialog of the four tasks against local stubs and the
// stand-in broker executable. Only the window menu's handler is registered
// here; the tray's handler before it, and the tray's own events, are tested
// in ../tray/tray_test.cpp.
#include "app/menus/menus.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/menus/service_menu_tasks.hpp"
#include "app/testing/stub_http_server.hpp"
#include "common/invariant.hpp"
#include "common/log.hpp"
#include "menus_test_support.hpp"
#include "platform/process.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::closed_port;
using testing::Recorder;
using testing::StubHttpServer;
using testing::StubReply;

class Desktop : public testing::DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    handlers_.add([this](const MenuEvent& e) { handle_app_menu_event(app_, e); });
  }
  void install_fake_broker() {
    fs::copy_file(ZENDRA_FAKE_BROKER, beside());
    fs::permissions(beside(), fs::perms(0755));
  }
};

TEST(WindowMenu, HasFileEditAndHelpWithTheirItemsInOrder) {
  auto bar = build_app_menu();
  ASSERT_TRUE(bar);
  std::vector<std::string> rows;
  for (const auto& menu : bar->menus) {
    EXPECT_EQ(menu.kind, MenuItemKind::Submenu);
    EXPECT_TRUE(menu.enabled);
    for (const auto& item : menu.items) {
      EXPECT_TRUE(item.enabled);
      EXPECT_TRUE(item.items.empty());
      if (item.kind == MenuItemKind::Plain)
        rows.push_back(menu.text + " | " + item.id + " | " + item.text);
      else
        rows.push_back(menu.text + " | predefined " + std::to_string(static_cast<int>(item.predefined)) + " | " +
                       item.text);
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "File | install_service | Install Zendra Service",
                      "File | uninstall_service | Uninstall Zendra Service",
                      "File | start_service | Start Zendra Service",
                      "File | stop_service | Stop Zendra Service",
                      "Edit | predefined 1 | Cu_t",
                      "Edit | predefined 2 | _Copy",
                      "Edit | predefined 3 | _Paste",
                      "Edit | predefined 4 | Select _All",
                      "Help | check_updates | Check for Updates...",
                  }));
}

TEST_F(Desktop, DeclinedConfirmationsRunNothing) {
  install_fake_broker();
  ASSERT_TRUE(platform::launch_detached(beside(), app_.broker.args));
  app_.mode = ServiceMode::External;
  for (const char* id : {"install_service", "uninstall_service", "stop_service"}) {
    recorder_->answer({false});
    choose(id);
  }
  // Only the three confirmations: no setup progress (nothing was
  // installed), and the running broker was not ended.
  for (const auto& line : log()) EXPECT_EQ(line.rfind("dialog ", 0), 0u) << line;
  EXPECT_EQ(log().size(), 3u);
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
}

TEST_F(Desktop, InstallDialogs) {
  const std::string confirm =
      "dialog Install Service|Install Zendra as a system service? It will start automatically and run in the "
      "background.|info|yes/no";
  {
    // Embedded mode: the own broker answers the liveness address, so the
    // install refuses rather than report a service it did not install.
    StubHttpServer own([](std::size_t) { return StubReply::healthy(); });
    app_.broker.probe.url.port = own.port();
    app_.mode = ServiceMode::Embedded;
    recorder_->answer({true, true});
    choose("install_service");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         confirm,
                         "dialog Error|Failed to install service: Cannot set up the daemon service: the broker runs "
                         "inside the application (embedded mode)|error|ok"}));
    EXPECT_EQ(own.requests(), 0u);
  }
  app_.mode = ServiceMode::External;
  {
    // A broker already answers: success, nothing launched.
    StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
    app_.broker.probe.url.port = broker.port();
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    install_fake_broker();
    choose("install_service");
    EXPECT_EQ(log(), (std::vector<std::string>{confirm, "emit service:checking \"Checking service status\"",
                                               "emit service:ready \"Service already running\"",
                                               "dialog Success|Zendra service installed successfully!|info|ok"}));
    EXPECT_TRUE(platform::find_processes_by_exe({beside()}).empty());
    fs::remove(beside());
  }
  {
    // Neither candidate exists.
    app_.broker.probe.url.port = closed_port();
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose("install_service");
    auto all = log();
    const std::string failure = "dialog Error|Failed to install service: Binary not found at:\n  " +
                                resources().string() + "/../../binaries/" + std::string(kBuildLayoutExecutableName) +
                                "\n  " + resources().string() + "/zendra|error|ok";
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), confirm);
    EXPECT_EQ(all.back(), failure);
  }
}

TEST_F(Desktop, AnInstallLaunchesTheBrokerOrSaysItNeverBecameHealthy) {
  app_.mode = ServiceMode::External;
  install_fake_broker();
  auto dialogs = [&] {
    std::vector<std::string> out;
    for (auto& l : recorder_->log())
      if (l.rfind("dialog ", 0) == 0) out.push_back(l);
    return out;
  };
  const std::string confirm =
      "dialog Install Service|Install Zendra as a system service? It will start automatically and run in the "
      "background.|info|yes/no";
  // Nothing answers yet: the executable beside the resources is launched
  // and waited for.
  recorder_->answer({true, true});
  choose("install_service");
  EXPECT_EQ(dialogs(),
            (std::vector<std::string>{confirm, "dialog Success|Zendra service installed successfully!|info|ok"}));
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
  EXPECT_EQ(log().back(), "dialog Success|Zendra service installed successfully!|info|ok");
  EXPECT_TRUE(platform::end_processes_by_exe({beside()}, 1s).survivors.empty());

  // A broker that exits at once never answers: the wait's error is shown.
  app_.broker.args = {"no-port"};
  recorder_ = std::make_shared<Recorder>();
  app_.handle = recorder_;
  recorder_->answer({true, true});
  choose("install_service");
  EXPECT_EQ(
      dialogs(),
      (std::vector<std::string>{
          confirm,
          "dialog Error|Failed to install service: Service failed to become healthy within 10 seconds|error|ok"}));
}

TEST_F(Desktop, StopAndUninstallDialogs) {
  app_.mode = ServiceMode::External;
  struct Case {
    const char* id;
    std::string confirm, success, failure_prefix;
  };
  const Case cases[] = {
      {"stop_service", "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
       "dialog Success|Zendra service stopped successfully.|info|ok", "dialog Error|Failed to stop: "},
      {"uninstall_service",
       "dialog Uninstall Service|Uninstall Zendra service? This will stop all running "
       "services.|warning|yes/no",
       "dialog Success|Zendra service uninstalled successfully.|info|ok", "dialog Error|Failed to uninstall: "},
  };
  install_fake_broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto dialogs = [&] {
      std::vector<std::string> out;
      for (auto& l : recorder_->log())
        if (l.rfind("dialog ", 0) == 0) out.push_back(l);
      return out;
    };
    // A running broker is ended.
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    ASSERT_TRUE(platform::launch_detached(beside(), app_.broker.args));
    recorder_->answer({true, true});
    choose(c.id);
    EXPECT_EQ(dialogs(), (std::vector<std::string>{c.confirm, c.success}));
    EXPECT_TRUE(platform::find_processes_by_exe({beside()}).empty());
    // Nothing runs: still a success.
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose(c.id);
    EXPECT_EQ(dialogs(), (std::vector<std::string>{c.confirm, c.success}));
    // A broker that is not ours keeps answering: the failure says so.
    StubHttpServer stranger([](std::size_t) { return StubReply::healthy(); });
    auto saved = app_.broker.probe.url.port;
    app_.broker.probe.url.port = stranger.port();
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose(c.id);
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].rfind(c.failure_prefix + "Failed to stop zendra process: a broker still answers", 0), 0u)
        << shown[1];
    EXPECT_EQ(shown[1].substr(shown[1].size() - 9), "|error|ok");
    app_.broker.probe.url.port = saved;
  }
}

// In embedded mode the broker on the liveness address is the application's
// own: after the confirmation, stop and uninstall refuse and touch nothing,
// neither a broker process of ours nor the address.
TEST_F(Desktop, StopAndUninstallRefuseInEmbeddedMode) {
  app_.mode = ServiceMode::Embedded;
  StubHttpServer own([](std::size_t) { return StubReply::healthy(); });
  app_.broker.probe.url.port = own.port();
  install_fake_broker();
  ASSERT_TRUE(platform::launch_detached(beside(), {std::to_string(closed_port())}));
  struct Case {
    const char* id;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"stop_service",
       {"dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
        "dialog Error|Failed to stop: Cannot stop the daemon service: the broker runs inside the application "
        "(embedded mode)|error|ok"}},
      {"uninstall_service",
       {"dialog Uninstall Service|Uninstall Zendra service? This will stop all running services.|warning|yes/no",
        "dialog Error|Failed to uninstall: Cannot uninstall the daemon service: the broker runs inside the "
        "application (embedded mode)|error|ok"}},
  };
  for (const auto& c : cases) {
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose(c.id);
    EXPECT_EQ(log(), c.want) << c.id;
  }
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
  EXPECT_EQ(own.requests(), 0u);
}

// A broken invariant inside a menu task ends that task only, and the
// runtime reports it under the task's name, as for every task it runs.
TEST_F(Desktop, ABrokenInvariantEndsOnlyItsTask) {
  // Confirms the install, then breaks at the setup's first progress event.
  class Broken final : public AppHandle {
   public:
    void emit(std::string_view, std::string_view) override { ZENDRA_INVARIANT(false, "no window for the event"); }
    void show_message_dialog(const MessageDialog&, std::function<void(bool)> answered) override { answered(true); }
  };
  app_.mode = ServiceMode::External;
  app_.handle = std::make_shared<Broken>();
  common::log::CaptureSink logs;
  choose("install_service");
  auto ended = logs.find("Task ended by a broken invariant", "zendra::runtime");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_NE(ended[0].field("task"), nullptr);
  EXPECT_EQ(*ended[0].field("task"), "install_service_from_menu");
}

TEST_F(Desktop, StartHasNoConfirmationAndEmitsNothing) {
  app_.mode = ServiceMode::External;
  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  app_.broker.probe.url.port = broker.port();
  choose("start_service");
  EXPECT_EQ(log(), (std::vector<std::string>{"dialog Success|Zendra service started successfully.|info|ok"}));
  // Nothing to start from: the start's own failure is shown.
  app_.broker.probe.url.port = closed_port();
  recorder_ = std::make_shared<Recorder>();
  app_.handle = recorder_;
  choose("start_service");
  auto all = log();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rfind("dialog Error|Failed to start service: ", 0), 0u) << all[0];
}

TEST_F(Desktop, TwoQuickStopsOpenTwoConfirmationsWithoutHoldingAThread) {
  // One runtime thread, and no dialog answered yet: both confirmations are
  // open at once only when neither task holds the thread while it waits.
  recorder_->hold = true;
  handlers_.dispatch(MenuEvent{"stop_service"});
  handlers_.dispatch(MenuEvent{"stop_service"});
  std::thread runtime([this] { io_.run(); });
  const bool both_open = recorder_->wait_held(2, 10s);
  // Answering No to both (and to one that a held thread opens only now)
  // ends both tasks with nothing run.
  recorder_->stop_holding(false);
  runtime.join();
  EXPECT_TRUE(both_open);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
                       "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
                   }));
}

}  // namespace
}  // namespace app
