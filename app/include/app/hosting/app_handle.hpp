// The application handle: how broker hosting reaches the desktop shell.
//
// Hosting reports progress as UI events (`service:checking`,
// `service:ready`, ...) and asks the user through native message dialogs.
// It does so only through this interface, so the hosting library has no GUI
// dependency: the desktop shell implements it over its window, the headless
// broker and code without a window use `NullAppHandle`, and tests use
// `RecordingAppHandle`.
//
// Where an operation takes an optional handle, a null `std::shared_ptr`
// means "emit nothing".
//
// Thread-safety: implementations must accept calls from any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class DialogKind : std::uint8_t { Info, Warning, Error };
enum class DialogButtons : std::uint8_t { Ok, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;

  bool operator==(const MessageDialog&) const = default;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` to the UI with `payload` as its one JSON string. A failed
  // emission is the implementation's to swallow: callers never depend on it.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
  // Shows a dialog without an owner window and returns at once. `answered`
  // is called exactly once, from any thread, with true for OK or Yes and
  // false for No or a closed dialog. A window implementation runs the
  // dialog on its main loop, so no caller ever holds a thread while the user
  // thinks; tasks use `ask` below.
  virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) = 0;
};

// Shows `dialog` through `app` and suspends the calling task (not its
// thread) until it is answered; the task resumes on its own executor. A null
// handle answers false at once.
template <typename CompletionToken = boost::asio::use_awaitable_t<>>
auto async_ask(std::shared_ptr<AppHandle> app, MessageDialog dialog, CompletionToken&& token = {}) {
  return boost::asio::async_initiate<CompletionToken, void(bool)>(
      [](auto handler, std::shared_ptr<AppHandle> app, MessageDialog dialog) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, executor](bool answer) {
          boost::asio::post(executor, [shared, answer]() mutable { std::move (*shared)(answer); });
        };
        if (!app) {
          resume(false);
          return;
        }
        app->show_message_dialog(dialog, std::move(resume));
      },
      token, std::move(app), std::move(dialog));
}

// The awaitable form of `async_ask`, for coroutines.
inline boost::asio::awaitable<bool> ask(std::shared_ptr<AppHandle> app, MessageDialog dialog) {
  // Built as a named operation first (GCC 12: see zendra/runtime.hpp).
  auto operation = async_ask(std::move(app), std::move(dialog), boost::asio::use_awaitable);
  bool answer = co_await std::move(operation);
  co_return answer;
}

// `ask` for the dialog made of `title`, `text`, `kind` and `buttons`.
inline boost::asio::awaitable<bool> show_dialog(std::shared_ptr<AppHandle> app, std::string title, std::string text,
                                                DialogKind kind, DialogButtons buttons) {
  MessageDialog dialog{std::move(title), std::move(text), kind, buttons};
  auto answer = ask(std::move(app), std::move(dialog));
  bool result = co_await std::move(answer);
  co_return result;
}

// Emits nothing and answers every dialog with false.
class NullAppHandle final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  void show_message_dialog(const MessageDialog&, std::function<void(bool)> answered) override { answered(false); }
};

// Records events and dialogs for tests. Dialogs are answered from a queue of
// answers given in advance (false once it is empty).
class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), std::string(payload)});
  }
  void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) override {
    bool answer = false;
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    answered(answer);
  }

  void answer_next_dialog(bool answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<MessageDialog> dialogs_;
  std::deque<bool> answers_;
};

}  // namespace app
