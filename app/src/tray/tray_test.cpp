// The tray without a display: its menu and tooltip per mode, icon clicks,
// and its handler on the application-wide list before the window menu's, as
// the shell registers them (a File item's tray event comes before its task;
// ids are exact). The File menu's tasks themselves are tested beside the
// menus, in ../menus/menus_test.cpp, with the same fixture.
#include "app/tray/tray.hpp"

#include <gtest/gtest.h>

#include "app/menus/menus.hpp"
#include "app/testing/update_test_support.hpp"
#include "menus_test_support.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
using platform::testing::TempDir;

// Registers both menu handlers in the order the tests rely on: the tray's comes first, so its emit
// is logged before the dialog that the menu's task opens. The lambdas hold this and read app_ when
// an event comes, so a test may still change app_ after SetUp.
class Desktop : public testing::DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    handlers_.add([this](const MenuEvent& e) { handle_tray_menu_event(app_, e); });
    handlers_.add([this](const MenuEvent& e) { handle_app_menu_event(app_, e); });
  }
};

// Flattens the model to one text per item, so that a whole menu is compared at once, order
// included. An ordinary item reads id:text, as in "start_service:Start Service", with a mark when
// it is disabled.
std::vector<std::string> tray_rows(ServiceMode mode) {
  std::vector<std::string> rows;
  for (const auto& item : build_tray_model(mode).items) {
    switch (item.kind) {
      case MenuItemKind::Separator: rows.push_back("---"); break;
      case MenuItemKind::Predefined: rows.push_back("quit:" + item.text); break;
      default: rows.push_back(item.id + ":" + item.text + (item.enabled ? "" : " (disabled)"));
    }
  }
  return rows;
}

TEST(Tray, MenuAndTooltipFollowTheServiceMode) {
  EXPECT_EQ(tray_rows(ServiceMode::External),
            (std::vector<std::string>{"mode_indicator:Mode: External \U0001F517 (disabled)", "---",
                                      "start_service:Start Service", "stop_service:Stop Service",
                                      "uninstall_service:Uninstall Service", "---", "show_window:Show Window", "---",
                                      "quit:Quit"}));
  EXPECT_EQ(tray_rows(ServiceMode::Embedded),
            (std::vector<std::string>{"mode_indicator:Mode: Embedded \u26A1 (disabled)", "---",
                                      "install_service:Install as Service", "---", "show_window:Show Window", "---",
                                      "quit:Quit"}));
  EXPECT_EQ(build_tray_model(ServiceMode::External).tooltip, "Zendra - external mode");
  EXPECT_EQ(build_tray_model(ServiceMode::Embedded).tooltip, "Zendra - embedded mode");
}

TEST_F(Desktop, OnlyAReleasedLeftClickOnTheIconShowsTheWindow) {
  using K = TrayIconEventKind;
  using B = MouseButton;
  using S = ButtonState;
  // Each entry differs from the accepted event in just one of kind, button and state, so the test
  // shows that all three conditions are needed.
  const TrayIconEvent ignored[] = {{K::Click, B::Left, S::Pressed},    {K::Click, B::Right, S::Released},
                                   {K::Click, B::Middle, S::Released}, {K::DoubleClick, B::Left, S::Released},
                                   {K::Enter, B::Left, S::Released},   {K::Move, B::Left, S::Released},
                                   {K::Leave, B::Left, S::Released}};
  for (const auto& e : ignored) handle_tray_icon_event(app_, e);
  EXPECT_TRUE(log().empty());
  handle_tray_icon_event(app_, {K::Click, B::Left, S::Released});
  EXPECT_EQ(log(), (std::vector<std::string>{"show"}));
}

TEST_F(Desktop, AFileItemEmitsTheTrayEventBeforeItsTaskStarts) {
  // With the answer false to the yes/no question, the log ends at the dialog.
  recorder_->answer({false});
  choose("stop_service");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "emit tray:stop_service_requested null",
                       "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
                   }));
}

TEST_F(Desktop, TrayItemsEmitTheirEventsAndStartTheSameTasks) {
  struct Case {
    const char* id;
    const char* first;
  };
  const Case cases[] = {
      {"install_service", "emit tray:install_service_requested null"},
      {"uninstall_service", "emit tray:uninstall_service_requested null"},
      {"start_service", "emit tray:start_service_requested null"},
  };
  for (const auto& c : cases) {
    // The log grows over the whole loop, so each case looks only at the entries from this index
    // on.
    auto before = log().size();
    recorder_->answer({false});
    choose(c.id);
    auto all = log();
    // An assert, not an expect: the two entries read below must exist.
    ASSERT_GE(all.size(), before + 2) << c.id;
    EXPECT_EQ(all[before], c.first);
    // rfind with position 0 can match only at the start, so a result of 0 means the entry begins
    // with "dialog "; the rest of its text is not compared.
    EXPECT_EQ(all[before + 1].rfind("dialog ", 0), 0u) << all[before + 1];
  }
  // "Show Window" only shows the window; the mode line does nothing.
  auto before = log().size();
  choose("show_window");
  choose("mode_indicator");
  auto all = log();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"show"}));
}

TEST_F(Desktop, CheckForUpdatesReachesBothHandlersAndOnlyTheMenuActs) {
  testing::FileServer server;
  // The endpoint's {{target}}_{{arch}} has to become linux_x86_64 for this path to be asked for,
  // so the test expects that platform. The offered version equals the running 0.1.0, which is why
  // the answer is that there are no updates.
  server.serve("/linux_x86_64/latest.json",
               {R"({"version":"0.1.0","url":"https://example.org/p.tar","signature":"x"})"});
  TempDir keys;
  app_.updater.endpoints = {server.url("/{{target}}_{{arch}}/latest.json")};
  app_.updater.pubkey = testing::MinisignKey::make(keys.path(), "k").context_form();
  // The test server is reached over plain http on a loopback address, which is refused without
  // this.
  app_.updater.allow_loopback_http = true;
  app_.updater.install_dir = root_.path();
  choose("check_updates");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "out No updates available",
                       "dialog No Updates Available|You're running the latest version (v0.1.0).|info|ok",
                   }));
  // Both handlers saw the event, yet one request was made: the tray handler has no entry for this
  // id.
  EXPECT_EQ(server.requests_for("/linux_x86_64/latest.json"), 1u);
}

// Besides letter case this covers a trailing space, the empty id, and "quit", which the tray model
// holds as a predefined item and neither handler acts on.
TEST_F(Desktop, IdsDifferingInLetterCaseAreIgnored) {
  for (const char* id :
       {"Check_Updates", "CHECK_UPDATES", "Stop_Service", "Install_service", "Show_Window", "show_window ", "", "quit"})
    choose(id);
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace app
