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

#include <cstdint>
#include <deque>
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
  // Shows a dialog without an owner window and blocks the calling thread
  // until it is answered: true for OK or Yes, false for No or a closed
  // dialog. Callers on an asynchronous runtime run it on the blocking pool.
  virtual bool show_message_dialog(const MessageDialog& dialog) = 0;
};

// Emits nothing and answers every dialog with false.
class NullAppHandle final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  bool show_message_dialog(const MessageDialog&) override { return false; }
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
  bool show_message_dialog(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    if (answers_.empty()) return false;
    bool answer = answers_.front();
    answers_.pop_front();
    return answer;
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
