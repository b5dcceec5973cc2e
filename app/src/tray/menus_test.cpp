// The window menu, the tray and the File menu's tasks without a display:
// item lists per mode, the order of the two application-wide handlers, tray
// clicks, and every dialog of the four tasks against local stubs and the
// stand-in broker executable.
#include "app/menus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/service_menu_tasks.hpp"
#include "app/testing/stub_http_server.hpp"
#include "app/testing/update_test_support.hpp"
#include "app/tray.hpp"
#include "platform/process.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::closed_port;
using testing::StubHttpServer;
using testing::StubReply;

// Everything the application does towards the user, in one ordered log:
// "emit {event} {payload}", "dialog {title}|{text}|{kind}|{buttons}", "show".
// Dialogs are answered from a queue, or held open when `hold` is set.
class Recorder final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    // The payload is put in quotes here, whereas the fixture's emit_json logs its JSON as it is.
    // That is why expected lines read service:ready "..." but tray:... null.
    add("emit " + std::string(event) + " \"" + std::string(payload) + "\"");
  }
  void show_message_dialog(const MessageDialog& d, std::function<void(bool)> answered) override {
    // Indexed by the numeric value of the dialog's kind, so this order must follow the enum's.
    static const char* kinds[] = {"info", "warning", "error"};
    // Logged before the lock below is taken, because add locks the same non-recursive mutex. The
    // line is therefore in the log before the answer lets the task go on.
    add("dialog " + d.title + "|" + d.message + "|" + kinds[static_cast<int>(d.kind)] + "|" +
        (d.buttons == DialogButtons::Ok ? "ok" : "yes/no"));
    std::unique_lock lock(mutex_);
    if (hold) {
      held_.push_back(std::move(answered));
      held_cv_.notify_all();
      return;
    }
    // With no queued answer a dialog is answered No, so a test that forgets to queue one runs no
    // confirmed task.
    bool answer = false;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    // The callback runs unlocked: it may resume the task, which can log or open the next dialog
    // and would then deadlock on this mutex.
    lock.unlock();
    answered(answer);
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  void answer(std::initializer_list<bool> answers) {
    std::lock_guard lock(mutex_);
    // Answers are used up in order, one per dialog shown. Result dialogs take one too, which is
    // why tests that confirm a task queue {true, true}.
    answers_.insert(answers_.end(), answers);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Whether `count` dialogs are held open within `limit`.
  bool wait_held(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so dialogs held before this call count as well; on
    // a timeout the result is false.
    return held_cv_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }
  // Answers every held dialog, and every later one, with `answer`.
  void stop_holding(bool answer) {
    // The callbacks are moved out under the lock and called after it is released, for the same
    // reason as in show_message_dialog. Dialogs shown later are answered from the queue, so with
    // an empty queue they get No.
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lock(mutex_);
      hold = false;
      held.swap(held_);
    }
    for (auto& h : held) h(answer);
  }
  bool hold = false;  // set before dialogs are shown; stop_holding clears it

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::deque<bool> answers_;
  std::vector<std::function<void(bool)>> held_;
  std::condition_variable held_cv_;
};

