// Shared pieces of the window menu's and the tray's tests (no display): a
// recording application handle and a fixture with a `DesktopApp` on a
// runtime of its own, whose broker is aimed at nothing. Each test file adds
// its own handlers to `handlers_`: the menu's tests the window menu's
// handler only, the tray's tests the tray's handler first and then the
// window menu's, as the shell registers them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/menus/menus.hpp"
#include "app/testing/stub_http_server.hpp"
#include "app/updater/desktop_app.hpp"
#include "platform/process.hpp"
#include "platform/testing/test_support.hpp"

namespace app::testing {

// Everything the application does towards the user, in one ordered log:
// "emit {event} {payload}", "dialog {title}|{text}|{kind}|{buttons}", "show".
// Dialogs are answered from a queue, or held open when `hold` is set.
class Recorder final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    add("emit " + std::string(event) + " \"" + std::string(payload) + "\"");
  }
  void show_message_dialog(const MessageDialog& d, std::function<void(bool)> answered) override {
    static const char* kinds[] = {"info", "warning", "error"};
    add("dialog " + d.title + "|" + d.message + "|" + kinds[static_cast<int>(d.kind)] + "|" +
        (d.buttons == DialogButtons::Ok ? "ok" : "yes/no"));
    std::unique_lock lock(mutex_);
    if (hold) {
      held_.push_back(std::move(answered));
      held_cv_.notify_all();
      return;
    }
    bool answer = false;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    lock.unlock();
    answered(answer);
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  void answer(std::initializer_list<bool> answers) {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers);
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Whether `count` dialogs are held open within `limit`.
  bool wait_held(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return held_cv_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }
  // Answers every held dialog, and every later one, with `answer`.
  void stop_holding(bool answer) {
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

// A `DesktopApp` whose handle is a `Recorder`, on a runtime that `choose`
// runs to its end. Its broker is aimed at a closed port and its resources
// at an empty folder of a fresh temporary root; its updater at nothing.
class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(resources());
    app_.handle = recorder_;
    app_.runtime = io_.get_executor();
    app_.emit_json = [this](std::string_view event, std::string_view json) {
      recorder_->add("emit " + std::string(event) + " " + std::string(json));
    };
    app_.show_main_window = [this] { recorder_->add("show"); };
    app_.console.out = [this](std::string_view line) { recorder_->add("out " + std::string(line)); };
    app_.console.err = [this](std::string_view line) { recorder_->add("err " + std::string(line)); };
    app_.broker.resource_dir = [dir = resources()]() -> common::Result<std::filesystem::path> { return dir; };
    app_.broker.probe.url.port = closed_port();
    app_.broker.probe.health_interval = 20ms;
    app_.broker.args = {std::to_string(app_.broker.probe.url.port)};
    // The updater is aimed at nothing: it cannot be built, so it says nothing.
    app_.updater.endpoints.clear();
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    (void)platform::end_processes_by_exe(broker_candidates(resources()), 1s);
  }

  std::filesystem::path resources() const { return root_.path() / "app" / "resources"; }
  std::filesystem::path beside() const { return resources() / kBrokerExecutableName; }
  // Chooses a menu item and runs every task it started to its end.
  void choose(std::string_view id) {
    handlers_.dispatch(MenuEvent{std::string(id)});
    io_.restart();
    io_.run();
  }
  std::vector<std::string> log() const { return recorder_->log(); }

  platform::testing::TempDir root_;
  boost::asio::io_context io_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  DesktopApp app_;
  MenuEventHandlers handlers_;
};

}  // namespace app::testing