// Gives each test a DesktopApp wired to a recorder, a temporary resource folder and an io_context
// that runs only when the test runs it. The callbacks reach recorder_ and app_ through this, so a
// test may swap the recorder or change the mode midway; it must then also set app_.handle, which
// holds its own pointer.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources());
    app_.handle = recorder_;
    app_.runtime = io_.get_executor();
    app_.emit_json = [this](std::string_view event, std::string_view json) {
      recorder_->add("emit " + std::string(event) + " " + std::string(json));
    };
    app_.show_main_window = [this] { recorder_->add("show"); };
    app_.console.out = [this](std::string_view line) { recorder_->add("out " + std::string(line)); };
    app_.console.err = [this](std::string_view line) { recorder_->add("err " + std::string(line)); };
    app_.broker.resource_dir = [dir = resources()]() -> common::Result<fs::path> { return dir; };
    // Nothing listens on this port, so the probe finds no broker until a test starts one or points
    // the port at a stub.
    app_.broker.probe.url.port = closed_port();
    app_.broker.probe.health_interval = 20ms;
    // The launched broker gets the port that the probe polls. This is a copy: tests that later
    // redirect the probe to a stub leave the launch argument as it was.
    app_.broker.args = {std::to_string(app_.broker.probe.url.port)};
    // The updater is aimed at nothing: it cannot be built, so it says nothing.
    app_.updater.endpoints.clear();
    // The tray handler is added first, as create_tray requires, so its event is logged before the
    // second handler's task opens a dialog.
    handlers_.add([this](const MenuEvent& e) { handle_tray_menu_event(app_, e); });
    handlers_.add([this](const MenuEvent& e) { handle_app_menu_event(app_, e); });
  }
  // Detached brokers outlive the test that launched them, so any still running from the candidate
  // paths are ended here, before root_ removes the folder holding their executable.
  void TearDown() override { (void)platform::end_processes_by_exe(broker_candidates(resources()), 1s); }

  // Two levels below the root, so that the build-layout candidate, "../../binaries" from here,
  // still resolves inside the temporary folder.
  fs::path resources() const { return root_.path() / "app" / "resources"; }
  fs::path beside() const { return resources() / kBrokerExecutableName; }
  void install_fake_broker() {
    // Without an overwrite option copy_file throws if the target exists, so a test installs once,
    // or removes the file before installing again.
    fs::copy_file(ZENDRA_FAKE_BROKER, beside());
    fs::permissions(beside(), fs::perms(0755));
  }
  // Chooses a menu item and runs every task it started to its end.
  void choose(std::string_view id) {
    handlers_.dispatch(MenuEvent{std::string(id)});
    // An io_context that ran out of work stays stopped, and run would return at once; restart
    // makes it usable for the next choice. Tasks queued by dispatch before the restart are kept.
    io_.restart();
    io_.run();
  }
  std::vector<std::string> log() const { return recorder_->log(); }

  TempDir root_;
  // Declared before app_, which holds its executor, so it is destroyed after it.
  boost::asio::io_context io_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  DesktopApp app_;
  MenuEventHandlers handlers_;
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
      // Plain items are identified by their id, predefined ones by the number of their enum value,
      // so reordering that enum also fails this test.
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

// Flattens the tray model to one string per item, so that order, ids, texts and disabled state are
// compared in one go. Any predefined item is labelled "quit:".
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
  // Each of these differs from the accepted event, a released left click, in exactly one field:
  // the state, the button or the kind.
  const TrayIconEvent ignored[] = {{K::Click, B::Left, S::Pressed},    {K::Click, B::Right, S::Released},
                                   {K::Click, B::Middle, S::Released}, {K::DoubleClick, B::Left, S::Released},
                                   {K::Enter, B::Left, S::Released},   {K::Move, B::Left, S::Released},
                                   {K::Leave, B::Left, S::Released}};
  for (const auto& e : ignored) handle_tray_icon_event(app_, e);
  EXPECT_TRUE(log().empty());
  // The log was empty before this, so a single "show" proves that one click shows the window once.
  handle_tray_icon_event(app_, {K::Click, B::Left, S::Released});
  EXPECT_EQ(log(), (std::vector<std::string>{"show"}));
}

TEST_F(Desktop, AFileItemEmitsTheTrayEventBeforeItsTaskStarts) {
  // Declining ends the task at its confirmation, which leaves just the two lines whose order is
  // checked.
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
    // One recorder serves the whole loop, so each case looks only at the lines added after this
    // index.
    auto before = log().size();
    recorder_->answer({false});
    choose(c.id);
    auto all = log();
    ASSERT_GE(all.size(), before + 2) << c.id;
    EXPECT_EQ(all[before], c.first);
    // For install and uninstall this dialog is the confirmation; start asks nothing, so there it
    // is the outcome.
    EXPECT_EQ(all[before + 1].rfind("dialog ", 0), 0u) << all[before + 1];
  }
  // "Show Window" only shows the window; the mode line does nothing.
  auto before = log().size();
  choose("show_window");
  choose("mode_indicator");
  auto all = log();
  // Two items were chosen but one line is expected, so the mode line added nothing.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"show"}));
}

TEST_F(Desktop, CheckForUpdatesReachesBothHandlersAndOnlyTheMenuActs) {
  testing::FileServer server;
  // The offered version equals the running one, v0.1.0 in the dialog below, so the check ends
  // without a download.
  server.serve("/linux_x86_64/latest.json",
               {R"({"version":"0.1.0","url":"https://example.org/p.tar","signature":"x"})"});
  TempDir keys;
  // The updater fills in the placeholders, giving the path served above,
  // /linux_x86_64/latest.json.
  app_.updater.endpoints = {server.url("/{{target}}_{{arch}}/latest.json")};
  app_.updater.pubkey = testing::MinisignKey::make(keys.path(), "k").context_form();
  // The local server speaks plain HTTP on the loopback address, which has to be allowed
  // explicitly.
  app_.updater.allow_loopback_http = true;
  app_.updater.install_dir = root_.path();
  choose("check_updates");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "out No updates available",
                       "dialog No Updates Available|You're running the latest version (v0.1.0).|info|ok",
                   }));
  // The item is dispatched to both handlers; a single request shows that only one of them started
  // a check.
  EXPECT_EQ(server.requests_for("/linux_x86_64/latest.json"), 1u);
}

TEST_F(Desktop, IdsDifferingInLetterCaseAreIgnored) {
  // Besides letter case, this covers a trailing space, the empty id and "quit", which neither
  // handler acts on: ids must match exactly.
  for (const char* id :
       {"Check_Updates", "CHECK_UPDATES", "Stop_Service", "Install_service", "Show_Window", "show_window ", "", "quit"})
    choose(id);
  EXPECT_TRUE(log().empty());
}

TEST_F(Desktop, DeclinedConfirmationsRunNothing) {
  install_fake_broker();
  // A real process is running, so the last check can tell a declined stop from one that had
  // nothing to end.
  ASSERT_TRUE(platform::launch_detached(beside(), app_.broker.args));
  app_.mode = ServiceMode::External;
  for (const char* id : {"install_service", "uninstall_service", "stop_service"}) {
    recorder_->answer({false});
    choose(id);
  }
  // Only the tray events and the three confirmations: no setup progress
  // (nothing was installed), and the running broker was not ended.
  for (const auto& line : log()) EXPECT_TRUE(line.rfind("emit tray:", 0) == 0 || line.rfind("dialog ", 0) == 0) << line;
  // Three items with two lines each, the tray event and the confirmation.
  EXPECT_EQ(log().size(), 6u);
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
}

TEST_F(Desktop, InstallDialogs) {
  const std::string confirm =
      "dialog Install Service|Install Zendra as a system service? It will start automatically and run in the "
      "background.|info|yes/no";
  // Drops the tray events, which other tests cover, and keeps the task's own progress events and
  // dialogs.
  auto task_log = [&] {
    std::vector<std::string> out;
    for (auto& l : log())
      if (l.rfind("emit tray:", 0) != 0) out.push_back(l);
    return out;
  };
  {
    // Embedded mode: the own broker answers the liveness address, so the
    // install refuses rather than report a service it did not install.
    StubHttpServer own([](std::size_t) { return StubReply::healthy(); });
    app_.broker.probe.url.port = own.port();
    app_.mode = ServiceMode::Embedded;
    recorder_->answer({true, true});
    choose("install_service");
    EXPECT_EQ(task_log(),
              (std::vector<std::string>{
                  confirm,
                  "dialog Error|Failed to install service: Cannot set up the daemon service: the broker runs "
                  "inside the application (embedded mode)|error|ok"}));
    // No request at all means the refusal is decided from the mode, before the address is probed.
    EXPECT_EQ(own.requests(), 0u);
  }
  app_.mode = ServiceMode::External;
  {
    // A broker already answers: success, nothing launched.
    StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
    app_.broker.probe.url.port = broker.port();
    // A fresh recorder starts with an empty log and no leftover answers, so each part can compare
    // its complete output.
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    // An executable is available this time, so finding no process afterwards shows that the
    // running broker was accepted, not that there was nothing to launch.
    install_fake_broker();
    choose("install_service");
    EXPECT_EQ(task_log(), (std::vector<std::string>{confirm, "emit service:checking \"Checking service status\"",
                                                    "emit service:ready \"Service already running\"",
                                                    "dialog Success|Zendra service installed successfully!|info|ok"}));
    EXPECT_TRUE(platform::find_processes_by_exe({beside()}).empty());
    // Removed so that the next part finds neither candidate.
    fs::remove(beside());
  }
  {
    // Neither candidate exists.
    app_.broker.probe.url.port = closed_port();
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose("install_service");
    auto all = task_log();
    // The message lists both paths in the order tried, and the first keeps its "/../../" as
    // joined, so the expected text is built by plain concatenation.
    const std::string failure = "dialog Error|Failed to install service: Binary not found at:\n  " +
                                resources().string() + "/../../binaries/" + std::string(kBuildLayoutExecutableName) +
                                "\n  " + resources().string() + "/zendra|error|ok";
    ASSERT_FALSE(all.empty());
    // Only the first and last lines are fixed; progress events may come in between.
    EXPECT_EQ(all.front(), confirm);
    EXPECT_EQ(all.back(), failure);
  }
}

TEST_F(Desktop, AnInstallLaunchesTheBrokerOrSaysItNeverBecameHealthy) {
  app_.mode = ServiceMode::External;
  install_fake_broker();
  // Looks up recorder_ on each call, so it still reads the right log after the recorder is
  // replaced below.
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
  // Success alone could also come from a broker that was already there; the process count shows
  // that this one was launched.
  EXPECT_EQ(platform::find_processes_by_exe({beside()}).size(), 1u);
  EXPECT_EQ(log().back(), "dialog Success|Zendra service installed successfully!|info|ok");
  // Ended with no survivors, so nothing answers the probe when the second half begins.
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
    // Only the start of the failure text is kept, as the rest is not compared word for word.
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
  // Once for both cases, since a second copy onto the same path would throw.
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
    // Kept so that the next case probes its own launched broker again; the launch argument still
    // names this port.
    auto saved = app_.broker.probe.url.port;
    app_.broker.probe.url.port = stranger.port();
    recorder_ = std::make_shared<Recorder>();
    app_.handle = recorder_;
    recorder_->answer({true, true});
    choose(c.id);
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 2u);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(shown[1].rfind(c.failure_prefix + "Failed to stop zendra process: a broker still answers", 0), 0u)
        << shown[1];
    // The suffix "|error|ok" is 9 characters long: it checks the dialog's kind and its single
    // button without fixing the text before them.
    EXPECT_EQ(shown[1].substr(shown[1].size() - 9), "|error|ok");
    app_.broker.probe.url.port = saved;
  }
}

TEST_F(Desktop, StartHasNoConfirmationAndEmitsNothing) {
  app_.mode = ServiceMode::External;
  StubHttpServer broker([](std::size_t) { return StubReply::healthy(); });
  app_.broker.probe.url.port = broker.port();
  choose("start_service");
  // The full log is compared, so a confirmation or a service: progress event would fail the test.
  EXPECT_EQ(log(), (std::vector<std::string>{"emit tray:start_service_requested null",
                                             "dialog Success|Zendra service started successfully.|info|ok"}));
  // Nothing to start from: the start's own failure is shown.
  app_.broker.probe.url.port = closed_port();
  // No executable was installed in this test and the port is closed, so the start can neither find
  // a broker nor launch one.
  recorder_ = std::make_shared<Recorder>();
  app_.handle = recorder_;
  choose("start_service");
  auto all = log();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].rfind("dialog Error|Failed to start service: ", 0), 0u) << all[1];
}

TEST_F(Desktop, TwoQuickStopsOpenTwoConfirmationsWithoutHoldingAThread) {
  // One runtime thread, and no dialog answered yet: both confirmations are
  // open at once only when neither task holds the thread while it waits.
  recorder_->hold = true;
  // Both items are dispatched before any thread runs the context, so both tray events are logged
  // ahead of the first dialog.
  handlers_.dispatch(MenuEvent{"stop_service"});
  handlers_.dispatch(MenuEvent{"stop_service"});
  std::thread runtime([this] { io_.run(); });
  // Ten seconds is only an upper limit; the wait ends as soon as the second dialog is held. The
  // result is stored and checked after the join, so the thread is finished on either outcome.
  const bool both_open = recorder_->wait_held(2, 10s);
  // Answering No to both (and to one that a held thread opens only now)
  // ends both tasks with nothing run.
  recorder_->stop_holding(false);
  // run returns once both tasks have ended, so after the join the log is complete.
  runtime.join();
  EXPECT_TRUE(both_open);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "emit tray:stop_service_requested null",
                       "emit tray:stop_service_requested null",
                       "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
                       "dialog Stop Service|Stop Zendra service? All running services will be stopped.|warning|yes/no",
                   }));
}

}  // namespace
}  // namespace app
